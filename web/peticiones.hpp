// The request layer, without sockets: the records of one request and of its
// reply, the checks of the Host and of the product header, the query and body
// records, the mapping of an operation's result or failure to a reply, the
// reply's bytes, and the GET and POST dispatch.
//
// Nothing here reads from or writes to a connection: the socket service
// (web/servicio.hpp) reads a request, hands it to `do_GET` or `do_POST` and
// writes the `Respuesta` they return. Every function here may run on many
// connection threads at once; none keeps state between requests. Only the
// dispatch touches the database, through the route operations it runs, which
// state their own statements and transactions (web/api.hpp,
// web/rutas_escritorio.hpp); the other functions raise nothing unless their
// lines say so.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/valores.hpp"
#include "web/respuesta.hpp"
#include "web/ruta.hpp"

namespace server {

// ---- Bounds of what a request may carry ----

// A body past this size is answered 413 and not read.
inline constexpr std::size_t LIMITE_CUERPO = 16ull * 1024 * 1024;
// A header block past this size is answered 431.
inline constexpr std::size_t LIMITE_CABECERAS = 64ull * 1024;
// What the record of one body may take in memory, counted while it is read
// (valores::leer_acotado); past it the body is answered 413. A list of ids
// as long as the body bound allows stays well below it; a body of millions
// of empty texts or records, which would take far more than its bytes, does
// not.
inline constexpr std::size_t LIMITE_MEMORIA_CUERPO = 160ull * 1024 * 1024;

// ---- Turns of the large bodies ----

// A request whose body is larger than this is read, parsed and run only in
// its turn: its record and what its route builds from it may take hundreds
// of megabytes.
inline constexpr std::size_t CUERPO_GRANDE = 1ull << 20;
// How many requests with a large body run at once; the others wait for their
// turn, in order of arrival (they are not refused).
inline constexpr std::size_t TURNOS_GRANDES = 2;

// One of the turns of the large bodies, held while the object lives. The
// constructor waits for it, without a time limit; raises nothing.
class TurnoGrande {
public:
    TurnoGrande();
    ~TurnoGrande();
    TurnoGrande(const TurnoGrande&) = delete;
    TurnoGrande& operator=(const TurnoGrande&) = delete;
};

// ---- Records ----

// One request as the dispatch sees it.
struct Peticion {
    std::string destino;                  // request target as sent
    std::optional<std::string> host;      // Host header
    std::optional<std::string> cabecera;  // product header (X-Orvela)
    // The context of the listener that took the request, handed to the
    // route; none outside a service (port 0, no stop).
    const Contexto* contexto = nullptr;
};

// ---- Replies ----

// A refusal before dispatch: {"error": mensaje}, and the connection is closed
// after it, so that no unread byte is taken as a following request.
Respuesta _rechazo(int codigo, const std::string& mensaje);

// The status line and the header block of `r` followed by its body; `fecha`
// is the value of the Date header.
std::string _bytes(const Respuesta& r, std::string_view fecha, bool con_cuerpo = true);
// The current time in the form of the Date header.
std::string _fecha_http();
// The standard reason phrase of a status.
std::string_view _razon(int codigo);

// ---- Checks and records of a request ----

// Whether the Host header names this machine (127.0.0.1 or localhost, any port).
bool _host_ok(const std::optional<std::string>& host);

// The refusal of a request whose header block cannot be taken as it stands,
// checked before dispatch, or no value: more than one Host header; or a
// Transfer-Encoding (`codificaciones`: the values of every such header, in
// order) that is not a list of codings whose last one is "chunked", the only
// coding the reader decodes, so that the body's end is unknown. Both are 400
// and close the connection, so that no byte of such a body is ever read as a
// following request.
std::optional<Respuesta> _rechazo_de_cabeceras(std::size_t hosts, const std::vector<std::string>& codificaciones);

// Percent-escapes decoded as UTF-8 (invalid sequences become U+FFFD); with
// `mas_es_blanco`, "+" becomes a blank first.
std::string _descodificar(std::string_view s, bool mas_es_blanco);

// The query record of a query string: text values keyed by text, the first
// value of a repeated name winning, empty values left out.
Json _consulta(std::string_view query);

// Path and query of a request target (the fragment dropped).
std::pair<std::string, std::string> _partir(std::string_view destino);

// The body record: an empty record for an empty body; ErrorApi
// "Petición no válida." for anything but a JSON object in strict UTF-8, and
// ErrorApi 413 "La petición es demasiado grande." for a record that would
// take more than LIMITE_MEMORIA_CUERPO. The text is parsed once and no member is
// copied on the way, so that the largest body costs its record and little
// more.
Json _json(std::string_view cuerpo);

// Runs `funcion` and turns its result, or its failure, into the reply, by
// the failure's kind alone: ErrorApi with its status; an error meant for the
// user (ErrorUsuario: invalid values, a file that cannot be read) 400 with
// its message; missing members and wrong types 400 "Petición incompleta.";
// any other failure 500 "Error inesperado: ..." with its trace on standard
// error. Never raises.
Respuesta _responder(const std::function<Json()>& funcion);

// ---- Dispatch ----

// GET: the Host check, the GET table, and the static files for every path
// outside /api/. May raise only when a static file that passed the path test
// cannot be read.
Respuesta do_GET(const Peticion& p);
// POST: the Host and product-header checks, the POST table, then the body.
// `leer_cuerpo` reads the body when called; it is called only for a known
// route, after the checks. The 403 and 404 replies close the connection.
// The reply asks for the memory to be handed back after a body larger than
// CUERPO_GRANDE and after the import routes, which read a whole file.
Respuesta do_POST(const Peticion& p, const std::function<std::string()>& leer_cuerpo);

}  // namespace server
