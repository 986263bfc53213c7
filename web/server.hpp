// The engine's front: start-up, log, port, the HTTP service on 127.0.0.1,
// the request checks, the GET and POST route tables, the mapping of errors to
// replies and the interface's static files.
//
// The HTTP connection machinery lives in the .cpp files of this folder; this
// header only shows the request layer as plain functions over texts and
// records, so that it can be used and tested without a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errores.hpp"
#include "common/valores.hpp"

namespace server {

// ---- Errors ----

// The API's own error: a message for the client and the HTTP status.
class ErrorApi : public ErrorOrvela {
public:
    explicit ErrorApi(const std::string& mensaje, int codigo_ = 400) : ErrorOrvela(mensaje), codigo(codigo_) {}
    int codigo;
};

// ---- Module state ----

// The port the server listens on; 0 until start-up sets it.
extern int PUERTO;

// The values allowed for the setting `tema`.
extern const std::vector<std::string> TEMAS;

// Bounds of what a request may carry.
inline constexpr std::size_t LIMITE_CUERPO = 64ull * 1024 * 1024;
inline constexpr std::size_t LIMITE_CABECERAS = 64ull * 1024;

// Size past which the log is moved aside at start-up.
inline constexpr std::uintmax_t LIMITE_REGISTRO = 2097152;

// ---- Route tables ----

// A route: takes the query record (GET) or the body record (POST) and
// returns the reply value.
using Operacion = std::function<Json(const Json&)>;
using Rutas = std::vector<std::pair<std::string, Operacion>>;

// Filled on first use, read-only afterwards.
const Rutas& GET();
const Rutas& POST();

// The operation of `clave` in `tabla` (exact comparison), or nullptr.
const Operacion* buscar(const Rutas& tabla, std::string_view clave);

// ---- Reading members of a request record ----

// The member's value, or null when it is absent.
Json leer(const Json& d, std::string_view nombre);
// The member's value (null when it is null), or `defecto` when it is absent.
Json leer(const Json& d, std::string_view nombre, Json defecto);
// A member that must be there; ErrorFalta when it is absent.
const Json& requerido(const Json& d, std::string_view nombre);
// The reply of an operation with nothing to return: {"ok": true}.
Json ok();

// ---- Route operations with logic of their own ----

// The dashboard record.
Json inicio();
// The choice list of a filter field; ErrorApi "Campo desconocido." otherwise.
Json valores(const Json& campo);
// The customer selection of a bulk action, as a list of integer ids.
Json _ids(const Json& d);

// ---- Request layer ----

// One reply, whole, before it is written.
struct Respuesta {
    int codigo = 200;
    std::string cuerpo;
    std::string tipo = "application/json; charset=utf-8";
    bool cerrar = false;  // adds "Connection: close" and ends the connection
};

// A reply built from a record, a list or null (JSON text) ...
Respuesta _enviar(int codigo, const Json& cuerpo);
// ... or from bytes with their type.
Respuesta _enviar(int codigo, std::string cuerpo, std::string tipo);

// The status line and the header block of `r` followed by its body; `fecha`
// is the value of the Date header.
std::string _bytes(const Respuesta& r, std::string_view fecha, bool con_cuerpo = true);
// The current time in the form of the Date header.
std::string _fecha_http();
// The standard reason phrase of a status.
std::string_view _razon(int codigo);

// Whether the Host header names this machine (127.0.0.1 or localhost, any port).
bool _host_ok(const std::optional<std::string>& host);

// Percent-escapes decoded as UTF-8 (invalid sequences become U+FFFD); with
// `mas_es_blanco`, "+" becomes a blank first.
std::string _descodificar(std::string_view s, bool mas_es_blanco);

// The query record of a query string: text values keyed by text, the first
// value of a repeated name winning, empty values left out.
Json _consulta(std::string_view query);

// Path and query of a request target (the fragment dropped).
std::pair<std::string, std::string> _partir(std::string_view destino);

// The body record: an empty record for an empty body; ErrorApi
// "Petición no válida." for anything but a JSON object in strict UTF-8.
Json _json(std::string_view cuerpo);

// Runs `funcion` and turns its result, or its failure, into the reply.
Respuesta _responder(const std::function<Json()>& funcion);

// The reply to a GET of an interface file (`ruta` already decoded), served
// from `carpeta` (the interface folder when not given).
Respuesta _estatico(const std::string& ruta);
Respuesta _estatico(const std::string& ruta, const std::string& carpeta);
// The content type of a file by its extension, with the charset of text types.
std::string _tipo_de(std::string_view ruta);

// One request as the dispatch sees it.
struct Peticion {
    std::string destino;                  // request target as sent
    std::optional<std::string> host;      // Host header
    std::optional<std::string> cabecera;  // product header (X-Orvela)
};

// GET and POST dispatch. `leer_cuerpo` reads the body when called; it is
// called only for a known POST route, after the checks.
Respuesta do_GET(const Peticion& p);
Respuesta do_POST(const Peticion& p, const std::function<std::string()>& leer_cuerpo);

// ---- Process life ----

// Log set-up at start-up. `salida_ausente`: standard output was not open
// when the process started.
void _registro(bool salida_ausente);
// The port to listen on, or the start-up failure.
int puerto_libre();
// Stops the serve loop (run on a thread of its own by the route `apagar`).
void _apagar();
// Runs the engine until it stops; the process ends inside it once serving
// has begun. Returns the exit status of a failed start-up.
int main();

}  // namespace server
