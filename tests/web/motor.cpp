// The engine as a program: started on a free port with a private data
// folder, talked to over a raw socket so that the exact bytes can be checked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/motor.hpp"
#include "common/texto.hpp"
#include "storage/db.hpp"

// Each test starts the real executable through Motor, talks to it with Cliente and judges it by
// its replies, printed text, log and exit status. The fixture MotorEnMarcha gives each of its
// tests a fresh engine with default settings, while the plain tests choose environment, output and
// data folder themselves. A test waits for arrancado before it uses the port, and for estado_final
// before it reads the last output of a stopped engine. The socket helpers find or hold ports of
// the machine, so the port tests depend on what else is running there.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using apoyo::binario;
using apoyo::Cliente;
using apoyo::ESPERA_MS;
using apoyo::esperar;
using apoyo::Leida;
using apoyo::Motor;
using apoyo::peticion;
using apoyo::Salida;
using apoyo::Variables;
using apoyo::version_instalada;

// The message goes in unescaped, so it must hold no quotes or backslashes. The blank after the
// colon is part of the bytes the engine sends.
std::string error_json(const std::string& m) { return "{\"error\": \"" + m + "\"}"; }

// A socket bound to 127.0.0.1:puerto without options; -1 when the port is taken.
int ocupar(int puerto) {
    // Close-on-exec keeps engines started later from inheriting the socket. An inherited copy
    // would keep the port taken after the test has closed its own.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dir{};
    dir.sin_family = AF_INET;
    dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
    dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is bound but never listens; the binding alone is enough to make the port count as
    // taken.
    if (::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
        ::close(s);
        return -1;
    }
    // The caller owns the descriptor and holds the port until it closes it.
    return s;
}

// Binding to port 0 makes the system pick a free port, and getsockname tells which. The socket is
// closed before returning, so the number is free only until some other process takes it.
int puerto_libre_del_sistema() {
    const int s = ocupar(0);
    sockaddr_in dir{};
    socklen_t largo = sizeof dir;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo);
    ::close(s);
    return ntohs(dir.sin_port);
}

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
    // The whole output is compared, so any other text printed while starting would fail here.
    EXPECT_EQ(motor_->salida(), "Orvela " + version_instalada() + " escuchando en http://127.0.0.1:" +
                                    std::to_string(motor_->puerto) + "  datos: " + motor_->datos + "\n");
    Cliente c = cliente();
    c.enviar("GET /api/estado HTTP/1.1\r\nHost: localhost:" + std::to_string(motor_->puerto) + "\r\n\r\n");
    const Leida r = c.leer();
    ASSERT_TRUE(r.completa);
    const std::string cuerpo = "{\"app\": \"orvela-motor\", \"version\": \"" + version_instalada() +
                               "\", \"puerto\": " + std::to_string(motor_->puerto) + "}";
    // The date can't be known beforehand: it is taken from the reply, checked for its form and put
    // back into the expected bytes below. A missing header gives an empty text, which fails the
    // size comparison.
    const std::string fecha = r.cabecera("Date").value_or("");
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    const std::string forma = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    // In the pattern, 0 is a digit, A a capital and a a small letter.
    bool ajusta = fecha.size() == forma.size();
    // The loop stops at the first mismatch, and texts of different length never enter it, so the
    // index stays within both.
    for (std::size_t i = 0; ajusta && i < forma.size(); ++i) {
        // The character functions are undefined for negative values, which a plain char may hold,
        // hence the cast.
        const auto c = static_cast<unsigned char>(fecha[i]);
        switch (forma[i]) {
            case '0': ajusta = std::isdigit(c) != 0; break;
            case 'A': ajusta = std::isupper(c) != 0; break;
            case 'a': ajusta = std::islower(c) != 0; break;
            // Commas, blanks, colons and the letters of GMT must match as they are.
            default: ajusta = fecha[i] == forma[i];
        }
    }
    EXPECT_TRUE(ajusta) << fecha;
    // Comparing the raw bytes also fixes the order and spelling of the headers, and Content-Length
    // as the body's size in bytes.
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

TEST_F(MotorEnMarcha, LongitudesYTamanosRechazados) {
    struct Caso {
        std::string peticion;
        std::string linea;
    };
    // With the 60 KiB request at the end of this test, this places the header bound somewhere
    // between 60 and 70 KiB.
    const std::string enorme(70 * 1024, 'a');
    // A length must be digits only, on GET as on POST, so 1x is refused. 67108865 is 64 MiB plus
    // one byte: it is refused on the declared figure alone, as only two bytes of body are sent.
    const Caso casos[] = {
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: abc\r\n\r\n{}",
         "HTTP/1.1 400 Bad Request"},
        // Refused before the Host check.
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: ejemplo.com\r\nContent-Length: -5\r\n\r\n{}",
         "HTTP/1.1 400 Bad Request"},
        {"GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 67108865\r\n\r\n{}",
         "HTTP/1.1 413 Content Too Large"},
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
        // The connection closes because, after a length or header block that was refused, there is
        // no telling where a next request would begin.
        EXPECT_TRUE(c.cierra_sin_mas());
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
    // The engine serves the static folder that lies beside its executable, so the expected text is
    // read from the same file on disk.
    const std::string indice = apoyo::leer(fs::path(binario()).parent_path().string() + "/static/index.html");
    ASSERT_FALSE(indice.empty());
    Cliente c = cliente();
    // The query plays no part in finding the file, and %69 decodes to the letter i.
    for (const char* ruta : {"/", "/index.html?v=3", "/%69ndex.html"}) {
        c.enviar(peticion("GET", ruta));
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 200 OK") << ruta;
        EXPECT_EQ(r.cuerpo, indice);
        EXPECT_EQ(r.cabecera("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.nombres(), CABECERAS);
    }
    // The paths go out exactly as written, with no client to tidy the dots first. /api without a
    // further slash is looked up as a static file, hence the plain text reply and not a JSON
    // error.
    for (const char* ruta : {"/no-existe.js", "/../VERSION", "/%2e%2e/VERSION", "/..%5cVERSION", "/api"}) {
        c.enviar(peticion("GET", ruta));
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 404 Not Found") << ruta;
        EXPECT_EQ(r.cuerpo, "No encontrado");
        EXPECT_EQ(r.cabecera("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.cabecera("Cache-Control"), "no-store");
        EXPECT_EQ(r.cabecera("X-Content-Type-Options"), "nosniff");
    }
    // The Host check covers static files too, and its refusal is JSON even for a page.
    c.enviar(peticion("GET", "/index.html", "", "Host: otro\r\n"));
    EXPECT_EQ(c.leer().cuerpo, error_json("Prohibido"));
    // A GET with a body is answered, and its unread body ends the connection.
    c.enviar(peticion("GET", "/", "GET / HTTP/1.1\r\n\r\n"));
    const Leida r = c.leer();
    EXPECT_EQ(r.cuerpo, indice);
    // As with a refused POST, the unread body would otherwise be taken for another request.
    EXPECT_EQ(r.cabecera("Connection"), "close");
    EXPECT_TRUE(c.cierra_sin_mas());
}

TEST(Motor, FalloInesperadoConSuTrazaEnElRegistro) {
    // Output redirected to the log: a pipe, and no launcher.
    Motor m({{"ORVELA_LANZADOR", std::nullopt}});
    // The function passed to arrancado tells it where to look for the start line: here the log, as
    // the pipe stays empty.
    ASSERT_TRUE(m.arrancado([&] { return m.registro(); })) << m.salida();
    EXPECT_EQ(m.salida(), "");
    {
        // The table is dropped behind the running engine's back so that a query of /api/inicio
        // fails. The inner scope closes this connection before the request goes out.
        db::Conexion c(m.datos + "/orvela.db", SQLITE_OPEN_READWRITE);
        c.ejecutar("DROP TABLE importaciones");
    }
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/inicio"));
    const Leida r = c.leer();
    EXPECT_EQ(r.linea, "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(r.cuerpo.starts_with("{\"error\": \"Error inesperado: ")) << r.cuerpo;
    EXPECT_NE(r.cuerpo.find("importaciones"), std::string::npos) << r.cuerpo;
    // The log is polled because its text may land after the reply has reached the client.
    EXPECT_TRUE(esperar([&] { return m.registro().find("Traceback") != std::string::npos; })) << m.registro();
    EXPECT_NE(m.registro().find("importaciones"), std::string::npos);
    // The connection survives the failure.
    c.enviar(peticion("GET", "/api/estado"));
    EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
}

TEST(Motor, RegistroSuTamanoYSuRotacion) {
    // This is 2 MiB. A log of exactly this size is kept, and one of 2097153 bytes is rotated at
    // the start.
    const std::size_t LIMITE = 2097152;
    struct Caso {
        const char* nombre;
        std::optional<std::string> lanzador;
        Salida salida;
        std::size_t previo;   // size of an existing registro.log; 0 = none
        bool linea_en_registro;
        bool rotado;
    };
    // With no launcher, or with the value 0, the lines go to the log. With the value 1 they go to
    // the pipe, yet an oversized log is still rotated; if the output is closed, they fall back to
    // the log.
    const Caso casos[] = {
        {"justo en el limite", std::nullopt, Salida::Tuberia, LIMITE, true, false},
        {"un byte de mas", std::nullopt, Salida::Tuberia, LIMITE + 1, true, true},
        {"lanzador 0 cuenta como ausente", "0", Salida::Tuberia, 0, true, false},
        {"lanzador con tuberia", "1", Salida::Tuberia, LIMITE + 1, false, true},
        {"lanzador sin salida", "1", Salida::Cerrada, 0, true, false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        const std::string datos = apoyo::nueva_carpeta("registro");
        const std::string viejo(caso.previo, 'x');
        // An older registro.log.1 is laid down too, so that the checks can tell whether rotation
        // replaced it or left it alone.
        if (caso.previo > 0) {
            apoyo::escribir(datos + "/registro.log", viejo);
            apoyo::escribir(datos + "/registro.log.1", "generacion anterior");
        }
        Motor m({{"ORVELA_LANZADOR", caso.lanzador}}, caso.salida, datos);
        if (caso.linea_en_registro) {
            ASSERT_TRUE(m.arrancado([&] { return m.registro(); })) << m.salida();
            if (caso.salida == Salida::Tuberia) {
                EXPECT_EQ(m.salida(), "");
            }
        } else {
            ASSERT_TRUE(m.arrancado()) << m.salida();
            // The log file exists in this case as well, but without the start line.
            EXPECT_EQ(m.registro().find("escuchando"), std::string::npos);
        }
        EXPECT_TRUE(fs::exists(datos + "/registro.log"));
        const std::string registro = m.registro();
        if (caso.rotado) {
            // The old log has taken the place of the earlier generation, whole: its size is the
            // 2097153 bytes written above.
            EXPECT_EQ(fs::file_size(datos + "/registro.log.1"), caso.previo);
            EXPECT_FALSE(registro.starts_with("x"));
        } else if (caso.previo > 0) {
            EXPECT_TRUE(registro.starts_with(viejo.substr(0, 100)));
            // Without rotation the new lines are appended: the old text still opens the file and
            // the file has grown.
            EXPECT_GT(registro.size(), caso.previo);
            EXPECT_EQ(apoyo::leer(datos + "/registro.log.1"), "generacion anterior");
        }
        // The stop line goes where the start line went.
        Cliente c(m.puerto);
        c.enviar(peticion("POST", "/api/apagar", ""));
        EXPECT_EQ(c.leer().cuerpo, R"({"ok": true})");
        // This waits for the process to end, so the stop line has been written by the time the
        // text is read.
        EXPECT_EQ(m.estado_final(), 0);
        const std::string donde = caso.linea_en_registro ? m.registro() : m.salida();
        // On failure only the last 200 characters are shown, as the log may hold 2 MiB of filler.
        EXPECT_TRUE(donde.ends_with("Orvela detenido.\n")) << donde.substr(donde.size() > 200 ? donde.size() - 200 : 0);
    }
}

TEST(Motor, DesdeUnaTerminalNoHayRegistro) {
    Motor m({{"ORVELA_LANZADOR", std::nullopt}}, Salida::Terminal);
    ASSERT_TRUE(m.arrancado()) << m.salida();
    // The same setting with a pipe does write a log, so it is the terminal that makes the
    // difference.
    EXPECT_FALSE(fs::exists(m.datos + "/registro.log"));
    ::kill(m.pid, SIGINT);
    EXPECT_EQ(m.estado_final(), 0);
    // The text is searched for and not matched at the end, since a terminal may turn the line end
    // into a carriage return and a line feed.
    EXPECT_NE(m.salida().find("Orvela detenido."), std::string::npos) << m.salida();
}

TEST(Motor, PuertoFijoNoValidoOOcupado) {
    const int libre = puerto_libre_del_sistema();
    {
        // Blanks around the number are accepted.
        Motor m({{"ORVELA_PUERTO", " " + std::to_string(libre) + " "}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        EXPECT_EQ(m.puerto, libre);
    }
    // The socket stays open through the whole loop below, so that the port is still taken when the
    // engine tries it.
    const int ocupado = ocupar(0);
    sockaddr_in dir{};
    socklen_t largo = sizeof dir;
    ::getsockname(ocupado, reinterpret_cast<sockaddr*>(&dir), &largo);
    const std::string tomado = std::to_string(ntohs(dir.sin_port));
    // A taken fixed port gets the same message as an exhausted range. The other values are no port
    // at all: not a number, above 65535 and below zero, and their message names the variable.
    const std::pair<std::string, std::string> casos[] = {
        {tomado, "No hay ningún puerto libre entre 8810 y 8820."},
        {"abc", "ORVELA_PUERTO"},
        {"70000", "ORVELA_PUERTO"},
        {"-1", "ORVELA_PUERTO"},
    };
    for (const auto& [valor, mensaje] : casos) {
        Motor m({{"ORVELA_PUERTO", valor}});
        // The engine must end by itself with status 1; only then is its output complete enough to
        // search.
        EXPECT_EQ(m.estado_final(), 1) << valor;
        EXPECT_NE(m.salida().find(mensaje), std::string::npos) << m.salida();
        EXPECT_EQ(m.salida().find("escuchando"), std::string::npos);
    }
    ::close(ocupado);
}

TEST(Motor, PuertoDelSistemaConCero) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    EXPECT_GT(m.puerto, 0);
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/estado"));
    // The closing brace is part of the search so that the whole number is compared: port 4000
    // would otherwise be found inside 40001.
    EXPECT_NE(c.leer().cuerpo.find("\"puerto\": " + std::to_string(m.puerto) + "}"), std::string::npos);
}

TEST(Motor, PuertosDelIntervalo) {
    // Every port of the range but one is held; then all eleven.
    std::vector<int> tomados;
    for (int p = 8810; p <= 8820; ++p) {
        if (p == 8815) continue;
        const int s = ocupar(p);
        // A port that another process already holds gives -1. That serves just as well, but leaves
        // no descriptor to close.
        if (s >= 0) tomados.push_back(s);
    }
    // This only probes that 8815 is free, and the socket is closed again before the engine starts.
    // If another process has the port, the test can't say anything.
    const int prueba = ocupar(8815);
    if (prueba < 0) {
        // GTEST_SKIP returns from the test at once, so the sockets have to be closed before it.
        for (int s : tomados) ::close(s);
        GTEST_SKIP() << "el puerto 8815 está ocupado en esta máquina";
    }
    ::close(prueba);
    {
        Motor m(Variables{{"ORVELA_PUERTO", ""}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        // An empty variable counts as unset: the engine searches the range and ends up on the one
        // port left.
        EXPECT_EQ(m.puerto, 8815);
    }
    // The first engine is gone at the end of its scope, so its port can be held here, which leaves
    // none of the eleven from 8810 to 8820.
    const int ultimo = ocupar(8815);
    {
        Motor m({{"ORVELA_PUERTO", std::nullopt}});
        EXPECT_EQ(m.estado_final(), 1);
        EXPECT_NE(m.salida().find("No hay ningún puerto libre entre 8810 y 8820."), std::string::npos) << m.salida();
    }
    if (ultimo >= 0) ::close(ultimo);
    for (int s : tomados) ::close(s);
}

TEST(Motor, ParadaPorPeticion) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    Cliente inactivo(m.puerto);  // an idle connection does not hold the engine
    Cliente a(m.puerto);
    Cliente b(m.puerto);
    // Both clients connected before the first request goes out, so the second one arrives while
    // the engine may already be stopping. It must still get its reply.
    a.enviar(peticion("POST", "/api/apagar", "{}"));
    b.enviar(peticion("POST", "/api/apagar", ""));
    EXPECT_EQ(a.leer().cuerpo, R"({"ok": true})");
    EXPECT_EQ(b.leer().cuerpo, R"({"ok": true})");
    EXPECT_EQ(m.estado_final(), 0);
    const std::string s = m.salida();
    EXPECT_TRUE(s.ends_with("\nOrvela detenido.\n")) << s;
    // The first and the last place of the word agree, so it was printed once: two requests make a
    // single stop. The check above has already made sure that it is there.
    EXPECT_EQ(s.find("detenido"), s.rfind("detenido"));
}

TEST(Motor, ParadaPorSenal) {
    for (const int senal : {SIGINT, SIGTERM}) {
        Motor m;
        ASSERT_TRUE(m.arrancado()) << m.salida();
        Cliente inactivo(m.puerto);
        // The connection has been used and is left open, so the signal finds the engine with a
        // persistent client still attached.
        inactivo.enviar(peticion("GET", "/api/estado"));
        EXPECT_TRUE(inactivo.leer().completa);
        ::kill(m.pid, senal);
        // Status 0 means that the engine caught the signal and stopped in order. Had SIGTERM
        // killed it, the status would be 128 + 15 = 143.
        EXPECT_EQ(m.estado_final(), 0) << senal;
        EXPECT_TRUE(m.salida().ends_with("Orvela detenido.\n")) << m.salida();
    }
}

TEST(Motor, FallosDeArranque) {
    {
        // A database of a newer schema.
        const std::string datos = apoyo::nueva_carpeta("nueva");
        {
            // The scope closes the file before the engine opens it.
            db::Conexion c(datos + "/orvela.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
            // user_version is a number SQLite keeps in the database file for the program's own
            // use; 99 stands above the schema the engine knows.
            c.ejecutar("PRAGMA user_version=99");
        }
        Motor m({}, Salida::Tuberia, datos);
        EXPECT_EQ(m.estado_final(), 1);
        EXPECT_NE(m.salida().find("La base de datos es de una versión más nueva de Orvela. Actualiza el programa."),
                  std::string::npos)
            << m.salida();
        EXPECT_EQ(m.salida().find("escuchando"), std::string::npos);
    }
    {
        // A data folder that cannot be created: the trace goes to the
        // original standard error, as there is no log yet.
        const std::string fichero = apoyo::nueva_carpeta("f") + "/fichero";
        // A path below a regular file can't be created whatever the permissions, so this fails
        // even when the tests run as root.
        apoyo::escribir(fichero, "no soy una carpeta");
        Motor m({{"ORVELA_DATOS", fichero + "/datos"}, {"ORVELA_LANZADOR", std::nullopt}});
        EXPECT_EQ(m.estado_final(), 1);
        EXPECT_NE(m.salida().find("Traceback"), std::string::npos) << m.salida();
    }
}

TEST(Motor, AbreElNavegadorAlArrancar) {
    const std::string carpeta = apoyo::nueva_carpeta("bin");
    const std::string marca = carpeta + "/abierto.txt";
    apoyo::escribir(carpeta + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + marca + ".tmp'\nmv '" + marca +
                                               ".tmp' '" + marca + "'\n");
    fs::permissions(carpeta + "/xdg-open", fs::perms::owner_all);
    // The folder goes first, so that this script is found before any installed one. The rest of
    // the path stays because the script needs mv.
    const std::string path = carpeta + ":" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    // None of these values turns the browser off; the block below does it with 1.
    for (const char* valor : {"0", "", "true"}) {
        // The mark of the round before would otherwise pass for this one's.
        fs::remove(marca);
        Motor m({{"ORVELA_SIN_NAVEGADOR", valor}, {"DISPLAY", ":99"}, {"PATH", path}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        EXPECT_TRUE(esperar([&] { return fs::exists(marca); })) << valor;
        // The leading 1 is the argument count: the address is passed as one argument and nothing
        // else comes with it.
        EXPECT_EQ(apoyo::leer(marca), "1\nhttp://127.0.0.1:" + std::to_string(m.puerto) + "/\n");
    }
    fs::remove(marca);
    {
        Motor m({{"ORVELA_SIN_NAVEGADOR", "1"}, {"DISPLAY", ":99"}, {"PATH", path}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        // There is no event to wait for when nothing should happen, so the script is given a
        // moment in which it could have run.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(marca));
    }
    {
        // Without a graphical session nothing is started.
        Motor m({{"ORVELA_SIN_NAVEGADOR", std::nullopt},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"PATH", path}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(marca));
    }
}
