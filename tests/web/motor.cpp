// The engine as a program, serving: requests and replies over a raw socket,
// so that the exact bytes can be checked, and connections beyond what the
// process can hold.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/motor.hpp"
#include "common/ficheros.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;
using namespace apoyo;

namespace {

class MotorEnMarcha : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // motor_ without checking it. The path is checked first so that a missing setting is
        // reported by name and not as a failed start.
        ASSERT_FALSE(binario().empty()) << "falta ORVELA_BINARIO";
        motor_ = std::make_unique<Motor>();
        ASSERT_TRUE(motor_->arrancado()) << motor_->salida();
    }
    // Each call opens a new connection to the same engine.
    Cliente cliente() { return Cliente(motor_->puerto); }
    std::unique_ptr<Motor> motor_;
};

// The list is compared whole with the names of a reply, so an extra, missing or reordered header
// fails. Replies that end the connection add Connection at the end.
const std::vector<std::string> CABECERAS = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                            "X-Content-Type-Options"};

}  // namespace

TEST_F(MotorEnMarcha, LineaDeInicioYRespuestaExacta) {
    EXPECT_EQ(motor_->salida(), "Orvela " + version_instalada() + " escuchando en http://127.0.0.1:" +
                                    std::to_string(motor_->puerto) + "  datos: " + motor_->datos + FIN);
    Cliente c = cliente();
    c.enviar("GET /api/estado HTTP/1.1\r\nHost: localhost:" + std::to_string(motor_->puerto) + "\r\n\r\n");
    const Leida r = c.leer();
    ASSERT_TRUE(r.completa);
    const std::string cuerpo = "{\"app\": \"orvela-motor\", \"version\": \"" + version_instalada() +
                               "\", \"puerto\": " + std::to_string(motor_->puerto) + "}";
    const std::string fecha = r.cabecera("Date").value_or("");
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    const std::string forma = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    // In the pattern, 0 is a digit, A a capital and a a small letter.
    bool ajusta = fecha.size() == forma.size();
    for (std::size_t i = 0; ajusta && i < forma.size(); ++i) {
        const auto letra = static_cast<unsigned char>(fecha[i]);
        switch (forma[i]) {
            case '0': ajusta = std::isdigit(letra) != 0; break;
            case 'A': ajusta = std::isupper(letra) != 0; break;
            case 'a': ajusta = std::islower(letra) != 0; break;
            default: ajusta = fecha[i] == forma[i];
        }
    }
    EXPECT_TRUE(ajusta) << fecha;
    EXPECT_EQ(r.crudo, "HTTP/1.1 200 OK\r\nServer: Orvela\r\nDate: " + fecha +
                           "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                           std::to_string(cuerpo.size()) +
                           "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" + cuerpo);
}

TEST_F(MotorEnMarcha, ConexionPersistente) {
    Cliente c = cliente();
    // Two requests in one write: both answered, in order, on the same connection.
    c.enviar(peticion("GET", "/api/ajustes", "", "Host: 127.0.0.1\r\n") + peticion("POST", "/api/filtros/contar", "{}"));
    const Leida a = c.leer();
    const Leida b = c.leer();
    EXPECT_EQ(a.cuerpo, R"({"tema": "claro"})");
    EXPECT_EQ(b.cuerpo, R"({"total": 0})");
    EXPECT_EQ(a.nombres(), CABECERAS);
    EXPECT_EQ(b.nombres(), CABECERAS);
    // A failed request does not end the connection either.
    c.enviar(peticion("POST", "/api/filtros/contar", "[]"));
    // A list is valid JSON but not the object the route takes. Its body has been read whole, so
    // the next request starts at a known place and the connection can go on.
    EXPECT_EQ(c.leer().cuerpo, error_json("Petición no válida."));
    c.enviar(peticion("GET", "/api/valores", "", "Host: 127.0.0.1\r\n"));
    EXPECT_EQ(c.leer().cuerpo, error_json("Campo desconocido."));
    // The client asks for the end.
    c.enviar("GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.leer().completa);
    EXPECT_TRUE(c.cierra_sin_mas());

    // HTTP/1.0 closes after the reply unless the client asks otherwise, although the status line
    // still says 1.1.
    Cliente viejo = cliente();
    viejo.enviar("GET /api/estado HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(viejo.leer().linea, "HTTP/1.1 200 OK");
    EXPECT_TRUE(viejo.cierra_sin_mas());
}

TEST_F(MotorEnMarcha, PostRechazadoSinLeerElCuerpo) {
    // The unread body holds a whole request, which must never be answered.
    const std::string escondida = "GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Caso {
        std::string cabeceras;
        std::string ruta;
        std::string linea;
        std::string cuerpo;
    };
    // The first four fail on their headers: no X-Orvela, one holding only blanks, a foreign Host
    // and no Host at all. The last two pass those checks and fail on the path.
    const Caso casos[] = {
        {"Host: 127.0.0.1\r\n", "/api/filtros/contar", "HTTP/1.1 403 Forbidden", error_json("Prohibido")},
        {"Host: 127.0.0.1\r\nX-Orvela:   \r\n", "/api/filtros/contar", "HTTP/1.1 403 Forbidden", error_json("Prohibido")},
        {"Host: ejemplo.com\r\nX-Orvela: 1\r\n", "/api/filtros/contar", "HTTP/1.1 403 Forbidden",
         error_json("Prohibido")},
        {"X-Orvela: 1\r\n", "/api/filtros/contar", "HTTP/1.1 403 Forbidden", error_json("Prohibido")},
        {"Host: 127.0.0.1\r\nX-Orvela: 1\r\n", "/api/desconocida", "HTTP/1.1 404 Not Found", error_json("No encontrado")},
        {"Host: 127.0.0.1\r\nX-Orvela: 1\r\n", "/otra", "HTTP/1.1 404 Not Found", error_json("No encontrado")},
    };
    for (const Caso& caso : casos) {
        Cliente c = cliente();
        c.enviar(peticion("POST", caso.ruta, escondida, caso.cabeceras));
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, caso.linea) << caso.cabeceras;
        EXPECT_EQ(r.cuerpo, caso.cuerpo);
        // The connection has to end because the body is still in the stream. If it stayed open,
        // the hidden request would be taken for the next one and bring a second reply.
        EXPECT_EQ(r.cabecera("Connection"), "close");
        std::vector<std::string> esperadas = CABECERAS;
        esperadas.push_back("Connection");
        EXPECT_EQ(r.nombres(), esperadas);
        EXPECT_TRUE(c.cierra_sin_mas()) << caso.cabeceras;
    }
    // The product header in other letter case, with the value 0.
    Cliente c = cliente();
    // What counts is that the header is there and not blank, so 0 serves as well as 1. Host is
    // compared without regard to case too.
    c.enviar(peticion("POST", "/api/filtros/describir", "{}", "Host: LOCALHOST\r\nx-orvela: 0\r\n"));
    const Leida r = c.leer();
    EXPECT_EQ(r.cuerpo, R"({"texto": "Todos los clientes"})");
    // Here the body was read, so nothing forces the connection to end.
    EXPECT_FALSE(r.cabecera("Connection"));
}

TEST_F(MotorEnMarcha, CuerpoDeFinDesconocidoYHostRepetido) {
    // The body holds a whole request, which must never be answered.
    const std::string escondida = "POST /api/apagar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 0\r\n\r\n";
    const std::string codificacion = error_json("La codificación de la petición (Transfer-Encoding) no es válida.");
    struct Caso {
        std::string cabeceras;
        std::string cuerpo;  // empty: the HTTP facility's own reply
    };
    const Caso casos[] = {
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nTransfer-Encoding: gzip\r\n", codificacion},
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nTransfer-Encoding: chunked, gzip\r\n",
         codificacion},
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nTransfer-Encoding: gzip\r\n"
         "Content-Length: " + std::to_string(escondida.size()) + "\r\n",
         codificacion},
        {"POST /api/nada HTTP/1.1\r\nHost: ejemplo.com\r\nTransfer-Encoding: identity\r\n", codificacion},
        {"GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n", codificacion},
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: gzip\r\n",
         ""},
        {"GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: ejemplo.com\r\n",
         error_json("La petición tiene más de una cabecera Host.")},
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n",
         error_json("La petición tiene más de una cabecera Host.")},
    };
    for (const Caso& caso : casos) {
        Cliente c = cliente();
        c.enviar(caso.cabeceras + "\r\n" + escondida);
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 400 Bad Request") << caso.cabeceras;
        if (!caso.cuerpo.empty()) {
            EXPECT_EQ(r.cuerpo, caso.cuerpo) << caso.cabeceras;
            EXPECT_EQ(r.cabecera("Connection"), "close");
        }
        EXPECT_TRUE(c.cierra_sin_mas()) << caso.cabeceras;
    }
    // The hidden request never ran: the engine still serves.
    Cliente c = cliente();
    c.enviar(peticion("GET", "/api/estado"));
    EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
    // Chunked as the last coding, in any letter case, is read as before.
    c.enviar("POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
             "2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(c.leer().cuerpo, R"({"total": 0})");
}

TEST_F(MotorEnMarcha, LongitudesYTamanosRechazados) {
    struct Caso {
        std::string peticion;
        std::string linea;
    };
    const std::string enorme(70 * 1024, 'a');
    const Caso casos[] = {
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: abc\r\n\r\n{}",
         "HTTP/1.1 400 Bad Request"},
        // Refused before the Host check.
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: ejemplo.com\r\nContent-Length: -5\r\n\r\n{}",
         "HTTP/1.1 400 Bad Request"},
        {"GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 67108865\r\n\r\n{}",
         "HTTP/1.1 413 Content Too Large"},
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 16777217\r\n\r\n{}",
         "HTTP/1.1 413 Content Too Large"},
        {"GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n",
         "HTTP/1.1 413 Content Too Large"},
        // The Host and product-header checks come before the body and its size.
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: ejemplo.com\r\nX-Orvela: 1\r\nContent-Length: 16777217\r\n\r\n{}",
         "HTTP/1.1 403 Forbidden"},
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108865\r\n\r\n{}",
         "HTTP/1.1 403 Forbidden"},
        {"GET /api/estado HTTP/1.1\r\nHost: ejemplo.com\r\nContent-Length: 16777217\r\n\r\n",
         "HTTP/1.1 403 Forbidden"},
        {"GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relleno: " + enorme + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Caso& caso : casos) {
        Cliente c = cliente();
        c.enviar(caso.peticion);
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, caso.linea) << caso.peticion.substr(0, 60);
        EXPECT_EQ(r.cabecera("Content-Type"), "application/json; charset=utf-8");
        EXPECT_TRUE(r.cuerpo.starts_with("{\"error\": \"")) << r.cuerpo;
        EXPECT_EQ(r.cabecera("Connection"), "close");
        EXPECT_TRUE(c.cierra_sin_mas());
    }
    {
        // A body of 16 MiB is within the bound: it is read, and this one
        // never arrives whole.
        Cliente c = cliente();
        c.enviar("POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 16777216\r\n\r\n{}");
        c.cerrar_escritura();
        EXPECT_EQ(c.leer().cuerpo, error_json("Petición no válida."));
    }
    // Exactly at the header bound's safe side, a request still works.
    Cliente c = cliente();
    c.enviar("GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relleno: " + std::string(60 * 1024, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
}

TEST_F(MotorEnMarcha, CuerpoTroceadoContinuacionYCuerpoIncompleto) {
    {
        Cliente c = cliente();
        // The chunks of 3, 6 and 7 bytes join into the 16 bytes of {"filtro": null}. They are cut
        // inside the key, so the body can only be parsed once it is joined.
        c.enviar(
            "POST /api/filtros/describir HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\n{\"f\r\n6\r\niltro\"\r\n7\r\n: null}\r\n0\r\n\r\n");
        EXPECT_EQ(c.leer().cuerpo, R"({"texto": "Todos los clientes"})");
        // A second request on the same connection shows that the last chunk and its closing blank
        // line were consumed as well.
        c.enviar(peticion("GET", "/api/ajustes"));
        EXPECT_EQ(c.leer().cuerpo, R"({"tema": "claro"})");
    }
    {
        // 100 Continue only once the body is about to be read.
        Cliente c = cliente();
        c.enviar("POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nExpect: 100-continue\r\n"
                 "Content-Length: 2\r\n\r\n");
        // The body is held back until the interim reply has come, as a client that sends Expect
        // would do.
        EXPECT_EQ(c.hasta("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        c.enviar("{}");
        EXPECT_EQ(c.leer().cuerpo, R"({"total": 0})");

        Cliente d = cliente();
        d.enviar("POST /api/nada HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nExpect: 100-continue\r\n"
                 "Content-Length: 2\r\n\r\n");
        // The first line to arrive is the final 404, not 100 Continue, so the client is never
        // invited to send a body that would be thrown away.
        EXPECT_EQ(d.leer().linea, "HTTP/1.1 404 Not Found");
    }
    {
        // The client gives up half-way: the part that came is not taken.
        Cliente c = cliente();
        // Ten bytes are announced and two are sent. Those two are a valid body by themselves, so a
        // reply of 200 would mean that a cut body had been accepted.
        c.enviar("POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 10\r\n\r\n{}");
        // Only the sending half is closed: the engine sees the end of the input, and the client
        // can still read the reply.
        c.cerrar_escritura();
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(r.cuerpo, error_json("Petición no válida."));
    }
}

TEST_F(MotorEnMarcha, OtrosMetodosYPeticionesIlegibles) {
    for (const char* metodo : {"PUT", "DELETE", "OPTIONS", "PATCH"}) {
        Cliente c = cliente();
        // Host and X-Orvela are both valid here, so the refusal can only come from the method.
        c.enviar(std::string(metodo) + " /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\n\r\n");
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 501 Not Implemented") << metodo;
        // Unlike the replies to GET and POST, these carry no Cache-Control.
        EXPECT_FALSE(r.cabecera("Cache-Control")) << metodo;
        EXPECT_TRUE(c.cierra_sin_mas()) << metodo;
    }
    {
        // The reply to HEAD has no body.
        Cliente c = cliente();
        c.enviar("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The raw bytes are collected for a while instead of parsing a reply, since headers that
        // announce a length would have a reader wait for a body. Ending in the blank line shows
        // that nothing follows the headers.
        const std::string todo = c.llega(1000);
        EXPECT_TRUE(todo.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << todo;
        EXPECT_TRUE(todo.ends_with("\r\n\r\n")) << todo;
        EXPECT_TRUE(c.cierra_sin_mas());
    }
    // The first text has no valid request line; the second has one, but a header line without a
    // colon.
    for (const char* basura : {"ESTO NO ES HTTP\r\n\r\n", "GET /api/estado HTTP/1.1\r\nSin dos puntos\r\n\r\n"}) {
        Cliente c = cliente();
        c.enviar(basura);
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 400 Bad Request") << basura;
        EXPECT_FALSE(r.cabecera("Cache-Control"));
        EXPECT_TRUE(c.cierra_sin_mas());
    }
}

TEST_F(MotorEnMarcha, FicherosDeLaInterfaz) {
    const std::string indice =
        apoyo::leer(ficheros::texto_camino(ficheros::camino(binario()).parent_path() / "static" / "index.html"));
    ASSERT_FALSE(indice.empty());
    Cliente c = cliente();
    for (const char* ruta : {"/", "/index.html?v=3", "/%69ndex.html"}) {
        c.enviar(peticion("GET", ruta));
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 200 OK") << ruta;
        EXPECT_EQ(r.cuerpo, indice);
        EXPECT_EQ(r.cabecera("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.nombres(), CABECERAS);
    }
    for (const char* ruta : {"/no-existe.js", "/../VERSION", "/%2e%2e/VERSION", "/..%5cVERSION", "/api"}) {
        c.enviar(peticion("GET", ruta));
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 404 Not Found") << ruta;
        EXPECT_EQ(r.cuerpo, "No encontrado");
        EXPECT_EQ(r.cabecera("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.cabecera("Cache-Control"), "no-store");
        EXPECT_EQ(r.cabecera("X-Content-Type-Options"), "nosniff");
    }
    c.enviar(peticion("GET", "/index.html", "", "Host: otro\r\n"));
    EXPECT_EQ(c.leer().cuerpo, error_json("Prohibido"));
    // A GET with a body is answered, and its unread body ends the connection.
    c.enviar(peticion("GET", "/", "GET / HTTP/1.1\r\n\r\n"));
    const Leida r = c.leer();
    EXPECT_EQ(r.cuerpo, indice);
    EXPECT_EQ(r.cabecera("Connection"), "close");
    EXPECT_TRUE(c.cierra_sin_mas());
}

TEST(Motor, FalloInesperadoConSuTrazaEnElRegistro) {
    // Output redirected to the log: a pipe, and no launcher.
    Motor m({{"ORVELA_LANZADOR", std::nullopt}});
    ASSERT_TRUE(m.arrancado([&] { return m.registro(); })) << m.salida();
    EXPECT_EQ(m.salida(), "");
    {
        db::Conexion c(m.datos + apoyo::SEP + "orvela.db", db::Apertura::Escritura);
        c.ejecutar("DROP TABLE importaciones");
    }
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/inicio"));
    const Leida r = c.leer();
    EXPECT_EQ(r.linea, "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(r.cuerpo.starts_with("{\"error\": \"Error inesperado: ")) << r.cuerpo;
    EXPECT_NE(r.cuerpo.find("importaciones"), std::string::npos) << r.cuerpo;
    EXPECT_TRUE(esperar([&] { return m.registro().find("Traceback") != std::string::npos; })) << m.registro();
    EXPECT_NE(m.registro().find("importaciones"), std::string::npos);
    // The connection survives the failure.
    c.enviar(peticion("GET", "/api/estado"));
    EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
}

namespace {

// A connection to 127.0.0.1:puerto whose receive buffer is `recibir` bytes,
// so that a large reply cannot go out whole while nobody reads it.
Zocalo conectar_con_buffer(int puerto, int recibir) {
    const Zocalo s = nuevo_socket();
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&recibir), sizeof recibir);
    const sockaddr_in dir = direccion(puerto);
    EXPECT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&dir), sizeof dir), 0) << error_de_red();
    return s;
}

}  // namespace

TEST(Motor, UnaConexionCortadaNoDejaTrazaEnElRegistro) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    {
        // A listing of about 10 MB, far more than the sockets hold.
        db::Conexion c(apoyo::unir(m.datos, "orvela.db"), db::Apertura::Escritura);
        c.ejecutar(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
            "INSERT INTO clientes(nombre, alta, modificado) SELECT printf('%010000d', i), ?, ? FROM n",
            {ANTES, ANTES});
    }
    const std::string listar = peticion("POST", "/api/clientes/listar", R"({"cuantos": 1000})");
    const std::string a_medias =
        "POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 100\r\n\r\n{";
    // Cut while the engine writes a reply, and while it reads a body.
    for (const std::string& enviada : {listar, a_medias}) {
        const Zocalo s = conectar_con_buffer(m.puerto, 4096);
        ASSERT_TRUE(enviar_todo(s, enviada)) << error_de_red();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cortar(s);
    }
    // The engine goes on serving, and has written nothing about either.
    Cliente c(m.puerto);
    c.enviar(peticion("POST", "/api/filtros/contar", "{}"));
    EXPECT_EQ(c.leer().cuerpo, R"({"total": 1000})");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string salida = m.salida();
    EXPECT_EQ(salida.find('\n'), salida.size() - 1) << salida;
}

TEST(Motor, CientosDeConexionesNuevasConAccionesMasivas) {
    // Every request on a connection of its own, from several clients at
    // once: each is served by a thread that starts, opens its database
    // connection, folds text and ends. Saves, searches and bulk actions
    // over the whole selection all answer, and nothing reaches the log.
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    constexpr int CLIENTES = 4;
    constexpr int VUELTAS = 50;
    std::atomic<int> bien{0};
    std::atomic<int> ultimo_fallo{0};
    std::vector<std::thread> clientes;
    for (int h = 0; h < CLIENTES; ++h) {
        clientes.emplace_back([&, h] {
            for (int i = 0; i < VUELTAS; ++i) {
                const std::string quien = std::to_string(h) + "-" + std::to_string(i);
                const std::pair<std::string, Json> pasos[] = {
                    {"clientes/guardar", Json{{"nombre", "Begoña " + quien}}},
                    {"clientes/listar", Json{{"busqueda", "BEGONA " + quien}}},
                    {"clientes/etiquetar", Json{{"todos", true}, {"nombre", "Ronda " + std::to_string(i)}}},
                };
                for (const auto& [ruta, cuerpo] : pasos) {
                    Cliente c(m.puerto);
                    const int codigo = post(c, ruta, cuerpo).first;
                    if (codigo == 200) ++bien;
                    else ultimo_fallo = codigo;
                }
            }
        });
    }
    for (std::thread& t : clientes) t.join();
    EXPECT_EQ(bien, CLIENTES * VUELTAS * 3) << "último fallo: " << ultimo_fallo;
    Cliente c(m.puerto);
    EXPECT_EQ(post(c, "clientes/contar_seleccion", Json{{"todos", true}}).second, Json({{"n", CLIENTES * VUELTAS}}));
    EXPECT_EQ(post(c, "clientes/listar", Json{{"busqueda", "begona 3-49"}}).second["total"], 1);
    const std::string salida = m.salida();
    EXPECT_EQ(salida.find('\n'), salida.size() - 1) << salida;
}

TEST(Motor, ConexionesInactivasNoDejanFueraALasDemas) {
#ifdef _WIN32
    // No limit of open files to start under: many idle connections, each on
    // a thread of its own, and one more that is served.
    const auto m = std::make_unique<Motor>();
#else
    // Started with a soft limit of 64 open files under a higher hard one,
    // the engine takes far more idle connections than 64.
    rlimit limite{};
    ::getrlimit(RLIMIT_NOFILE, &limite);
    if (limite.rlim_max != RLIM_INFINITY && limite.rlim_max < 1024) GTEST_SKIP() << "límite duro de ficheros bajo";
    const auto m = motor_con_limite_blando(64);
#endif
    ASSERT_TRUE(m->arrancado()) << m->salida();
    std::vector<std::unique_ptr<Cliente>> inactivas;
    for (int i = 0; i < 200; ++i) inactivas.push_back(std::make_unique<Cliente>(m->puerto));
    Cliente c(m->puerto);
    c.enviar(peticion("POST", "/api/filtros/contar", "{}"));
    EXPECT_EQ(c.leer().cuerpo, R"({"total": 0})");
}

TEST(Motor, SinDescriptoresCierraLaConexionQueNoCabeYSigue) {
#ifdef _WIN32
    GTEST_SKIP() << "el límite de descriptores de otro proceso (prlimit) es de POSIX";
#else
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own to check memory:
    // without any left, it reports faults that are not there.
    GTEST_SKIP() << "sin descriptores libres, el entorno de los sanitizers falla por su cuenta";
#endif
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    // From now on the engine has 48 descriptors at most.
    const rlimit limite{48, 48};
    ASSERT_EQ(::prlimit(m.pid, RLIMIT_NOFILE, &limite, nullptr), 0);
    std::vector<std::unique_ptr<Cliente>> clientes;
    for (int i = 0; i < 80; ++i) {
        clientes.push_back(std::make_unique<Cliente>(m.puerto));
        clientes.back()->enviar(peticion("GET", "/api/estado"));
    }
    // Every connection is either served or closed at once; none waits.
    int servidas = 0;
    int cerradas = 0;
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ESPERA_MS);
    for (const auto& c : clientes) {
        const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
        const Leida r = c->leer(static_cast<int>(std::max<std::chrono::milliseconds::rep>(queda.count(), 1)));
        if (r.completa) {
            EXPECT_EQ(r.linea, "HTTP/1.1 200 OK");
            ++servidas;
        } else if (c->cerrado) {
            ++cerradas;
        }
    }
    EXPECT_GT(servidas, 0);
    EXPECT_GT(cerradas, 0);
    EXPECT_EQ(servidas + cerradas, 80) << "conexiones que esperan sin respuesta: " << servidas << " " << cerradas << m.salida();
    // Once the clients leave, the engine serves again, the database included.
    clientes.clear();
    EXPECT_TRUE(esperar([&] {
        Cliente c(m.puerto);
        c.enviar(peticion("POST", "/api/filtros/contar", "{}"));
        return c.leer(2000).cuerpo == R"({"total": 0})";
    })) << m.salida();
#endif
}

TEST(Motor, UnDispositivoNuncaSeAbre) {
#ifndef _WIN32
    GTEST_SKIP() << "los nombres de dispositivo son de Windows";
#else
    // A destination named as a device, in any folder: answered at once, and
    // the backups asked for after it do not wait behind it.
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    const std::string carpeta = apoyo::nueva_carpeta("dispositivos");
    Cliente c(m.puerto);
    for (const std::string& destino : {apoyo::unir(carpeta, "com1.db"), apoyo::unir(carpeta, "LPT1.db"),
                                       apoyo::unir(apoyo::unir(carpeta, "con"), "copia.db"), apoyo::unir(carpeta, "nul")}) {
        c.enviar(peticion("POST", "/api/copias/crear", valores::escribir(Json{{"destino", destino}})));
        const Leida r = c.leer(5000);
        ASSERT_TRUE(r.completa) << destino;
        EXPECT_EQ(r.linea, "HTTP/1.1 400 Bad Request") << destino;
    }
    EXPECT_EQ(post(c, "copias/crear", Json::object()).first, 200);
    EXPECT_TRUE(apoyo::ficheros(carpeta).empty());
#endif
}
