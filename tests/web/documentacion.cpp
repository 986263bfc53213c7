// The API's description, docs/api.md, held to the engine: every route of the
// two tables has a heading of its own and at least one example under it,
// and every example, run in document order against the service started on a
// fresh data folder seeded by the document's own files and examples, gets
// the reply the document shows.
//
// An example is a fenced block with the info string "http ejemplo": the
// request line, header lines when the example gives its own, the body, then
// the reply's status line ("HTTP/1.1 ...") and its body. A block with the
// info string "fichero NAME" is a file written into the data folder before
// the examples run. In a request, <datos> is the data folder; in a reply,
// <datos>, <fecha>, <sello> and <version> inside a text, and <puerto> and
// <bytes> in place of a number, are the values that vary from run to run.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/motor.hpp"
#include "common/valores.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"
#include "web/api.hpp"
#include "web/servicio.hpp"
#include "web/sistema.hpp"

namespace {

// ---- The document ----

std::string documento() {
    const auto fuentes = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    return apoyo::leer((fuentes / "docs" / "api.md").string());
}

std::vector<std::string> lineas(std::string_view t) {
    std::vector<std::string> r;
    std::size_t inicio = 0;
    while (inicio < t.size()) {
        std::size_t fin = t.find('\n', inicio);
        if (fin == std::string_view::npos) fin = t.size();
        std::string l(t.substr(inicio, fin - inicio));
        if (!l.empty() && l.back() == '\r') l.pop_back();
        r.push_back(std::move(l));
        inicio = fin + 1;
    }
    return r;
}

std::string recortado(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// A fenced block with the route heading it stands under ("" before the
// first) and the line it starts on.
struct Bloque {
    std::string info;
    std::vector<std::string> contenido;
    std::string apartado;
    std::size_t linea;
};

struct Documento {
    std::vector<std::string> apartados;  // route headings: "METHOD /api/route"
    std::vector<Bloque> bloques;
};

// A route's heading: ### `METHOD /api/route`; any other heading ends the
// route's section.
Documento leer_documento(const std::string& texto) {
    Documento d;
    std::string apartado;
    std::optional<Bloque> abierto;
    const std::vector<std::string> ls = lineas(texto);
    for (std::size_t i = 0; i < ls.size(); ++i) {
        const std::string& l = ls[i];
        if (abierto) {
            if (l == "```") {
                d.bloques.push_back(std::move(*abierto));
                abierto.reset();
            } else {
                abierto->contenido.push_back(l);
            }
            continue;
        }
        if (l.starts_with("```")) {
            abierto = Bloque{recortado(std::string_view(l).substr(3)), {}, apartado, i + 1};
        } else if (l.starts_with("#")) {
            apartado.clear();
            if (l.starts_with("### `") && l.ends_with("`") && l.size() > 6) {
                apartado = l.substr(5, l.size() - 6);
                d.apartados.push_back(apartado);
            }
        }
    }
    return d;
}

// ---- One example ----

struct Ejemplo {
    std::size_t linea;
    std::string apartado;
    std::string metodo;
    std::string destino;
    std::vector<std::string> cabeceras;  // empty: the usual ones
    std::string cuerpo;
    std::string estado;     // the reply's status line
    std::string respuesta;  // the reply's body, as written
};

// A header line: a name of letters, digits and hyphens, a colon and a blank.
bool es_cabecera(std::string_view l) {
    const std::size_t dos_puntos = l.find(": ");
    if (dos_puntos == std::string_view::npos || dos_puntos == 0 || !std::isalpha(static_cast<unsigned char>(l[0]))) {
        return false;
    }
    for (const char c : l.substr(0, dos_puntos)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return true;
}

std::optional<Ejemplo> leer_ejemplo(const Bloque& b, std::string& fallo) {
    Ejemplo e{b.linea, b.apartado, {}, {}, {}, {}, {}, {}};
    std::size_t i = 0;
    while (i < b.contenido.size() && recortado(b.contenido[i]).empty()) ++i;
    if (i == b.contenido.size()) {
        fallo = "un ejemplo vacío";
        return std::nullopt;
    }
    const std::string primera = recortado(b.contenido[i++]);
    const std::size_t blanco = primera.find(' ');
    if (blanco == std::string::npos) {
        fallo = "la línea de la petición no tiene método y destino: " + primera;
        return std::nullopt;
    }
    e.metodo = primera.substr(0, blanco);
    e.destino = recortado(std::string_view(primera).substr(blanco + 1));
    // Header lines come right after the request line.
    while (i < b.contenido.size() && es_cabecera(b.contenido[i])) e.cabeceras.push_back(b.contenido[i++]);
    std::string cuerpo;
    while (i < b.contenido.size() && !b.contenido[i].starts_with("HTTP/1.1 ")) cuerpo += b.contenido[i++] + "\n";
    if (i == b.contenido.size()) {
        fallo = "un ejemplo sin la línea de estado de su respuesta";
        return std::nullopt;
    }
    e.cuerpo = recortado(cuerpo);
    e.estado = b.contenido[i++];
    std::string respuesta;
    for (; i < b.contenido.size(); ++i) respuesta += b.contenido[i] + "\n";
    e.respuesta = recortado(respuesta);
    return e;
}

// Every occurrence of `de` in `t` replaced by `por`.
std::string sustituir(std::string t, std::string_view de, std::string_view por) {
    for (std::size_t i = t.find(de); i != std::string::npos; i = t.find(de, i + por.size())) t.replace(i, de.size(), por);
    return t;
}

// What the run knows of the values that vary.
struct Variables {
    std::string datos;
    std::string version;
    int puerto = 0;
};

// ---- Comparing a reply with the document ----

// A number written as <name> in place of a value becomes the text NUL and
// the name, so that the reply as written reads as JSON.
std::string numeros_marcados(const std::string& t) {
    std::string r;
    bool en_texto = false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (en_texto) {
            r += c;
            if (c == '\\' && i + 1 < t.size()) r += t[++i];
            else if (c == '"') en_texto = false;
        } else if (c == '"') {
            en_texto = true;
            r += c;
        } else if (c == '<') {
            const std::size_t fin = t.find('>', i);
            if (fin == std::string::npos) return t;
            r += "\"\\u0000" + t.substr(i + 1, fin - i - 1) + "\"";
            i = fin;
        } else {
            r += c;
        }
    }
    return r;
}

// A text of the document read as pieces: characters that must be there as
// they are, separators of a path below the data folder, and the marks of a
// timestamp and of the time in a backup's name.
struct Pieza {
    enum Tipo { Caracter, Separador, Fecha, Sello } tipo;
    char c = 0;
};

// The pieces of a text of the document that holds marks of values that
// vary; no value when it holds none.
std::optional<std::vector<Pieza>> piezas_de(const std::string& esperado, const Variables& v) {
    const bool con_datos = esperado.find("<datos>") != std::string::npos;
    bool con_marca = con_datos;
    for (const char* marca : {"<version>", "<fecha>", "<sello>"}) {
        con_marca = con_marca || esperado.find(marca) != std::string::npos;
    }
    if (!con_marca) return std::nullopt;
    std::vector<Pieza> r;
    const auto literal = [&](std::string_view t) {
        for (const char c : t) r.push_back({Pieza::Caracter, c});
    };
    std::size_t i = 0;
    while (i < esperado.size()) {
        const std::string_view resto = std::string_view(esperado).substr(i);
        if (resto.starts_with("<datos>")) {
            literal(v.datos);
            i += 7;
        } else if (resto.starts_with("<version>")) {
            literal(v.version);
            i += 9;
        } else if (resto.starts_with("<fecha>")) {
            r.push_back({Pieza::Fecha});
            i += 7;
        } else if (resto.starts_with("<sello>")) {
            r.push_back({Pieza::Sello});
            i += 7;
        } else {
            // Below the data folder, a path's separator is the platform's.
            r.push_back({con_datos && esperado[i] == '/' ? Pieza::Separador : Pieza::Caracter, esperado[i]});
            ++i;
        }
    }
    return r;
}

bool es_digito(char c) { return c >= '0' && c <= '9'; }

// Whether `t` from `j` has the form `forma` there, "9" standing for a digit.
bool con_forma(std::string_view t, std::size_t j, std::string_view forma) {
    if (t.size() - j < forma.size()) return false;
    for (std::size_t k = 0; k < forma.size(); ++k) {
        if (forma[k] == '9' ? !es_digito(t[j + k]) : t[j + k] != forma[k]) return false;
    }
    return true;
}

// Whether `t` from `j` is the pieces from `i`.
bool casa(const std::vector<Pieza>& p, std::size_t i, std::string_view t, std::size_t j) {
    if (i == p.size()) return j == t.size();
    switch (p[i].tipo) {
        case Pieza::Caracter:
            return j < t.size() && t[j] == p[i].c && casa(p, i + 1, t, j + 1);
        case Pieza::Separador:
            return j < t.size() && (t[j] == '/' || t[j] == rutas::SEPARADOR) && casa(p, i + 1, t, j + 1);
        case Pieza::Fecha:
            return con_forma(t, j, "9999-99-99 99:99:99") && casa(p, i + 1, t, j + 19);
        case Pieza::Sello: {
            if (!con_forma(t, j, "99999999-999999")) return false;
            std::size_t k = j + 15;
            if (casa(p, i + 1, t, k)) return true;
            // A counter after a second already in use: -2, -3, ...
            if (k < t.size() && t[k] == '-') {
                for (++k; k < t.size() && es_digito(t[k]); ++k) {
                    if (casa(p, i + 1, t, k + 1)) return true;
                }
            }
            return false;
        }
    }
    return false;
}

// Where the reply differs from what the document shows, or "".
std::string diferencia(const Json& esperado, const Json& dado, const Variables& v, const std::string& donde) {
    const std::string aqui = donde.empty() ? "la respuesta" : donde;
    if (esperado.is_string()) {
        const std::string& e = esperado.get_ref<const std::string&>();
        if (!e.empty() && e.front() == '\0') {
            const std::string nombre = e.substr(1);
            if (!dado.is_number_integer()) return aqui + ": se esperaba un número entero (" + nombre + ")";
            if (nombre == "puerto" && dado != v.puerto) return aqui + ": no es el puerto del motor";
            if (nombre != "puerto" && nombre != "bytes") return aqui + ": marca desconocida <" + nombre + ">";
            if (nombre == "bytes" && dado.get<std::int64_t>() < 0) return aqui + ": un tamaño negativo";
            return "";
        }
        if (!dado.is_string()) return aqui + ": se esperaba un texto y llega " + valores::escribir(dado);
        const std::string& d = dado.get_ref<const std::string&>();
        if (const auto piezas = piezas_de(e, v)) {
            if (!casa(*piezas, 0, d, 0)) return aqui + ": «" + d + "» no tiene la forma «" + e + "»";
            return "";
        }
        return e == d ? "" : aqui + ": «" + d + "» en vez de «" + e + "»";
    }
    if (esperado.type() != dado.type()) {
        return aqui + ": " + valores::escribir(dado) + " no es del tipo de " + valores::escribir(esperado);
    }
    if (esperado.is_object()) {
        std::vector<std::string> ke, kd;
        for (const auto& [k, x] : esperado.items()) ke.push_back(k);
        for (const auto& [k, x] : dado.items()) kd.push_back(k);
        if (ke != kd) return aqui + ": los miembros son " + valores::escribir(Json(kd)) + ", no " + valores::escribir(Json(ke));
        for (const std::string& k : ke) {
            const std::string r = diferencia(esperado[k], dado[k], v, donde + "." + k);
            if (!r.empty()) return r;
        }
        return "";
    }
    if (esperado.is_array()) {
        if (esperado.size() != dado.size()) {
            return aqui + ": " + std::to_string(dado.size()) + " elementos en vez de " + std::to_string(esperado.size());
        }
        for (std::size_t i = 0; i < esperado.size(); ++i) {
            const std::string r = diferencia(esperado[i], dado[i], v, donde + "[" + std::to_string(i) + "]");
            if (!r.empty()) return r;
        }
        return "";
    }
    return esperado == dado ? "" : aqui + ": " + valores::escribir(dado) + " en vez de " + valores::escribir(esperado);
}

bool es_json(const std::string& t) { return t.starts_with("{") || t.starts_with("[") || t == "null"; }

// The route key of an example's target, as the tables hold it, or "".
std::string ruta_de(const Ejemplo& e) {
    const std::string camino = e.destino.substr(0, e.destino.find('?'));
    if (!camino.starts_with("/api/") || (e.metodo != "GET" && e.metodo != "POST")) return "";
    const server::TablaApi& tabla = e.metodo == "GET" ? server::GET() : server::POST();
    const std::string clave = camino.substr(5);
    for (const auto& [k, op] : tabla) {
        if (&op == server::buscar(tabla, clave)) return e.metodo + " /api/" + k;
    }
    return "";
}

// The dialogs of the examples are closed without a choice, as where the
// platform has none.
std::optional<std::string> dialogo_cerrado(const sistema::Dialogo&) { return std::nullopt; }

server::Interrupcion g_parar{false};

}  // namespace

// The listener lives as long as the process, as the engine's does (the
// stop of its last request may still be ending when the test is over).
server::Servidor* g_servidor = nullptr;

// Every route of the two tables has a heading of its own, and the document
// names no other route; each heading has an example of its route under it.
TEST(Documentacion, CadaRutaTieneSuApartadoYSuEjemplo) {
    const std::string texto = documento();
    ASSERT_FALSE(texto.empty()) << "no se puede leer docs/api.md";
    const Documento d = leer_documento(texto);
    std::set<std::string> rutas;
    for (const auto& [clave, operacion] : server::GET()) rutas.insert("GET /api/" + clave);
    for (const auto& [clave, operacion] : server::POST()) rutas.insert("POST /api/" + clave);
    const std::set<std::string> apartados(d.apartados.begin(), d.apartados.end());
    for (const std::string& r : rutas) EXPECT_TRUE(apartados.count(r)) << "docs/api.md no describe " << r;
    for (const std::string& a : apartados) EXPECT_TRUE(rutas.count(a)) << "docs/api.md describe una ruta que no existe: " << a;

    std::set<std::string> con_ejemplo;
    for (const Bloque& b : d.bloques) {
        if (b.info != "http ejemplo") continue;
        std::string fallo;
        const auto e = leer_ejemplo(b, fallo);
        ASSERT_TRUE(e) << "docs/api.md, línea " << b.linea << ": " << fallo;
        if (!e->apartado.empty() && ruta_de(*e) == e->apartado) con_ejemplo.insert(e->apartado);
    }
    for (const std::string& r : rutas) EXPECT_TRUE(con_ejemplo.count(r)) << "docs/api.md no da un ejemplo de " << r;
}

// The examples, in document order, on one engine.
TEST(Documentacion, LosEjemplosDanLaRespuestaQueMuestran) {
    const std::string texto = documento();
    ASSERT_FALSE(texto.empty()) << "no se puede leer docs/api.md";
    const Documento d = leer_documento(texto);

    db::cerrar();
    const std::string datos = apoyo::nueva_carpeta("ejemplos");
    rutas::usar_datos(datos);
    sistema::_sustituir_dialogo(dialogo_cerrado);
    server::Servidor& s = server::crear_servidor(0);
    g_servidor = &s;
    // However the test ends, the serve loop stops (at once when the
    // document's last example has stopped it already).
    struct Servicio {
        std::thread hilo;
        ~Servicio() {
            server::_apagar(*g_servidor);
            hilo.join();
            sistema::_sustituir_dialogo(nullptr);
            db::cerrar();
        }
    } servicio{std::thread([&s] { server::servir(s, g_parar); })};
    const Variables v{rutas::DATOS(), rutas::version(), server::puerto_de(s)};
    const std::string datos_json = [&] {
        const std::string t = valores::escribir(Json(v.datos));
        return t.substr(1, t.size() - 2);
    }();

    std::size_t ejemplos = 0;
    for (const Bloque& b : d.bloques) {
        if (b.info.starts_with("fichero ")) {
            std::string contenido;
            for (const std::string& l : b.contenido) contenido += l + "\n";
            apoyo::escribir(apoyo::unir(v.datos, recortado(std::string_view(b.info).substr(8))), contenido);
            continue;
        }
        if (b.info != "http ejemplo") continue;
        std::string fallo;
        const auto e = leer_ejemplo(b, fallo);
        ASSERT_TRUE(e) << "docs/api.md, línea " << b.linea << ": " << fallo;
        ++ejemplos;
        const std::string donde = "docs/api.md, línea " + std::to_string(e->linea) + ": " + e->metodo + " " + e->destino;

        std::string peticion = e->metodo + " " + sustituir(e->destino, "<datos>", v.datos) + " HTTP/1.1\r\n";
        const std::string cuerpo = sustituir(e->cuerpo, "<datos>", datos_json);
        if (e->cabeceras.empty()) {
            peticion += "Host: 127.0.0.1\r\n";
            if (e->metodo == "POST") peticion += "X-Orvela: 1\r\n";
        }
        for (const std::string& c : e->cabeceras) peticion += c + "\r\n";
        if (e->metodo == "POST" || !cuerpo.empty()) peticion += "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n";
        peticion += "\r\n" + cuerpo;

        apoyo::Cliente c(v.puerto);
        c.enviar(peticion);
        std::string estado;
        std::string respuesta;
        if (e->metodo == "HEAD") {
            const std::string cabeza = c.hasta("\r\n\r\n");
            estado = cabeza.substr(0, cabeza.find("\r\n"));
        } else {
            const apoyo::Leida r = c.leer();
            ASSERT_TRUE(r.completa) << donde << ": no llega una respuesta entera";
            estado = r.linea;
            respuesta = r.cuerpo;
        }
        EXPECT_EQ(estado, e->estado) << donde << "\n" << respuesta;
        if (es_json(e->respuesta)) {
            const auto esperado = valores::leer_acotado(numeros_marcados(e->respuesta), 1u << 24);
            ASSERT_TRUE(esperado.valor) << donde << ": la respuesta del documento no es JSON";
            const auto dado = valores::leer_acotado(respuesta, 1u << 24);
            ASSERT_TRUE(dado.valor) << donde << ": la respuesta no es JSON: " << respuesta;
            EXPECT_EQ(diferencia(*esperado.valor, *dado.valor, v, ""), "") << donde << "\n" << respuesta;
        } else {
            EXPECT_EQ(recortado(respuesta), e->respuesta) << donde;
        }
    }
    EXPECT_GT(ejemplos, 0u);
}
