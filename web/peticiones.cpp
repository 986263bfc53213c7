// The request layer: reply building, the checks and records of a request,
// the error mapping and the dispatch.
#include "web/peticiones.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "storage/producto.hpp"
#include "web/api.hpp"
#include "web/estaticos.hpp"
#include "web/salida.hpp"

namespace server {

namespace {

// Nesting allowed in a request body; deeper documents are refused before
// parsing, since copying or writing them would exhaust the thread's stack.
constexpr int MAX_PROFUNDIDAD = 512;

// One pass over the raw text that counts open brackets without matching their kinds; whether the
// text is well formed is left to the reader. Depth 512 passes, and the bracket that opens level
// 513 ends the scan.
bool demasiado_profundo(std::string_view t) {
    int nivel = 0;
    bool en_texto = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (en_texto) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // text. Brackets inside a text never count: {"a":"[[["} has depth 1.
            if (c == '\\') ++i;
            else if (c == '"') en_texto = false;
            continue;
        }
        if (c == '"') en_texto = true;
        else if (c == '[' || c == '{') {
            if (++nivel > MAX_PROFUNDIDAD) return true;
        } else if (c == ']' || c == '}') --nivel;
    }
    return false;
}

Json error(const std::string& mensaje) { return Json{{"error", mensaje}}; }

}  // namespace

// ---- Turns of the large bodies ----

namespace {

// Turns are numbered as they are asked for: turn n may run once fewer than
// TURNOS_GRANDES of the turns before it are still running.
std::mutex turnos_m;
std::condition_variable turnos_cv;
// The number the next turn will get. Both counters are read and changed only under turnos_m.
std::uint64_t turnos_pedidos = 0;
// How many turns have ended, whichever they were; a turn that ends out of order still frees one
// place.
std::uint64_t turnos_acabados = 0;

}  // namespace

TurnoGrande::TurnoGrande() {
    std::unique_lock<std::mutex> l(turnos_m);
    const std::uint64_t mio = turnos_pedidos++;
    // With two places, turns 0 and 1 go in at once. Turn 2 waits until one turn has ended, when 2
    // < 1 + 2 holds, and turn 3 until two have.
    turnos_cv.wait(l, [mio] { return mio < turnos_acabados + TURNOS_GRANDES; });
}

TurnoGrande::~TurnoGrande() {
    {
        std::lock_guard<std::mutex> l(turnos_m);
        ++turnos_acabados;
    }
    // Each waiter tests its own number, so all are woken: a single wake-up could reach a later
    // turn, which would sleep again while the one now due slept on.
    turnos_cv.notify_all();
}

// ---- Replies ----

Respuesta _rechazo(int codigo, const std::string& mensaje) {
    Respuesta r = _enviar(codigo, error(mensaje));
    // _bytes turns this flag into the "Connection: close" header.
    r.cerrar = true;
    return r;
}

std::string_view _razon(int codigo) {
    switch (codigo) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        // A status not listed gets a phrase by its class: 502 gives "Server Error", 418 "Client
        // Error" and 204 "Status".
        default: return codigo >= 500 ? "Server Error" : codigo >= 400 ? "Client Error" : "Status";
    }
}

std::string _bytes(const Respuesta& r, std::string_view fecha, bool con_cuerpo) {
    std::string s;
    s.reserve(256 + (con_cuerpo ? r.cuerpo.size() : 0));
    s += "HTTP/1.1 ";
    s += std::to_string(r.codigo);
    s += ' ';
    s += _razon(r.codigo);
    s += "\r\nServer: ";
    s += producto::NOMBRE;
    s += "\r\nDate: ";
    s += fecha;
    s += "\r\nContent-Type: ";
    s += r.tipo;
    s += "\r\nContent-Length: ";
    // The length is that of the whole body even when con_cuerpo is false, so the header block is
    // the same with and without the body.
    s += std::to_string(r.cuerpo.size());
    s += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (r.cerrar) s += "Connection: close\r\n";
    s += "\r\n";
    if (con_cuerpo) s += r.cuerpo;
    return s;
}

std::string _fecha_http() {
    // The English names are spelled out because the date header needs them whatever the locale,
    // which strftime would follow.
    static constexpr std::array<const char*, 7> DIAS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MESES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    // The Windows function takes the result first and the time second, the reverse of gmtime_r.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DIAS[static_cast<std::size_t>(tm.tm_wday) % 7],
                  tm.tm_mday, MESES[static_cast<std::size_t>(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// ---- Request checks and records ----

bool _host_ok(const std::optional<std::string>& host) {
    // A missing header becomes an empty name, which matches neither host and is refused.
    const std::string valor = host.value_or(std::string());
    // The port is cut at the last colon: "localhost:8080" leaves "localhost". The rest must match
    // in full, so "localhost.example" is refused.
    const std::size_t dos_puntos = valor.rfind(':');
    const std::string nombre =
        texto::minusculas_ascii(dos_puntos == std::string::npos ? valor : valor.substr(0, dos_puntos));
    return nombre == "127.0.0.1" || nombre == "localhost";
}

std::optional<Respuesta> _rechazo_de_cabeceras(std::size_t hosts, const std::vector<std::string>& codificaciones) {
    if (hosts > 1) return _rechazo(400, "La petición tiene más de una cabecera Host.");
    if (codificaciones.empty()) return std::nullopt;
    // The codings of every header line, in order; empty list members and the
    // blanks around each member do not count.
    std::string_view ultima;
    for (const std::string& valor : codificaciones) {
        std::size_t inicio = 0;
        // Since inicio moves to one past the comma or the end, a value that ends in a comma gets
        // one more round with an empty member, and the loop then stops.
        while (inicio <= valor.size()) {
            std::size_t fin = valor.find(',', inicio);
            if (fin == std::string::npos) fin = valor.size();
            std::string_view miembro = std::string_view(valor).substr(inicio, fin - inicio);
            while (!miembro.empty() && (miembro.front() == ' ' || miembro.front() == '\t')) miembro.remove_prefix(1);
            while (!miembro.empty() && (miembro.back() == ' ' || miembro.back() == '\t')) miembro.remove_suffix(1);
            // Carries over from one header line to the next, so the last member of all the lines
            // decides. It is a view into codificaciones, which outlives it.
            if (!miembro.empty()) ultima = miembro;
            inicio = fin + 1;
        }
    }
    // "gzip, chunked" passes and "chunked, gzip" does not. Headers with nothing but blanks and
    // commas leave ultima empty and are refused too.
    if (texto::minusculas_ascii(ultima) == "chunked") return std::nullopt;
    return _rechazo(400, "La codificación de la petición (Transfer-Encoding) no es válida.");
}

std::string _descodificar(std::string_view s, bool mas_es_blanco) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+' && mas_es_blanco) {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Repaired only once all the bytes are together, since one character may span several escapes,
    // as "%C3%B1" does.
    return texto::utf8_reparado(bytes);
}

Json _consulta(std::string_view query) {
    Json r = Json::object();
    std::size_t inicio = 0;
    while (inicio <= query.size()) {
        std::size_t fin = query.find('&', inicio);
        if (fin == std::string_view::npos) fin = query.size();
        const std::string_view pieza = query.substr(inicio, fin - inicio);
        inicio = fin + 1;
        const std::size_t igual = pieza.find('=');
        // A piece without "=" is left out like one with an empty value. The first "=" splits, so
        // "a=b=c" gives "b=c" for "a".
        if (igual == std::string_view::npos || igual + 1 == pieza.size()) continue;
        const std::string nombre = _descodificar(pieza.substr(0, igual), true);
        // Names are compared after decoding, so "a=1&%61=2" keeps "1". An empty value was skipped
        // above and does not claim the name: "a=&a=2" gives "2".
        if (r.contains(nombre)) continue;
        r[nombre] = _descodificar(pieza.substr(igual + 1), true);
    }
    return r;
}

std::pair<std::string, std::string> _partir(std::string_view destino) {
    const std::size_t almohadilla = destino.find('#');
    // The fragment goes first, so a "?" inside it starts no query: "/a#b?c" gives "/a" and an
    // empty query.
    if (almohadilla != std::string_view::npos) destino = destino.substr(0, almohadilla);
    const std::size_t pregunta = destino.find('?');
    if (pregunta == std::string_view::npos) return {std::string(destino), std::string()};
    return {std::string(destino.substr(0, pregunta)), std::string(destino.substr(pregunta + 1))};
}

Json _json(std::string_view cuerpo) {
    if (cuerpo.empty()) return Json::object();
    // The JSON reader would skip a byte-order mark; a request must not carry one.
    if (cuerpo.starts_with("\xEF\xBB\xBF") || !texto::utf8_valido(cuerpo) || demasiado_profundo(cuerpo)) {
        throw ErrorApi("Petición no válida.");
    }
    valores::Lectura l = valores::leer_acotado(cuerpo, LIMITE_MEMORIA_CUERPO);
    // Tested before the value, so that a record over the bound is answered 413 and not as a
    // malformed one.
    if (l.excedido) throw ErrorApi("La petición es demasiado grande.", 413);
    // Valid JSON of another kind, such as a list or a number, is refused here as well.
    if (!l.valor || !l.valor->is_object()) throw ErrorApi("Petición no válida.");
    return std::move(*l.valor);
}

Respuesta _responder(const std::function<Json()>& funcion) {
    // The handlers for a faulty request set only the message and keep this status; ErrorApi brings
    // its own, such as the 413 of _json.
    int codigo = 400;
    std::string mensaje;
    try {
        // The reply is built inside the try, so a result that cannot be turned into one is mapped
        // like a failure of the operation.
        return _enviar(200, funcion());
    } catch (const ErrorApi& e) {
        codigo = e.codigo;
        mensaje = e.what();
    } catch (const ErrorUsuario& e) {
        mensaje = e.what();
    } catch (const ErrorFalta&) {
        mensaje = "Petición incompleta.";
    } catch (const ErrorTipo&) {
        mensaje = "Petición incompleta.";
    } catch (const Json::out_of_range&) {
        // A member looked up with at() that is not there.
        mensaje = "Petición incompleta.";
    } catch (const Json::type_error&) {
        // A value read as the wrong JSON type.
        mensaje = "Petición incompleta.";
    } catch (const std::exception& e) {
        // The JSON exceptions derive from std::exception too, so this handler must stay after
        // theirs; ahead of them it would turn a missing member into a 500.
        salida::informar(errores::describir(e));
        codigo = 500;
        mensaje = std::string("Error inesperado: ") + e.what();
    } catch (...) {
        salida::informar("Traceback:\n  error desconocido\n");
        codigo = 500;
        mensaje = "Error inesperado: error desconocido";
    }
    return _enviar(codigo, error(mensaje));
}

// ---- Dispatch ----

namespace {

constexpr std::string_view API = "/api/";

// The context of a request handled outside a service.
const Contexto SIN_CONTEXTO{};

bool cabecera_ok(const std::optional<std::string>& valor) {
    // Only the presence of the header counts: a value of blanks and tabs is the same as none, and
    // any other text will do.
    if (!valor) return false;
    return valor->find_first_not_of(" \t") != std::string::npos;
}

}  // namespace

Respuesta do_GET(const Peticion& p) {
    if (!_host_ok(p.host)) return _enviar(403, error("Prohibido"));
    const auto [ruta, query] = _partir(p.destino);
    if (ruta.starts_with(API)) {
        std::optional<std::string> id;
        // The key is looked up as sent, without decoding, so "/%61pi/x" is not an API path and
        // goes to the static files below.
        const Operacion* op = buscar(GET(), std::string_view(ruta).substr(API.size()), &id);
        if (op == nullptr) return _enviar(404, error("No encontrado"));
        // A route whose key holds the id gets that id as its record.
        const Json q = id ? Json{{"id", *id}} : _consulta(query);
        const Contexto& c = p.contexto != nullptr ? *p.contexto : SIN_CONTEXTO;
        return _responder([&] { return (*op)(q, c); });
    }
    // Runs outside _responder, so a failure to read the file reaches the caller.
    return _estatico(_descodificar(ruta, false));
}

Respuesta do_POST(const Peticion& p, const std::function<std::string()>& leer_cuerpo) {
    // These refusals come before the body is read, hence _rechazo, which closes the connection,
    // where do_GET uses _enviar.
    if (!_host_ok(p.host) || !cabecera_ok(p.cabecera)) return _rechazo(403, "Prohibido");
    const std::string ruta = _partir(p.destino).first;
    const std::string clave = ruta.starts_with(API) ? ruta.substr(API.size()) : std::string();
    // An empty key means a path outside /api/ or "/api/" itself; neither is looked up.
    const Operacion* op = clave.empty() ? nullptr : buscar(POST(), clave);
    if (op == nullptr) return _rechazo(404, "No encontrado");
    bool grande = clave.starts_with("importar/");
    // The body is read and parsed inside _responder, so that a failure of either becomes a reply,
    // just as one of the route does.
    Respuesta r = _responder([&] {
        // The body's bytes go once parsed: only its record stays while the
        // route runs.
        struct Registro {
            Json valor;
            // Being a destructor, it also runs when the route throws.
            ~Registro() { valores::soltar(valor); }
        } cuerpo{[&] {
            const std::string bytes = leer_cuerpo();
            // Set before parsing, so that a large body refused by _json still has its memory
            // handed back.
            grande = grande || bytes.size() > CUERPO_GRANDE;
            return _json(bytes);
        }()};
        return (*op)(cuerpo.valor, p.contexto != nullptr ? *p.contexto : SIN_CONTEXTO);
    });
    // Set on the finished reply, since _responder builds a new one for success and for failure
    // alike.
    r.devolver_memoria = grande;
    return r;
}

}  // namespace server
