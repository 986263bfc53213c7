// The request layer without sockets: checks, records, body reading, the
// error mapping, reply bytes and the dispatch.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "import/lector.hpp"
#include "storage/db.hpp"
#include "web/peticiones.hpp"

using server::Peticion;
using server::Respuesta;

namespace {

// Pins down the request layer by calling its functions directly, with no socket open. The first
// tests feed single helpers: the Host and header checks, the query record, the body reader, the
// error mapping and the reply bytes. The tests on the Despacho fixture then send whole requests
// through do_GET and do_POST, where the order of the checks matters: host, then product header for
// a POST, then route, then body. Expected error bodies come from the helper below, which writes
// JSON with the same writer as the program, so the comparisons are exact text.
std::string cuerpo_error(const std::string& mensaje) { return valores::escribir(Json{{"error", mensaje}}); }

// The third member stays empty: it is the product header, which a POST needs and the GET cases
// here do without. Passing std::nullopt as host stands for a request with no Host header, which
// differs from an empty one.
Peticion get(const std::string& destino, std::optional<std::string> host = "127.0.0.1:8810") {
    return Peticion{destino, std::move(host), std::nullopt};
}

// A body reader that must not be called.
std::string sin_cuerpo() {
    // ADD_FAILURE does not stop the test, so the caller still gets a reply to compare. The empty
    // text returned below would be read as an empty record.
    ADD_FAILURE() << "el cuerpo no debía leerse";
    return "";
}

}  // namespace

// The name must match exactly, though in any letter case, and whatever port follows is ignored,
// even an empty one as in "LocalHost:". A trailing dot, a longer name that starts with the right
// address, another loopback address and the IPv6 form are refused.
TEST(Peticiones, HostAceptadoYRechazado) {
    struct Caso {
        std::optional<std::string> host;
        bool ok;
    };
    const Caso casos[] = {
        {"127.0.0.1:8810", true}, {"LOCALHOST:8810", true}, {"127.0.0.1", true}, {"localhost", true},
        {"127.0.0.1:1", true},    {"LocalHost:", true},     {"[::1]", false},    {"[::1]:8810", false},
        {std::nullopt, false},    {"", false},              {"ejemplo.com", false}, {"127.0.0.1.ejemplo.com:80", false},
        {"localhost.:80", false}, {"127.0.0.2", false},
    };
    for (const auto& [host, ok] : casos) EXPECT_EQ(server::_host_ok(host), ok) << host.value_or("(ninguno)");
}

// The number of Host headers is checked first: three of them with a good "chunked" still give the
// Host message. No Host at all passes here, since this check is only about repetition.
TEST(Peticiones, CabecerasQueNoSePuedenTomar) {
    const std::string codificacion = "La codificación de la petición (Transfer-Encoding) no es válida.";
    const std::string hosts = "La petición tiene más de una cabecera Host.";
    struct Caso {
        std::size_t hosts;
        std::vector<std::string> codificaciones;
        std::string mensaje;  // empty: taken
    };
    // The header values are read as one list and its last coding must be chunked, in any case and
    // with blanks around it. So {"gzip", " chunked "} passes and {"chunked", "gzip"} does not. An
    // empty item after a comma is skipped, but a list with nothing in it is refused.
    const Caso casos[] = {
        {1, {}, ""},
        {0, {}, ""},
        {1, {"chunked"}, ""},
        {1, {"Chunked"}, ""},
        {1, {"gzip, chunked"}, ""},
        {1, {"gzip", " chunked "}, ""},
        {1, {"chunked,"}, ""},
        {1, {"gzip"}, codificacion},
        {1, {"chunked, gzip"}, codificacion},
        {1, {"chunked", "gzip"}, codificacion},
        {1, {"identity"}, codificacion},
        {1, {""}, codificacion},
        {1, {"chunkedx"}, codificacion},
        {2, {}, hosts},
        {3, {"chunked"}, hosts},
    };
    for (const Caso& c : casos) {
        const auto r = server::_rechazo_de_cabeceras(c.hosts, c.codificaciones);
        const std::string donde = std::to_string(c.hosts) + " " + (c.codificaciones.empty() ? "-" : c.codificaciones[0]);
        if (c.mensaje.empty()) {
            EXPECT_FALSE(r) << donde;
            continue;
        }
        // Fatal on purpose: the next lines dereference r, which holds nothing when the headers
        // were taken.
        ASSERT_TRUE(r) << donde;
        EXPECT_EQ(r->codigo, 400) << donde;
        EXPECT_EQ(r->cuerpo, cuerpo_error(c.mensaje)) << donde;
        EXPECT_TRUE(r->cerrar) << donde;
    }
}

// The first non-empty value of a name wins: "campo=&campo=poblacion" gives poblacion, while
// provincia before poblacion stays provincia. A name with no value leaves no member. Only "&"
// separates pairs and only the first "=" splits one, so "x=1=2" gives "1=2". A byte that is not
// UTF-8 becomes U+FFFD and a malformed escape stays as written.
TEST(Peticiones, RegistroDeConsulta) {
    const std::pair<const char*, const char*> casos[] = {
        {"", "{}"},
        {"campo=&campo=poblacion", R"({"campo": "poblacion"})"},
        {"campo=provincia&campo=poblacion", R"({"campo": "provincia"})"},
        {"campo", "{}"},
        {"a=a+b&b=a%20b", R"({"a": "a b", "b": "a b"})"},
        {"x=%FF", "{\"x\": \"\xEF\xBF\xBD\"}"},
        {"x=a;b", R"({"x": "a;b"})"},
        {"m%C3%A1s=%C3%A9&x=1=2", "{\"m\xC3\xA1s\": \"\xC3\xA9\", \"x\": \"1=2\"}"},
        {"x=%zz%4", R"({"x": "%zz%4"})"},
    };
    for (const auto& [query, esperado] : casos) EXPECT_EQ(valores::escribir(server::_consulta(query)), esperado) << query;

    EXPECT_EQ(server::_partir("/api/valores?campo=poblacion#frag"), std::make_pair(std::string("/api/valores"),
                                                                                 std::string("campo=poblacion")));
    // The fragment is cut before the query is looked for, so a "?" after the "#" belongs to the
    // fragment and the query is empty.
    EXPECT_EQ(server::_partir("/a#b?c"), std::make_pair(std::string("/a"), std::string()));
    // With false a plus sign stays a plus sign, as a path needs; in a query it means a blank.
    // Decoding does not resolve the dots or turn the backslash into a slash.
    EXPECT_EQ(server::_descodificar("/a+b%2e%2E%5c", false), "/a+b..\\");
}

TEST(Peticiones, CuerpoDeLaPeticion) {
    // No body at all counts as an empty record, but a body of one blank is among the refused ones
    // below.
    EXPECT_EQ(server::_json(""), Json::object());
    EXPECT_EQ(valores::escribir(server::_json(R"({"a": [1, "é"], "b": null})")), "{\"a\": [1, \"\xC3\xA9\"], \"b\": null}");
    // The body record is what the program's JSON reader gives, members in
    // their order, a repeated name in its first place with its last value.
    for (const char* cuerpo : {R"({"b": 1, "a": 2, "b": 3})", R"({"ids": [1, -2, 18446744073709551615, 2.5e3], "valor": "si"})",
                               R"({"x": {"y": [{"z": null}, [], {}], "v": true}, "w": false})", " {\"e\": \"\\u00e9\\n\"} "}) {
        EXPECT_EQ(valores::escribir(server::_json(cuerpo)), valores::escribir(valores::leer(cuerpo))) << cuerpo;
    }
    EXPECT_EQ(valores::escribir(server::_json(R"({"b": 1, "a": 2, "b": 3})")), R"({"b": 3, "a": 2})");
    // A hundred lists inside the record are accepted. The refused table holds the same shape with
    // 100000, which must end in an ordinary 400 and not exhaust the stack.
    const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(server::_json("{\"a\": " + deep_ok + "}"));

    // Some of these are good JSON but not a record, such as a list or a number. The others are cut
    // short, hold a bad byte, start with a byte order mark, carry two values or use single quotes.
    // The caller gets the same message for each.
    const std::string malos[] = {
        "[]", "null", "5", "\"texto\"", "{\"a\": 1", "{\"a\": \"\xFF\"}", "\xEF\xBB\xBF{}", " ", "{} {}", "{'a': 1}",
        "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
    };
    for (const std::string& cuerpo : malos) {
        try {
            server::_json(cuerpo);
            ADD_FAILURE() << "aceptado: " << cuerpo.substr(0, 40);
        } catch (const server::ErrorApi& e) {
            // Another kind of exception would not be caught here and would fail the test, so the
            // type is checked along with the text and the code.
            EXPECT_EQ(std::string(e.what()), "Petición no válida.");
            EXPECT_EQ(e.codigo, 400);
        }
    }
}

TEST(Peticiones, CuerpoQueOcupariaDemasiadaMemoria) {
    // A body of empty texts or records takes far more memory than its bytes:
    // past the bound it is refused with 413, well within the size bound.
    const std::size_t n = server::LIMITE_MEMORIA_CUERPO / 64 + 1;
    for (const char* elemento : {"\"\"", "{}", "[]"}) {
        std::string cuerpo = "{\"ids\": [";
        // Each element takes two characters and a comma, and the frame around the list takes
        // eleven more, so the text grows without moving.
        cuerpo.reserve(n * 3 + 16);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) cuerpo += ',';
            cuerpo += elemento;
        }
        cuerpo += "]}";
        // Without this the test could pass for the wrong reason: a body over the size bound might
        // be refused for its length and not for its memory.
        ASSERT_LT(cuerpo.size(), server::LIMITE_CUERPO);
        try {
            server::_json(cuerpo);
            ADD_FAILURE() << "aceptado: " << elemento;
        } catch (const server::ErrorApi& e) {
            EXPECT_EQ(std::string(e.what()), "La petición es demasiado grande.");
            EXPECT_EQ(e.codigo, 413);
        }
    }
    // A list of ids as long as the size bound allows is read whole.
    std::string ids = "{\"ids\": [1";
    while (ids.size() + 4 <= server::LIMITE_CUERPO) ids += ",1";
    ids += "]}";
    // The text starts with 10 characters and one id, each ",1" adds two, and the loop leaves room
    // for the closing two. With a bound of 20 it would hold five ids: 10 + 4 * 2 + 2 = 20, and (20
    // - 10) / 2 = 5.
    EXPECT_EQ(server::_json(ids)["ids"].size(), (server::LIMITE_CUERPO - 10) / 2);
}

TEST(Peticiones, ErroresConvertidosEnRespuestas) {
    static_assert(std::is_base_of_v<ErrorOrvela, server::ErrorApi> && !std::is_base_of_v<ErrorValor, server::ErrorApi>);
    static_assert(std::is_base_of_v<ErrorOrvela, lector::ErrorLectura> &&
                  !std::is_base_of_v<ErrorValor, lector::ErrorLectura>);
    // The reply follows the kind: the reader's errors and the invalid values
    // are errors meant for the user, which the request layer answers without
    // knowing their modules.
    static_assert(std::is_base_of_v<ErrorUsuario, lector::ErrorLectura> && std::is_base_of_v<ErrorUsuario, ErrorValor>);
    EXPECT_EQ(std::string(lector::ErrorLectura("El fichero está vacío.").what()), "El fichero está vacío.");

    struct Caso {
        std::function<Json()> f;
        int codigo;
        std::string cuerpo;
        std::string en_traza;  // empty: nothing may be written
    };
    // Three outcomes are told apart. Errors with a text for the user keep it, with 400 unless they
    // carry a code. A missing member or a wrong type, thrown by the program or by the JSON
    // library, gives the one "Petición incompleta.". Anything else is a 500 that shows its text
    // and leaves a trace.
    const Caso casos[] = {
        {[] { return Json{{"ok", true}}; }, 200, R"({"ok": true})", ""},
        {[] { return Json(nullptr); }, 200, "null", ""},
        {[] { return Json{{"nombre", "Íñigo"}}; }, 200, "{\"nombre\": \"\xC3\x8D\xC3\xB1igo\"}", ""},
        {[]() -> Json { throw server::ErrorApi("Ese cliente ya no existe.", 404); }, 404,
         cuerpo_error("Ese cliente ya no existe."), ""},
        {[]() -> Json { throw server::ErrorApi("Tema no válido."); }, 400, cuerpo_error("Tema no válido."), ""},
        {[]() -> Json { throw ErrorValor("Valor de consentimiento no válido."); }, 400,
         cuerpo_error("Valor de consentimiento no válido."), ""},
        {[]() -> Json { throw lector::ErrorLectura("El fichero está vacío."); }, 400,
         cuerpo_error("El fichero está vacío."), ""},
        {[]() -> Json { throw ErrorUsuario("La copia está dañada y no se puede restaurar."); }, 400,
         cuerpo_error("La copia está dañada y no se puede restaurar."), ""},
        {[]() -> Json { throw ErrorFalta("Falta id."); }, 400, cuerpo_error("Petición incompleta."), ""},
        {[]() -> Json { throw ErrorTipo("No es un número."); }, 400, cuerpo_error("Petición incompleta."), ""},
        {[]() -> Json { return Json::object().at("id"); }, 400, cuerpo_error("Petición incompleta."), ""},
        {[]() -> Json { return Json("x").get<int>(); }, 400, cuerpo_error("Petición incompleta."), ""},
        {[]() -> Json { return valores::a_entero(Json::array()); }, 400, cuerpo_error("Petición incompleta."), ""},
        {[]() -> Json { return valores::a_entero("doce"); }, 400, cuerpo_error("No es un número entero: doce."), ""},
        {[]() -> Json { throw db::ErrorBD("database is locked", db::FalloBD::Ocupada); }, 500,
         cuerpo_error("Error inesperado: database is locked"), "database is locked"},
        {[]() -> Json { throw std::runtime_error("fallo raro"); }, 500, cuerpo_error("Error inesperado: fallo raro"),
         "fallo raro"},
    };
    for (const Caso& c : casos) {
        // Only one capture of stderr can be active at a time, so it is ended right after the call,
        // before any check and before the next case.
        testing::internal::CaptureStderr();
        const Respuesta r = server::_responder(c.f);
        const std::string traza = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.codigo, c.codigo) << c.cuerpo;
        EXPECT_EQ(r.cuerpo, c.cuerpo);
        EXPECT_EQ(r.tipo, "application/json; charset=utf-8");
        // Even a 500 keeps the connection open: the mapping never asks to close it in these cases.
        EXPECT_FALSE(r.cerrar);
        if (!c.en_traza.empty()) {
            EXPECT_NE(traza.find("Traceback"), std::string::npos) << traza;
            EXPECT_NE(traza.find(c.en_traza), std::string::npos) << traza;
        } else {
            EXPECT_EQ(traza, "");
        }
    }
}

TEST(Respuestas, CabecerasEnSuOrdenYLongitudEnBytes) {
    Respuesta r = server::_enviar(200, Json{{"texto", "Mérida"}});
    // The length counts bytes, not characters: the body has 19 characters, and the accented one
    // takes two bytes, which makes 20.
    EXPECT_EQ(server::_bytes(r, "Tue, 01 Dec 2026 10:00:00 GMT"),
              "HTTP/1.1 200 OK\r\n"
              "Server: Orvela\r\n"
              "Date: Tue, 01 Dec 2026 10:00:00 GMT\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 20\r\n"
              "Cache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "\r\n"
              "{\"texto\": \"M\xC3\xA9rida\"}");
    r = server::_enviar(404, "No encontrado", "text/plain; charset=utf-8");
    r.cerrar = true;
    // The close flag adds one header, placed last, and the default reply above has none. The date
    // is passed in, so the whole text can be compared.
    EXPECT_EQ(server::_bytes(r, "D"),
              "HTTP/1.1 404 Not Found\r\nServer: Orvela\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 13\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
              "Connection: close\r\n\r\nNo encontrado");
    const std::string fecha = server::_fecha_http();
    // The form is fixed in width: "Tue, 01 Dec 2026 10:00:00 GMT" has 29 characters, with the day
    // padded to two digits.
    EXPECT_EQ(fecha.size(), 29u) << fecha;
    EXPECT_TRUE(fecha.ends_with(" GMT")) << fecha;
}

class Despacho : public BaseLimpia {};

TEST_F(Despacho, GetDelApi) {
    struct Caso {
        Peticion p;
        int codigo;
        std::string cuerpo;
    };
    // The host is judged before the route, so even a static path gets the JSON 403. Paths match
    // exactly, in case and in the final slash, and a POST route is unknown here. An id made of
    // digits is a customer that does not exist, even at 9223372036854775808, one past the largest
    // signed 64-bit integer; other text is an unknown route.
    const Caso casos[] = {
        {get("/api/estado", "ejemplo.com"), 403, cuerpo_error("Prohibido")},
        {get("/index.html", std::nullopt), 403, cuerpo_error("Prohibido")},
        {get("/api/estado/"), 404, cuerpo_error("No encontrado")},
        {get("/api/Estado"), 404, cuerpo_error("No encontrado")},
        {get("/api/"), 404, cuerpo_error("No encontrado")},
        {get("/api/apagar"), 404, cuerpo_error("No encontrado")},
        {get("/api/clientes/listar"), 404, cuerpo_error("No encontrado")},
        {get("/api/clientes/42/"), 404, cuerpo_error("No encontrado")},
        {get("/api/clientes/x"), 404, cuerpo_error("No encontrado")},
        {get("/api/clientes/"), 404, cuerpo_error("No encontrado")},
        {get("/api/clientes/42"), 404, cuerpo_error("Ese cliente ya no existe.")},
        {get("/api/clientes/99999999999999999999999"), 404, cuerpo_error("Ese cliente ya no existe.")},
        {get("/api/clientes/9223372036854775808"), 404, cuerpo_error("Ese cliente ya no existe.")},
        {get("/api/valores?campo=libre:color"), 400, cuerpo_error("Campo desconocido.")},
    };
    for (const Caso& c : casos) {
        const Respuesta r = server::do_GET(c.p);
        EXPECT_EQ(r.codigo, c.codigo) << c.p.destino;
        EXPECT_EQ(r.cuerpo, c.cuerpo) << c.p.destino;
        EXPECT_EQ(r.tipo, "application/json; charset=utf-8");
    }
    // "/api" itself is a static path.
    const Respuesta r = server::do_GET(get("/api"));
    // Lacking the slash after "api", the path falls to the static side, whose 404 is plain text
    // and not a JSON record.
    EXPECT_EQ(r.codigo, 404);
    EXPECT_EQ(r.cuerpo, "No encontrado");
    EXPECT_EQ(r.tipo, "text/plain; charset=utf-8");
}

TEST_F(Despacho, ClientePorIdConCerosDelante) {
    apoyo::cliente({{"id", 42}, {"nombre", "Ana"}, {"alta", db::ahora()}, {"modificado", db::ahora()}});
    // The id is read as a number, so 0042 and 42 name the same customer.
    for (const char* destino : {"/api/clientes/42", "/api/clientes/0042"}) {
        const Respuesta r = server::do_GET(get(destino));
        ASSERT_EQ(r.codigo, 200) << r.cuerpo;
        const Json c = valores::leer(r.cuerpo);
        EXPECT_EQ(c["id"], 42);
        EXPECT_EQ(c["nombre"], "Ana");
    }
}

TEST_F(Despacho, PostComprobadoAntesDeLeerElCuerpo) {
    struct Caso {
        Peticion p;
        int codigo;
        std::string cuerpo;
    };
    // The product header is checked before the route, and one of blanks counts as absent. A GET
    // route such as estado is unknown to POST.
    const Caso casos[] = {
        {{"/api/filtros/contar", "127.0.0.1", std::nullopt}, 403, cuerpo_error("Prohibido")},
        {{"/api/filtros/contar", "127.0.0.1", " \t "}, 403, cuerpo_error("Prohibido")},
        {{"/api/filtros/contar", "[::1]", "1"}, 403, cuerpo_error("Prohibido")},
        {{"/api/desconocida", "127.0.0.1", "1"}, 404, cuerpo_error("No encontrado")},
        {{"/otra", "127.0.0.1", "1"}, 404, cuerpo_error("No encontrado")},
        {{"/api/", "127.0.0.1", "1"}, 404, cuerpo_error("No encontrado")},
        {{"/api/estado", "127.0.0.1", "1"}, 404, cuerpo_error("No encontrado")},
        {{"/api/Filtros/contar", "127.0.0.1", "1"}, 404, cuerpo_error("No encontrado")},
    };
    for (const Caso& c : casos) {
        const Respuesta r = server::do_POST(c.p, sin_cuerpo);
        EXPECT_EQ(r.codigo, c.codigo) << c.p.destino;
        EXPECT_EQ(r.cuerpo, c.cuerpo);
        // The body is still unread on the connection, where it would be taken for the start of the
        // next request, so the connection has to close.
        EXPECT_TRUE(r.cerrar) << c.p.destino;
    }
    // Any non-empty value of the product header passes; the query is ignored.
    int leidas = 0;
    const Respuesta r = server::do_POST({"/api/filtros/contar?x=1", "localhost:9", "0"}, [&] {
        ++leidas;
        return std::string();
    });
    // The reader runs exactly once. The empty text it gives counts as an empty record, and with no
    // customers in the database the total is 0.
    EXPECT_EQ(leidas, 1);
    EXPECT_EQ(r.codigo, 200);
    EXPECT_EQ(r.cuerpo, R"({"total": 0})");
    EXPECT_FALSE(r.cerrar);
}

TEST_F(Despacho, CuerpoNoValidoEnUnaRutaConocida) {
    // The route exists and the headers pass, so here the body is read and its own error comes out,
    // as a 400 and not as a failure of the route.
    for (const char* cuerpo : {"[1]", "null", "7", "\"x\"", "{\"filtro\": ", "\xEF\xBB\xBF{}"}) {
        const Respuesta r = server::do_POST({"/api/filtros/contar", "127.0.0.1", "1"}, [&] { return std::string(cuerpo); });
        EXPECT_EQ(r.codigo, 400) << cuerpo;
        EXPECT_EQ(r.cuerpo, cuerpo_error("Petición no válida."));
    }
}
