// The request layer: checks, dispatch, reply building, error mapping, static
// files; and the route tables with the operations of their own.
#include "web/server.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include "common/texto.hpp"
#include "customers/clientes.hpp"
#include "customers/filtros.hpp"
#include "customers/grupos.hpp"
#include "import/lector.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"
#include "web/rutas_importar.hpp"

namespace fs = std::filesystem;

namespace server {

// Stays 0 until it is assigned; `estado` reports whatever it holds.
int PUERTO = 0;
const std::vector<std::string> TEMAS = {"claro", "oscuro", "sistema"};

namespace {

// ---- Reading members of a request record ----

// The member's value, or null when it is absent.
Json leer(const Json& d, std::string_view nombre) {
    const Json* m = valores::miembro(d, nombre);
    return m != nullptr ? *m : Json(nullptr);
}

// The member's value (null when it is null), or `defecto` when it is absent.
Json leer(const Json& d, std::string_view nombre, Json defecto) {
    const Json* m = valores::miembro(d, nombre);
    return m != nullptr ? *m : std::move(defecto);
}

// A member that must be there.
const Json& requerido(const Json& d, std::string_view nombre) {
    // Only absence is refused here. A member present as null gets through, and the conversion that
    // follows judges it.
    const Json* m = valores::miembro(d, nombre);
    if (m == nullptr) throw ErrorFalta("Falta el miembro " + std::string(nombre) + ".");
    return *m;
}

// The pointer may be null here: an absent member counts as not set, so it reads as false.
bool bandera(const Json& d, std::string_view nombre) { return valores::puesto(valores::miembro(d, nombre)); }

// The motive of an unsubscription as text.
std::string texto_motivo(const Json& d) {
    const Json* m = valores::miembro(d, "motivo");
    return valores::puesto(m) ? valores::texto_de(*m) : std::string();
}

Json ok() { return Json{{"ok", true}}; }

// ---- Read routes ----

std::int64_t contar(std::string_view sql, const db::Args& args = {}) {
    // The statement must name its count column `n`. No row, or an `n` that is missing or not an
    // integer, gives 0 instead of a failure.
    const auto f = db::fila(sql, args);
    if (!f) return 0;
    const Json* n = valores::miembro(*f, "n");
    return n != nullptr && n->is_number_integer() ? n->get<std::int64_t>() : 0;
}

// The first column `v` of every row.
Json columna(std::string_view sql) {
    // Other columns, such as the count `n` in the statements of `valores`, serve the ordering and
    // are dropped here.
    Json lista = Json::array();
    for (const Json& f : db::filas(sql)) lista.push_back(leer(f, "v"));
    return lista;
}

Json estado(const Json&) {
    return Json{{"app", std::string(producto::CLAVE) + "-motor"}, {"version", rutas::version()}, {"puerto", PUERTO}};
}

Json lista_copias(const Json&) {
    Json lista = copias::listar();
    const auto datos = rutas::actuales();
    return Json{{"copias", std::move(lista)}, {"datos", datos->DATOS}, {"carpeta_copias", datos->COPIAS}};
}

// ---- Customer and filter routes ----

Json clientes_listar(const Json& d) {
    // Defaults fill absent members only: a `busqueda` sent as null reaches clientes::listar as
    // null, not as an empty text.
    return clientes::listar(leer(d, "filtro"), leer(d, "busqueda", ""), leer(d, "orden", "nombre"), bandera(d, "desc"),
                            leer(d, "desde", 0), leer(d, "cuantos", 100));
}

Json clientes_guardar(const Json& d) { return Json{{"id", clientes::guardar(d)}}; }

Json clientes_baja(const Json& d) {
    // The selection is resolved first, so a request without one is refused before anything is
    // changed. The other routes on a selection follow the same order.
    const Json sel = _ids(d);
    return Json{{"n", clientes::dar_baja(sel, texto_motivo(d))}};
}

Json clientes_quitar_baja(const Json& d) {
    const std::int64_t id = valores::a_entero(requerido(d, "id"));
    clientes::quitar_baja(Json(id));
    return ok();
}

Json clientes_borrar(const Json& d) {
    const Json sel = _ids(d);
    return Json{{"n", clientes::borrar(sel)}};
}

Json clientes_consentimiento(const Json& d) {
    const Json sel = _ids(d);
    return Json{{"n", clientes::marcar_consentimiento(sel, leer(d, "valor"))}};
}

Json clientes_etiquetar(const Json& d) {
    const Json sel = _ids(d);
    return Json{{"n", clientes::etiquetar(sel, leer(d, "nombre"), bandera(d, "quitar"))}};
}

// For a list sent by hand this counts its entries, repeated ids included, without looking the
// customers up; an empty list is an error, not 0.
Json clientes_contar_seleccion(const Json& d) { return Json{{"n", _ids(d).size()}}; }

Json filtros_contar(const Json& d) { return Json{{"total", filtros::contar(leer(d, "filtro"))}}; }

Json filtros_describir(const Json& d) { return Json{{"texto", filtros::describir(leer(d, "filtro"))}}; }

// ---- Stop ----

Json apagar(const Json&) {
    // The stop runs on its own detached thread, so this operation can return its reply instead of
    // waiting for the stop to finish.
    std::thread(_apagar).detach();
    return ok();
}

// ---- Static files ----

#ifdef _WIN32
constexpr char SEP = '\\';
#else
constexpr char SEP = '/';
#endif

// Both characters count on every platform, so a backslash in a requested path splits steps on
// Linux too.
bool es_separador(char c) { return c == '/' || c == '\\'; }

// Lexical normal form: "/" and "\" both separate, empty and "." steps go,
// ".." removes the step before it; nothing is looked up on disk.
std::string normal(std::string_view ruta) {
    std::string raiz;
    std::size_t i = 0;
#ifdef _WIN32
    // The drive is kept apart from the steps so that ".." cannot remove it.
    if (ruta.size() >= 2 && ruta[1] == ':' && std::isalpha(static_cast<unsigned char>(ruta[0]))) {
        raiz.assign(ruta.substr(0, 2));
        i = 2;
    }
#endif
    const bool absoluta = i < ruta.size() && es_separador(ruta[i]);
    if (absoluta) raiz.push_back(SEP);
    std::vector<std::string_view> pasos;
    while (i < ruta.size()) {
        while (i < ruta.size() && es_separador(ruta[i])) ++i;
        std::size_t fin = i;
        while (fin < ruta.size() && !es_separador(ruta[fin])) ++fin;
        const std::string_view paso = ruta.substr(i, fin - i);
        i = fin;
        // Trailing separators leave an empty last step, so "a/" and "a" give the same result.
        if (paso.empty() || paso == ".") continue;
        if (paso == "..") {
            // On Linux "/srv/web/../x" gives "/srv/x". At the root of an absolute path ".." is
            // dropped, so "/../a" gives "/a"; a relative path has no known parent and keeps it, so
            // "a/../../b" gives "../b".
            if (!pasos.empty() && pasos.back() != "..") pasos.pop_back();
            else if (!absoluta) pasos.push_back(paso);
            continue;
        }
        pasos.push_back(paso);
    }
    std::string r = raiz;
    for (std::size_t k = 0; k < pasos.size(); ++k) {
        // An absolute root already ends in its separator, so the first step gets none.
        if (k > 0) r.push_back(SEP);
        r.append(pasos[k]);
    }
    return r;
}

// The form in which containment is compared: Linux names are case-sensitive,
// Windows names are not.
std::string comparable(std::string ruta) {
#ifdef _WIN32
    for (char& c : ruta) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return ruta;
}

// Extensions are held in lower case with their dot, the form in which `_tipo_de` looks them up.
struct TipoMime {
    std::string_view extension;
    std::string_view tipo;
};

// The common web types; the first three entries are the ones the engine
// registers itself, ahead of whatever the platform says.
constexpr std::array<TipoMime, 24> TIPOS = {{
    {".js", "application/javascript"}, {".svg", "image/svg+xml"}, {".webp", "image/webp"},
    {".html", "text/html"},            {".htm", "text/html"},     {".css", "text/css"},
    {".json", "application/json"},     {".map", "application/json"},
    {".png", "image/png"},             {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},             {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},            {".woff2", "font/woff2"},  {".ttf", "font/ttf"},
    {".otf", "font/otf"},              {".txt", "text/plain"},    {".csv", "text/csv"},
    {".xml", "text/xml"},              {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},     {".mp3", "audio/mpeg"},    {".webmanifest", "application/manifest+json"},
}};

// Decides which types get a charset. The three named besides "text/" carry text although their
// prefix does not say so.
bool es_texto(std::string_view tipo) {
    return tipo.starts_with("text/") || tipo == "application/javascript" || tipo == "image/svg+xml" ||
           tipo == "application/json";
}

std::string leer_entero(const std::string& ruta) {
    // Binary mode keeps the bytes as they are on disk; text mode on Windows would turn CR LF into
    // LF.
    std::ifstream f(rutas::camino(ruta), std::ios::binary);
    if (!f) {
        // `do_GET` calls `_estatico` outside `_responder`, so this error leaves `do_GET` and its
        // caller has to handle it.
        throw fs::filesystem_error("No se puede abrir el fichero", rutas::camino(ruta),
                                   std::make_error_code(std::errc::io_error));
    }
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) {
        throw fs::filesystem_error("No se puede leer el fichero", rutas::camino(ruta),
                                   std::make_error_code(std::errc::io_error));
    }
    return bytes;
}

// ---- Replies ----

// Nesting allowed in a request body; deeper documents are refused before
// parsing, since copying or writing them would exhaust the thread's stack.
constexpr int MAX_PROFUNDIDAD = 512;

// Counts open brackets in one pass without recursion, so the scan itself needs no deep stack. It
// judges depth alone; malformed text is left to the parser.
bool demasiado_profundo(std::string_view t) {
    int nivel = 0;
    bool en_texto = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (en_texto) {
            // Skips the escaped character, so the quote in "a\"[" does not end the text and the
            // bracket after it is not counted.
            if (c == '\\') ++i;
            else if (c == '"') en_texto = false;
            continue;
        }
        if (c == '"') en_texto = true;
        else if (c == '[' || c == '{') {
            // With the limit at 512, the 512th open level passes and the 513th stops the scan.
            if (++nivel > MAX_PROFUNDIDAD) return true;
        } else if (c == ']' || c == '}') --nivel;
    }
    return false;
}

Json error(const std::string& mensaje) { return Json{{"error", mensaje}}; }

void trazar(const std::string& traza) {
    std::fwrite(traza.data(), 1, traza.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// ---- Route tables ----

const Rutas& GET() {
    // Built on the first call. C++ initialises a local static once even when several threads
    // arrive together, so the connection threads can share it. The customer by number is not
    // listed because `do_GET` matches its digits before it looks here.
    static const Rutas tabla = {
        {"estado", estado},
        {"inicio", [](const Json&) { return inicio(); }},
        {"valores", [](const Json& q) { return valores(leer(q, "campo")); }},
        {"grupos", [](const Json&) { return grupos::listar(); }},
        {"ajustes", [](const Json&) { return db::ajustes(); }},
        {"copias", lista_copias},
    };
    return tabla;
}

const Rutas& POST() {
    // The keys are paths without "/api/". `do_POST` hands each operation the record from `_json`,
    // so an operation run that way can rely on a JSON object.
    static const Rutas tabla = {
        {"clientes/listar", clientes_listar},
        {"clientes/guardar", clientes_guardar},
        {"clientes/baja", clientes_baja},
        {"clientes/quitar_baja", clientes_quitar_baja},
        {"clientes/borrar", clientes_borrar},
        {"clientes/consentimiento", clientes_consentimiento},
        {"clientes/etiquetar", clientes_etiquetar},
        {"clientes/contar_seleccion", clientes_contar_seleccion},
        {"filtros/contar", filtros_contar},
        {"filtros/describir", filtros_describir},
        {"importar/vista_previa", vista_previa},
        {"importar/analizar", importar_analizar},
        {"importar/aplicar", importar_aplicar},
        {"elegir_fichero", elegir_fichero},
        {"apagar", apagar},
    };
    return tabla;
}

const Operacion* buscar(const Rutas& tabla, std::string_view clave) {
    // Exact, case-sensitive comparison. The result points into the table passed in; for the two
    // static tables it stays valid while the program runs.
    for (const auto& [nombre, op] : tabla) {
        if (nombre == clave) return &op;
    }
    return nullptr;
}

// ---- Route operations ----

Json inicio() {
    // The figures overlap and do not add up to `clientes`: a customer with a valid mobile, no
    // unsubscription and consent 'desconocido' counts in both `validos` and `sin_consentimiento`.
    Json r = Json::object();
    r["clientes"] = contar("SELECT COUNT(*) n FROM clientes");
    // Only an explicit 'no' excludes a customer on consent, so 'desconocido' still counts. In SQL
    // a NULL consent makes the comparison NULL, which leaves that row out.
    r["validos"] =
        contar("SELECT COUNT(*) n FROM clientes WHERE movil_valido=1 AND baja_fecha IS NULL AND consentimiento!='no'");
    r["no_validos"] = contar("SELECT COUNT(*) n FROM clientes WHERE movil_valido=0");
    r["bajas"] = contar("SELECT COUNT(*) n FROM clientes WHERE baja_fecha IS NOT NULL");
    r["sin_consentimiento"] = contar("SELECT COUNT(*) n FROM clientes WHERE consentimiento='desconocido'");
    r["grupos"] = contar("SELECT COUNT(*) n FROM grupos");
    r["ultimas_importaciones"] = db::filas("SELECT * FROM importaciones ORDER BY id DESC LIMIT 5");
    r["version"] = rutas::version();
    r["producto"] = std::string(producto::NOMBRE);
    return r;
}

Json valores(const Json& campo) {
    // A value that is not a text matches no branch below and ends in the final error.
    const std::string c = campo.is_string() ? campo.get<std::string>() : std::string();
    // The column name comes from this fixed pair only.
    if (c == "poblacion") {
        // Spellings that plano() maps to the same text become one entry, labelled with the
        // smallest of them. The largest groups come first, so the limit drops the rarest.
        return columna(
            "SELECT MIN(poblacion) v, COUNT(*) n FROM clientes WHERE poblacion!='' "
            "GROUP BY plano(poblacion) ORDER BY n DESC, v LIMIT 500");
    }
    if (c == "provincia") {
        return columna(
            "SELECT MIN(provincia) v, COUNT(*) n FROM clientes WHERE provincia!='' "
            "GROUP BY plano(provincia) ORDER BY n DESC, v LIMIT 500");
    }
    if (c == "etiqueta") return columna("SELECT nombre v FROM etiquetas ORDER BY nombre COLLATE NOCASE LIMIT 500");
    if (c == "libre") {
        // json_each gives one row per key of a customer's `extra`, and DISTINCT reduces the keys
        // shared by many customers to one entry.
        return columna(
            "SELECT DISTINCT j.key v FROM clientes c, json_each(c.extra) j ORDER BY j.key COLLATE NOCASE LIMIT 500");
    }
    // This branch and the next return whole rows with their `id`, where the ones above return a
    // plain list of values.
    if (c == "campana") return db::filas("SELECT id, nombre FROM campanas ORDER BY id DESC LIMIT 500");
    if (c == "grupo") return db::filas("SELECT id, nombre, tipo FROM grupos ORDER BY nombre COLLATE NOCASE");
    throw ErrorApi("Campo desconocido.");
}

Json _ids(const Json& d) {
    if (bandera(d, "todos")) return clientes::ids(leer(d, "filtro"), leer(d, "busqueda", ""));
    const Json* lista = valores::miembro(d, "ids");
    if (lista == nullptr || !lista->is_array() || lista->empty()) throw ErrorApi("No hay ningún cliente seleccionado.");
    Json r = Json::array();
    // One entry that cannot be converted raises and ends the request, so a caller does not work on
    // part of a selection. Order and repeated ids are kept.
    for (const Json& e : *lista) r.push_back(valores::a_entero(e));
    return r;
}

// ---- Replies ----

Respuesta _enviar(int codigo, const Json& cuerpo) {
    Respuesta r;
    r.codigo = codigo;
    // The type is left at the record's default, which is JSON in UTF-8.
    r.cuerpo = valores::escribir(cuerpo);
    return r;
}

Respuesta _enviar(int codigo, std::string cuerpo, std::string tipo) {
    Respuesta r;
    r.codigo = codigo;
    r.cuerpo = std::move(cuerpo);
    r.tipo = std::move(tipo);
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
        // Codes outside the list get a phrase by range: 502 gives "Server Error", 418 "Client
        // Error" and 302 "Status".
        default: return codigo >= 500 ? "Server Error" : codigo >= 400 ? "Client Error" : "Status";
    }
}

std::string _bytes(const Respuesta& r, std::string_view fecha, bool con_cuerpo) {
    std::string s;
    // Room for headers and body is taken at once, so that a large body is not copied again while
    // the text grows.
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
    // Counts bytes, not characters, and gives the body's size even when `con_cuerpo` is false, as
    // HTTP allows in a reply to HEAD.
    s += std::to_string(r.cuerpo.size());
    // no-store keeps browsers from storing replies, which would go stale as the data changes;
    // nosniff holds them to the declared type.
    s += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (r.cerrar) s += "Connection: close\r\n";
    // The empty line ends the header block; whatever follows is read as the body.
    s += "\r\n";
    if (con_cuerpo) s += r.cuerpo;
    return s;
}

std::string _fecha_http() {
    // Spelled out because the HTTP date uses English names, while strftime's %a and %b follow the
    // locale.
    static constexpr std::array<const char*, 7> DIAS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MESES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::time(nullptr);
    // Both calls below fill this local record, whereas plain gmtime returns shared storage that
    // connection threads could overwrite. Note that the two take their arguments in opposite
    // order.
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[40];
    // tm_year counts from 1900 and tm_mon from 0, hence the addition and the direct index. The
    // remainders keep both indexes inside their tables.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DIAS[static_cast<std::size_t>(tm.tm_wday) % 7],
                  tm.tm_mday, MESES[static_cast<std::size_t>(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

// ---- Request checks and records ----

bool _host_ok(const std::optional<std::string>& host) {
    // An absent header becomes an empty name and is refused. A browser sends the name it was asked
    // to open, so a foreign name that resolves to this machine is refused too.
    const std::string valor = host.value_or(std::string());
    // Cuts at the last colon: "LOCALHOST:8080" gives "localhost" and passes, while "[::1]:8080"
    // leaves "[::1]", which is not accepted.
    const std::size_t dos_puntos = valor.rfind(':');
    const std::string nombre =
        texto::minusculas_ascii(dos_puntos == std::string::npos ? valor : valor.substr(0, dos_puntos));
    return nombre == "127.0.0.1" || nombre == "localhost";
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
        // Tested on the raw input, so an escaped plus, "%2B", still comes out as "+".
        if (c == '+' && mas_es_blanco) {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter "A". A "%" without two hex digits after it
            // is copied as it stands. The result is not decoded again: "%2541" gives "%41".
            bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Repaired only when the bytes are together, because one character may span several escapes:
    // "%C3%B1" is a single "ñ".
    return texto::utf8_reparado(bytes);
}

Json _consulta(std::string_view query) {
    Json r = Json::object();
    std::size_t inicio = 0;
    // The bound includes size(), so an empty query yields one empty piece, which is skipped. After
    // the last piece `inicio` is size() + 1 and the loop ends.
    while (inicio <= query.size()) {
        std::size_t fin = query.find('&', inicio);
        if (fin == std::string_view::npos) fin = query.size();
        const std::string_view pieza = query.substr(inicio, fin - inicio);
        inicio = fin + 1;
        const std::size_t igual = pieza.find('=');
        // Drops both "a" and "a=". Since this comes before the name is recorded, "a=&a=2" keeps 2.
        if (igual == std::string_view::npos || igual + 1 == pieza.size()) continue;
        const std::string nombre = _descodificar(pieza.substr(0, igual), true);
        // Names are compared after decoding, so "a=1&%61=2" keeps 1.
        if (r.contains(nombre)) continue;
        r[nombre] = _descodificar(pieza.substr(igual + 1), true);
    }
    return r;
}

std::pair<std::string, std::string> _partir(std::string_view destino) {
    // The fragment goes first, so a "?" inside it starts no query: "/x#a?b" is the path "/x" with
    // an empty query. Otherwise the first "?" splits, and later ones belong to the query.
    const std::size_t almohadilla = destino.find('#');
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
    // By now the text is valid UTF-8 of bounded depth. A failed parse comes back without a value;
    // a list, number or text at the top parses but is refused too, because the routes look members
    // up by name.
    std::optional<Json> v = valores::leer_o_nada(cuerpo);
    if (!v || !v->is_object()) throw ErrorApi("Petición no válida.");
    return std::move(*v);
}

Respuesta _responder(const std::function<Json()>& funcion) {
    // The status for the handlers that set none; ErrorApi brings its own and the last two use 500.
    int codigo = 400;
    std::string mensaje;
    try {
        // The result is also written to JSON inside the try, so a failure while writing it becomes
        // an error reply as well. Handlers are tried from top to bottom, so std::exception must
        // stay below the specific types or it would turn their 400 replies into 500.
        return _enviar(200, funcion());
    } catch (const ErrorApi& e) {
        codigo = e.codigo;
        mensaje = e.what();
    } catch (const ErrorValor& e) {
        mensaje = e.what();
    } catch (const lector::ErrorLectura& e) {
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
        // The full trace goes to standard error; the client gets the message alone.
        trazar(errores::describir(e));
        codigo = 500;
        mensaje = std::string("Error inesperado: ") + e.what();
    } catch (...) {
        trazar("Traceback:\n  error desconocido\n");
        codigo = 500;
        mensaje = "Error inesperado: error desconocido";
    }
    return _enviar(codigo, error(mensaje));
}

// ---- Static files ----

std::string _tipo_de(std::string_view ruta) {
    std::size_t inicio_nombre = 0;
    for (std::size_t i = 0; i < ruta.size(); ++i) {
        // Keeps the start of the last step, so that the dot of a folder, as in "/a.b/c", is not
        // taken for an extension.
        if (es_separador(ruta[i])) inicio_nombre = i + 1;
    }
    std::string_view nombre = ruta.substr(inicio_nombre);
    // Leading dots belong to the name (".htaccess" has no extension).
    std::size_t k = 0;
    while (k < nombre.size() && nombre[k] == '.') ++k;
    const std::size_t punto = nombre.rfind('.');
    std::string tipo = "application/octet-stream";
    // The last dot counts, but not when it is a leading one: "a.tar.gz" gives ".gz", while
    // ".htaccess" has its dot at 0 and k at 1, so it keeps the general type.
    if (punto != std::string_view::npos && punto >= k) {
        const std::string ext = texto::minusculas_ascii(nombre.substr(punto));
        for (const TipoMime& t : TIPOS) {
            if (t.extension == ext) {
                tipo = std::string(t.tipo);
                break;
            }
        }
    }
    if (es_texto(tipo)) tipo += "; charset=utf-8";
    return tipo;
}

Respuesta _estatico(const std::string& ruta) { return _estatico(ruta, rutas::STATIC()); }

Respuesta _estatico(const std::string& ruta_pedida, const std::string& carpeta) {
    const std::string ruta = ruta_pedida.empty() || ruta_pedida == "/" ? std::string("/index.html") : ruta_pedida;
    const Respuesta no_encontrado = _enviar(404, "No encontrado", "text/plain; charset=utf-8");
    // System calls end a name at a NUL, so the file opened could differ from the name checked
    // below.
    if (rutas::tiene_nul(ruta)) return no_encontrado;

    const std::string base = normal(carpeta);
    std::size_t k = 0;
    while (k < ruta.size() && es_separador(ruta[k])) ++k;
    // Without its leading separators the request is a path below the folder rather than one from
    // the root.
    const std::string relativa = ruta.substr(k);
    std::string unida;
#ifdef _WIN32
    // A part with a drive letter replaces the folder; the test below decides.
    if (relativa.size() >= 2 && relativa[1] == ':') unida = relativa;
    else unida = base + SEP + relativa;
#else
    unida = base + SEP + relativa;
#endif
    // The ".." steps are resolved before the comparison: with the folder "/srv/web", a request for
    // "/../clave.txt" becomes "/srv/clave.txt", lacks the prefix "/srv/web/" and gets 404.
    const std::string completa = normal(unida);
    // The closing separator is part of the test; without it "/srv/web2/a" would count as inside
    // "/srv/web".
    const std::string prefijo = comparable(base) + SEP;
    if (!comparable(completa).starts_with(prefijo)) return no_encontrado;
    std::error_code ec;
    // The error_code form reports a failed lookup as false instead of throwing, so missing names
    // and folders both end in 404.
    if (!fs::is_regular_file(rutas::camino(completa), ec)) return no_encontrado;

    // A file that cannot be read now is a failure of the request, not a 404.
    std::string bytes = leer_entero(completa);
    return _enviar(200, std::move(bytes), _tipo_de(completa));
}

// ---- Dispatch ----

namespace {

constexpr std::string_view API = "/api/";

bool solo_digitos_ascii(std::string_view s) {
    // Without this, "clientes/" with nothing after it would count as a number and reach the
    // conversion in `obtener`.
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The customer of GET clientes/<digits>. Ids beyond the database's 64-bit
// keys name no customer.
Json obtener(std::string_view digitos) {
    // Leading zeros go but the last digit stays: "007" gives "7" and "000" gives "0". The length
    // test below needs this form.
    std::size_t i = 0;
    while (i + 1 < digitos.size() && digitos[i] == '0') ++i;
    const std::string_view cifras = digitos.substr(i);
    const std::string_view MAXIMO = "9223372036854775807";
    // Digit texts of equal length compare as their numbers do, so 9223372036854775808 is found too
    // large without converting it. This keeps std::stoll from throwing out_of_range.
    const bool cabe = cifras.size() < MAXIMO.size() || (cifras.size() == MAXIMO.size() && cifras <= MAXIMO);
    if (cabe) {
        const std::int64_t id = std::stoll(std::string(cifras));
        std::optional<Json> c = clientes::obtener(Json(id));
        // No value, null and an empty record all count as no customer and fall through to the same
        // 404 as a number too large.
        if (c && !(c->is_object() && c->empty()) && !c->is_null()) return std::move(*c);
    }
    throw ErrorApi("Ese cliente ya no existe.", 404);
}

bool cabecera_ok(const std::optional<std::string>& valor) {
    if (!valor) return false;
    // The header's presence with some non-blank text is what counts; the text is not compared. A
    // browser does not let a page of another origin add such a header without asking the server
    // first.
    return valor->find_first_not_of(" \t") != std::string::npos;
}

}  // namespace

Respuesta do_GET(const Peticion& p) {
    // Checked before the path is split, so it covers the static files as well as the API.
    if (!_host_ok(p.host)) return _enviar(403, error("Prohibido"));
    const auto [ruta, query] = _partir(p.destino);
    if (ruta.starts_with(API)) {
        const std::string clave = ruta.substr(API.size());
        constexpr std::string_view CLIENTES = "clientes/";
        // Matched before the table: "clientes/42" is served here, while "clientes/x" goes on to
        // the lookup and ends in 404.
        if (clave.starts_with(CLIENTES) && solo_digitos_ascii(std::string_view(clave).substr(CLIENTES.size()))) {
            const std::string digitos = clave.substr(CLIENTES.size());
            return _responder([&] { return obtener(digitos); });
        }
        const Operacion* op = buscar(GET(), clave);
        if (op == nullptr) return _enviar(404, error("No encontrado"));
        // Decoded only for a known route. The key itself is compared as sent, without decoding
        // percent-escapes.
        const Json q = _consulta(query);
        return _responder([&] { return (*op)(q); });
    }
    // Decoded before `_estatico` tests containment, so "%2e%2e" is seen there as "..". A "+"
    // stays, since it means a blank only in a query.
    return _estatico(_descodificar(ruta, false));
}

Respuesta do_POST(const Peticion& p, const std::function<std::string()>& leer_cuerpo) {
    if (!_host_ok(p.host) || !cabecera_ok(p.cabecera)) {
        Respuesta r = _enviar(403, error("Prohibido"));
        // The body is still unread at this point, here and in the 404 below, so the connection
        // cannot carry another request.
        r.cerrar = true;
        return r;
    }
    const std::string ruta = _partir(p.destino).first;
    // A path outside "/api/" gives an empty key, which skips the lookup and is answered 404.
    const std::string clave = ruta.starts_with(API) ? ruta.substr(API.size()) : std::string();
    const Operacion* op = clave.empty() ? nullptr : buscar(POST(), clave);
    if (op == nullptr) {
        Respuesta r = _enviar(404, error("No encontrado"));
        r.cerrar = true;
        return r;
    }
    // Reading and parsing run inside `_responder`, so a failure in either becomes an error reply
    // and the operation is not run.
    return _responder([&] { return (*op)(_json(leer_cuerpo())); });
}

}  // namespace server
