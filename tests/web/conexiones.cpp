// The socket service run in this process with short bounds: a request that
// makes no progress, or a reply that its client stops reading, is closed
// after the deadline without a trace while an idle connection is not,
// connections past the bound are answered 503, large bodies wait for their
// turn instead of being refused, and the memory they free goes back to the
// system at an idle moment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/motor.hpp"
#include "web/peticiones.hpp"
#include "web/servicio.hpp"

using namespace apoyo;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds PLAZO{500};
constexpr std::size_t CUPO = 6;

// Never set: no interrupt arrives in these tests.
server::Interrupcion g_parar{false};

class Conexiones : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server::Servidor& s = server::crear_servidor(0, {PLAZO, CUPO});
        servidor_ = &s;
        puerto_ = server::puerto_de(s);
        hilo_ = std::thread([&s] { server::servir(s, g_parar); });
    }
    // The stop by request, as the API asks for it.
    // The connections' threads end before the process does, which destroys
    // the static objects they read.
    static void TearDownTestSuite() {
        server::_apagar(*servidor_);
        hilo_.join();
        EXPECT_TRUE(esperar([] { return server::_vivas(*servidor_) == 0; }));
    }

    // A connection that has been served once, so that it holds its thread
    // (connections of earlier tests may still be ending: their place is
    // waited for).
    static std::unique_ptr<Cliente> servida() {
        std::unique_ptr<Cliente> c;
        EXPECT_TRUE(esperar([&] {
            c = std::make_unique<Cliente>(puerto_);
            c->enviar(peticion("GET", "/api/estado"));
            return c->leer().linea == "HTTP/1.1 200 OK";
        }));
        return c;
    }

    static server::Servidor* servidor_;
    static int puerto_;
    static std::thread hilo_;
};

server::Servidor* Conexiones::servidor_ = nullptr;
int Conexiones::puerto_ = 0;
std::thread Conexiones::hilo_;

std::string ids(std::size_t bytes) {
    std::string c = "{\"ids\": [1";
    while (c.size() + 4 <= bytes) c += ",1";
    return c + "]}";
}

}  // namespace

TEST_F(Conexiones, PeticionQueNoAvanzaSeCierraTrasElPlazo) {
    const std::string casos[] = {
        // Half a header.
        "GET /api/estado HTTP/1.1\r\nHost: 127.0.",
        // A whole header and part of its body.
        "POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 100\r\n\r\n{\"filtro\"",
        // A chunked body that stops in its first chunk.
        "POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "20\r\n{\"fil",
    };
    for (const std::string& inicio : casos) {
        Cliente c(puerto_);
        const auto antes = std::chrono::steady_clock::now();
        c.enviar(inicio);
        EXPECT_TRUE(c.cierra_sin_mas()) << inicio;
        EXPECT_GE(std::chrono::steady_clock::now() - antes, PLAZO) << inicio;
    }
    // The connections closed so gave their places back (each thread ends a
    // moment after its client sees the connection closed).
    EXPECT_TRUE(esperar([] { return server::_vivas(*servidor_) == 0; }));
    std::vector<std::unique_ptr<Cliente>> paradas;
    for (std::size_t i = 0; i < CUPO; ++i) {
        paradas.push_back(std::make_unique<Cliente>(puerto_));
        paradas.back()->enviar("GET /api/estado HTTP/1.1\r\n");
    }
    for (const auto& c : paradas) EXPECT_TRUE(c->cierra_sin_mas());
    EXPECT_NE(servida(), nullptr);
}

TEST_F(Conexiones, ClienteQueNoLeeSuRespuestaSeCierraSinTraza) {
    // The description of a filter that names a town of 12 MB: a reply far
    // larger than the sockets hold, which the client never reads.
    const std::string pueblo(12u << 20, 'x');
    const std::string cuerpo =
        R"({"filtro": {"y": [{"campo": "poblacion", "op": "es", "valor": ")" + pueblo + R"("}]}})";
    testing::internal::CaptureStderr();
    Cliente c(puerto_);
    c.enviar(peticion("POST", "/api/filtros/describir", cuerpo));
    // Once the reply has begun, the client reads no more for a while.
    const std::string inicio = c.hasta("\r\n");
    EXPECT_EQ(inicio, "HTTP/1.1 200 OK\r\n");
    std::this_thread::sleep_for(4 * PLAZO);
    // The engine has given the connection up: what it had written already
    // comes, then the end, long before the whole reply.
    const std::string llegado = inicio + c.llega(ESPERA_MS);
    EXPECT_TRUE(c.cerrado);
    EXPECT_LT(llegado.size(), pueblo.size());
    // Like a request that stops arriving, it leaves no trace.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(servida(), nullptr);
}

TEST_F(Conexiones, ConexionInactivaEntrePeticionesNoSeCierra) {
    // Before its first request, and between two requests.
    Cliente nueva(puerto_);
    const auto c = servida();
    std::this_thread::sleep_for(3 * PLAZO);
    for (Cliente* cliente : {&nueva, c.get()}) {
        cliente->enviar(peticion("GET", "/api/estado"));
        EXPECT_EQ(cliente->leer().linea, "HTTP/1.1 200 OK");
    }
    // A request that arrives slowly but never stops for the whole deadline
    // is served, however long it takes altogether.
    const std::string p = peticion("POST", "/api/filtros/contar", "{\"filtro\": {}}");
    for (std::size_t i = 0; i < p.size(); i += p.size() / 8 + 1) {
        c->enviar(p.substr(i, p.size() / 8 + 1));
        std::this_thread::sleep_for(PLAZO / 4);
    }
    const Leida r = c->leer();
    EXPECT_EQ(r.linea, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.cuerpo, R"({"total": 0})");
}

TEST_F(Conexiones, MasConexionesQueElTopeReciben503) {
    std::vector<std::unique_ptr<Cliente>> abiertas;
    for (std::size_t i = 0; i < CUPO; ++i) abiertas.push_back(servida());
    Cliente otra(puerto_);
    otra.enviar(peticion("GET", "/api/estado"));
    const Leida r = otra.leer();
    EXPECT_EQ(r.linea, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.cuerpo,
              error_json("El motor está atendiendo demasiadas conexiones. Inténtalo de nuevo en unos momentos."));
    EXPECT_EQ(r.cabecera("Connection"), "close");
    EXPECT_TRUE(otra.cierra_sin_mas());
    // The connections being served go on; once one ends, its place is free.
    for (const auto& c : abiertas) {
        c->enviar(peticion("GET", "/api/estado"));
        EXPECT_EQ(c->leer().linea, "HTTP/1.1 200 OK");
    }
    abiertas.pop_back();
    EXPECT_NE(servida(), nullptr);
}

TEST_F(Conexiones, CuerposGrandesEsperanSuTurnoSinSerRechazados) {
    // More large bodies at once than there are turns, one of them chunked
    // (its length known only as it arrives): every one is answered.
    const std::string cuerpo = ids(3 * server::CUERPO_GRANDE);
    const std::size_t n = (cuerpo.size() - 10) / 2;
    std::string troceado;
    for (std::size_t i = 0; i < cuerpo.size(); i += 65536) {
        const std::string trozo = cuerpo.substr(i, 65536);
        char largo[16];
        std::snprintf(largo, sizeof largo, "%zx\r\n", trozo.size());
        troceado += largo + trozo + "\r\n";
    }
    troceado += "0\r\n\r\n";
    std::vector<std::thread> hilos;
    std::atomic<int> respondidas{0};
    for (int i = 0; i < 5; ++i) {
        hilos.emplace_back([&, i] {
            Cliente c(puerto_);
            if (i == 0) {
                c.enviar("POST /api/clientes/contar_seleccion HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n" + troceado);
            } else {
                c.enviar(peticion("POST", "/api/clientes/contar_seleccion", cuerpo));
            }
            const Leida r = c.leer();
            EXPECT_EQ(r.linea, "HTTP/1.1 200 OK") << i;
            EXPECT_EQ(r.cuerpo, "{\"n\": " + std::to_string(n) + "}") << i;
            if (r.completa) ++respondidas;
        });
    }
    for (auto& h : hilos) h.join();
    EXPECT_EQ(respondidas.load(), 5);
}

TEST_F(Conexiones, LaMemoriaDeUnaPeticionGrandeSeDevuelveAlReposar) {
    // Memory freed by a large body or an import route is handed back at the
    // next idle moment, once, and never between a request and the next: the
    // request that follows finds it still there.
    server::devolver_memoria();
    const std::uint64_t antes = server::devoluciones();
    {
        Cliente c(puerto_);
        c.enviar(peticion("POST", "/api/clientes/contar_seleccion", ids(2 * server::CUERPO_GRANDE)));
        EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
        c.enviar(peticion("POST", "/api/importar/analizar", "{}"));
        EXPECT_EQ(c.leer().linea, "HTTP/1.1 400 Bad Request");
        // Served after both have ended on this connection's thread.
        c.enviar(peticion("GET", "/api/estado"));
        EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
    }
    EXPECT_EQ(server::devoluciones(), antes);
    server::devolver_memoria();
    EXPECT_EQ(server::devoluciones(), antes + 1);
    // Nothing large since: nothing to hand back.
    server::devolver_memoria();
    EXPECT_EQ(server::devoluciones(), antes + 1);
    {
        Cliente c(puerto_);
        c.enviar(peticion("POST", "/api/clientes/contar_seleccion", ids(100)));
        EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
    }
    server::devolver_memoria();
    EXPECT_EQ(server::devoluciones(), antes + 1);
}

TEST(Turnos, NuncaMasDeDosALaVez) {
    std::atomic<int> dentro{0};
    std::atomic<int> maximo{0};
    std::vector<std::thread> hilos;
    for (int i = 0; i < 12; ++i) {
        hilos.emplace_back([&] {
            const server::TurnoGrande turno;
            const int ahora = ++dentro;
            int visto = maximo.load();
            while (ahora > visto && !maximo.compare_exchange_weak(visto, ahora)) {
            }
            std::this_thread::sleep_for(milliseconds(20));
            --dentro;
        });
    }
    for (auto& h : hilos) h.join();
    EXPECT_GE(maximo.load(), 1);
    EXPECT_LE(maximo.load(), static_cast<int>(server::TURNOS_GRANDES));
}
