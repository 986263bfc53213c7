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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "common/texto.hpp"
#include "storage/db.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int ESPERA_MS = 15000;

const std::string& binario() {
    static const std::string b = [] {
        const char* v = std::getenv("ORVELA_BINARIO");
        if (v != nullptr && *v != '\0') return std::string(v);
        // Run by hand: the engine is built beside the tests' folder.
        return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvela").string();
    }();
    return b;
}

std::string version_instalada() {
    const std::string v = apoyo::leer(fs::path(binario()).parent_path().string() + "/VERSION");
    return v.empty() ? "0.0.0" : texto::recortar(v);
}

bool esperar(const std::function<bool()>& cond, int ms = ESPERA_MS) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < fin) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

using Variables = std::vector<std::pair<std::string, std::optional<std::string>>>;

// How the engine's standard output is given to it.
enum class Salida { Tuberia, Terminal, Cerrada };

// One engine process.
class Motor {
public:
    // `variables` go over the defaults (no value unsets one); `carpeta` is
    // the data folder, a new one when empty.
    explicit Motor(const Variables& variables = {}, Salida salida_ = Salida::Tuberia, const std::string& carpeta = "") {
        datos = carpeta.empty() ? apoyo::nueva_carpeta("motor") : carpeta;
        Variables v = {{"ORVELA_DATOS", datos},
                       {"ORVELA_PUERTO", "0"},
                       {"ORVELA_SIN_NAVEGADOR", "1"},
                       {"ORVELA_LANZADOR", "1"}};
        for (const auto& [k, val] : variables) {
            bool hecho = false;
            for (auto& [k2, val2] : v) {
                if (k2 == k) {
                    val2 = val;
                    hecho = true;
                }
            }
            if (!hecho) v.emplace_back(k, val);
        }
        std::vector<std::string> entorno;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string s = *e;
            const std::string nombre = s.substr(0, s.find('='));
            bool tapada = nombre.starts_with("ORVELA_");
            for (const auto& [k, val] : v) tapada = tapada || k == nombre;
            if (!tapada) entorno.push_back(s);
        }
        for (const auto& [k, val] : v) {
            if (val) entorno.push_back(k + "=" + *val);
        }
        std::vector<char*> envp;
        for (auto& s : entorno) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t acciones;
        posix_spawn_file_actions_init(&acciones);
        int otro = -1;
        if (salida_ == Salida::Terminal) {
            fd = ::posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(fd, 0);
            ::grantpt(fd);
            ::unlockpt(fd);
            const std::string esclavo = ::ptsname(fd);
            posix_spawn_file_actions_addopen(&acciones, 1, esclavo.c_str(), O_RDWR | O_NOCTTY, 0);
            posix_spawn_file_actions_addopen(&acciones, 2, esclavo.c_str(), O_RDWR | O_NOCTTY, 0);
        } else {
            int tubo[2];
            EXPECT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
            fd = tubo[0];
            otro = tubo[1];
            if (salida_ == Salida::Tuberia) posix_spawn_file_actions_adddup2(&acciones, otro, 1);
            else posix_spawn_file_actions_addclose(&acciones, 1);
            posix_spawn_file_actions_adddup2(&acciones, otro, 2);
        }
        std::string arg0 = binario();
        char* argv[] = {arg0.data(), nullptr};
        const int r = ::posix_spawn(&pid, binario().c_str(), &acciones, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&acciones);
        if (otro >= 0) ::close(otro);
        EXPECT_EQ(r, 0) << "no se puede arrancar " << binario();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    ~Motor() {
        if (pid > 0 && !fin_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) ::close(fd);
    }

    // Everything the engine wrote to its output so far.
    const std::string& salida() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            leido_.append(buf, static_cast<std::size_t>(n));
        }
        return leido_;
    }

    std::string registro() { return apoyo::leer(datos + "/registro.log"); }

    // Waits for the start line in `fuente` and takes its port.
    bool arrancado(const std::function<std::string()>& fuente) {
        const std::string marca = "escuchando en http://127.0.0.1:";
        return esperar([&] {
            const std::string t = fuente();
            const std::size_t i = t.find(marca);
            if (i == std::string::npos) return false;
            const std::size_t fin = t.find("  datos: ", i);
            if (fin == std::string::npos) return false;
            puerto = std::stoi(t.substr(i + marca.size(), fin - i - marca.size()));
            return true;
        });
    }
    bool arrancado() {
        return arrancado([this] { return salida(); });
    }

    // The exit status (128 + signal for a signal), or -1 when it does not end in time.
    int estado_final(int ms = ESPERA_MS) {
        int estado = 0;
        const bool ok = esperar(
            [&] {
                const pid_t r = ::waitpid(pid, &estado, WNOHANG);
                return r == pid;
            },
            ms);
        if (!ok) return -1;
        fin_ = true;
        salida();
        return WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
    }

    pid_t pid = -1;
    int fd = -1;
    int puerto = 0;
    std::string datos;

private:
    std::string leido_;
    bool fin_ = false;
};

// A reply as it came over the wire.
struct Leida {
    std::string linea;
    std::vector<std::pair<std::string, std::string>> cabeceras;
    std::string cuerpo;
    std::string crudo;
    bool completa = false;

    std::optional<std::string> cabecera(const std::string& nombre) const {
        for (const auto& [k, v] : cabeceras) {
            if (strcasecmp(k.c_str(), nombre.c_str()) == 0) return v;
        }
        return std::nullopt;
    }
    std::vector<std::string> nombres() const {
        std::vector<std::string> r;
        for (const auto& [k, v] : cabeceras) r.push_back(k);
        return r;
    }
};

// A raw TCP client.
class Cliente {
public:
    explicit Cliente(int puerto) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in dir{};
        dir.sin_family = AF_INET;
        dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
        dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        conectado = ::connect(fd_, reinterpret_cast<sockaddr*>(&dir), sizeof dir) == 0;
        EXPECT_TRUE(conectado) << "puerto " << puerto;
    }
    ~Cliente() { ::close(fd_); }
    Cliente(const Cliente&) = delete;
    Cliente& operator=(const Cliente&) = delete;

    void enviar(std::string_view datos) {
        while (!datos.empty()) {
            const ssize_t n = ::send(fd_, datos.data(), datos.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            datos.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void cerrar_escritura() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `hecho` says the buffer holds what is wanted, the peer
    // closes, or time runs out. False when the peer closed.
    bool llenar(const std::function<bool()>& hecho, int ms = ESPERA_MS) {
        const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!hecho()) {
            const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
            if (queda.count() <= 0) return true;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(queda.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                cerrado = true;
                return false;
            }
            buf_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    // One whole reply: status line, headers and a body of Content-Length bytes.
    Leida leer(int ms = ESPERA_MS) {
        Leida r;
        llenar([&] { return buf_.find("\r\n\r\n") != std::string::npos; }, ms);
        const std::size_t fin_cab = buf_.find("\r\n\r\n");
        if (fin_cab == std::string::npos) return r;
        const std::string cab = buf_.substr(0, fin_cab);
        std::size_t pos = cab.find("\r\n");
        r.linea = cab.substr(0, pos);
        while (pos != std::string::npos && pos < cab.size()) {
            const std::size_t sig = cab.find("\r\n", pos + 2);
            const std::string l = cab.substr(pos + 2, sig == std::string::npos ? std::string::npos : sig - pos - 2);
            const std::size_t dp = l.find(": ");
            r.cabeceras.emplace_back(l.substr(0, dp), dp == std::string::npos ? "" : l.substr(dp + 2));
            pos = sig;
        }
        std::size_t largo = 0;
        if (const auto cl = r.cabecera("Content-Length")) largo = std::stoul(*cl);
        const std::size_t total = fin_cab + 4 + largo;
        llenar([&] { return buf_.size() >= total; }, ms);
        if (buf_.size() < total) return r;
        r.crudo = buf_.substr(0, total);
        r.cuerpo = buf_.substr(fin_cab + 4, largo);
        buf_.erase(0, total);
        r.completa = true;
        return r;
    }

    // Whether the peer closes the connection without sending anything more.
    bool cierra_sin_mas(int ms = ESPERA_MS) {
        const bool abierta = llenar([] { return false; }, ms);
        return !abierta && buf_.empty();
    }

    // The bytes up to and including `fin`, once they have arrived.
    std::string hasta(std::string_view fin) {
        llenar([&] { return buf_.find(fin) != std::string::npos; });
        const std::size_t i = buf_.find(fin);
        if (i == std::string::npos) return std::string();
        std::string r = buf_.substr(0, i + fin.size());
        buf_.erase(0, i + fin.size());
        return r;
    }

    // Bytes that arrive within `ms` (without waiting for a close).
    std::string llega(int ms) {
        llenar([] { return false; }, ms);
        std::string r;
        r.swap(buf_);
        return r;
    }

    bool conectado = false;
    bool cerrado = false;  // the peer closed or reset the connection

private:
    int fd_ = -1;
    std::string buf_;
};

std::string peticion(const std::string& metodo, const std::string& ruta, const std::string& cuerpo = "",
                     const std::string& cabeceras = "Host: 127.0.0.1\r\nX-Orvela: 1\r\n") {
    std::string r = metodo + " " + ruta + " HTTP/1.1\r\n" + cabeceras;
    if (metodo == "POST" || !cuerpo.empty()) r += "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n";
    return r + "\r\n" + cuerpo;
}

std::string error_json(const std::string& m) { return "{\"error\": \"" + m + "\"}"; }

// A socket bound to 127.0.0.1:puerto without options; -1 when the port is taken.
int ocupar(int puerto) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dir{};
    dir.sin_family = AF_INET;
    dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
    dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int puerto_libre_del_sistema() {
    const int s = ocupar(0);
    sockaddr_in dir{};
    socklen_t largo = sizeof dir;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo);
    ::close(s);
    return ntohs(dir.sin_port);
}

// A socket listening on 127.0.0.1:puerto with address reuse on, as a server
// of another program would; -1 when the port is taken.
int escuchar_reutilizable(int puerto) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int si = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in dir{};
    dir.sin_family = AF_INET;
    dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
    dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// An engine started while this process's soft limit of open files is
// `blando`, so that the engine inherits it.
std::unique_ptr<Motor> motor_con_limite_blando(rlim_t blando) {
    rlimit antes{};
    ::getrlimit(RLIMIT_NOFILE, &antes);
    rlimit limite = antes;
    limite.rlim_cur = blando;
    ::setrlimit(RLIMIT_NOFILE, &limite);
    auto m = std::make_unique<Motor>();
    ::setrlimit(RLIMIT_NOFILE, &antes);
    return m;
}

class MotorEnMarcha : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(binario().empty()) << "falta ORVELA_BINARIO";
        motor_ = std::make_unique<Motor>();
        ASSERT_TRUE(motor_->arrancado()) << motor_->salida();
    }
    Cliente cliente() { return Cliente(motor_->puerto); }
    std::unique_ptr<Motor> motor_;
};

const std::vector<std::string> CABECERAS = {"Server", "Date", "Content-Type", "Content-Length", "Cache-Control",
                                            "X-Content-Type-Options"};

}  // namespace

TEST_F(MotorEnMarcha, LineaDeInicioYRespuestaExacta) {
    EXPECT_EQ(motor_->salida(), "Orvela " + version_instalada() + " escuchando en http://127.0.0.1:" +
                                    std::to_string(motor_->puerto) + "  datos: " + motor_->datos + "\n");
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
    EXPECT_EQ(c.leer().cuerpo, error_json("Petición no válida."));
    c.enviar(peticion("GET", "/api/valores", "", "Host: 127.0.0.1\r\n"));
    EXPECT_EQ(c.leer().cuerpo, error_json("Campo desconocido."));
    // The client asks for the end.
    c.enviar("GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(c.leer().completa);
    EXPECT_TRUE(c.cierra_sin_mas());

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
        EXPECT_EQ(r.cabecera("Connection"), "close");
        std::vector<std::string> esperadas = CABECERAS;
        esperadas.push_back("Connection");
        EXPECT_EQ(r.nombres(), esperadas);
        EXPECT_TRUE(c.cierra_sin_mas()) << caso.cabeceras;
    }
    // The product header in other letter case, with the value 0.
    Cliente c = cliente();
    c.enviar(peticion("POST", "/api/filtros/describir", "{}", "Host: LOCALHOST\r\nx-orvela: 0\r\n"));
    const Leida r = c.leer();
    EXPECT_EQ(r.cuerpo, R"({"texto": "Todos los clientes"})");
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
        c.enviar(
            "POST /api/filtros/describir HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\n{\"f\r\n6\r\niltro\"\r\n7\r\n: null}\r\n0\r\n\r\n");
        EXPECT_EQ(c.leer().cuerpo, R"({"texto": "Todos los clientes"})");
        c.enviar(peticion("GET", "/api/ajustes"));
        EXPECT_EQ(c.leer().cuerpo, R"({"tema": "claro"})");
    }
    {
        // 100 Continue only once the body is about to be read.
        Cliente c = cliente();
        c.enviar("POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nExpect: 100-continue\r\n"
                 "Content-Length: 2\r\n\r\n");
        EXPECT_EQ(c.hasta("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        c.enviar("{}");
        EXPECT_EQ(c.leer().cuerpo, R"({"total": 0})");

        Cliente d = cliente();
        d.enviar("POST /api/nada HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nExpect: 100-continue\r\n"
                 "Content-Length: 2\r\n\r\n");
        EXPECT_EQ(d.leer().linea, "HTTP/1.1 404 Not Found");
    }
    {
        // The client gives up half-way: the part that came is not taken.
        Cliente c = cliente();
        c.enviar("POST /api/filtros/contar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: 10\r\n\r\n{}");
        c.cerrar_escritura();
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(r.cuerpo, error_json("Petición no válida."));
    }
}

TEST_F(MotorEnMarcha, OtrosMetodosYPeticionesIlegibles) {
    for (const char* metodo : {"PUT", "DELETE", "OPTIONS", "PATCH"}) {
        Cliente c = cliente();
        c.enviar(std::string(metodo) + " /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\n\r\n");
        const Leida r = c.leer();
        EXPECT_EQ(r.linea, "HTTP/1.1 501 Not Implemented") << metodo;
        EXPECT_FALSE(r.cabecera("Cache-Control")) << metodo;
        EXPECT_TRUE(c.cierra_sin_mas()) << metodo;
    }
    {
        // The reply to HEAD has no body.
        Cliente c = cliente();
        c.enviar("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string todo = c.llega(1000);
        EXPECT_TRUE(todo.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << todo;
        EXPECT_TRUE(todo.ends_with("\r\n\r\n")) << todo;
        EXPECT_TRUE(c.cierra_sin_mas());
    }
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
    const std::string indice = apoyo::leer(fs::path(binario()).parent_path().string() + "/static/index.html");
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
        db::Conexion c(m.datos + "/orvela.db", SQLITE_OPEN_READWRITE);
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

TEST(Motor, RegistroSuTamanoYSuRotacion) {
    const std::size_t LIMITE = 2097152;
    struct Caso {
        const char* nombre;
        std::optional<std::string> lanzador;
        Salida salida;
        std::size_t previo;   // size of an existing registro.log; 0 = none
        bool linea_en_registro;
        bool rotado;
    };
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
            EXPECT_EQ(m.registro().find("escuchando"), std::string::npos);
        }
        EXPECT_TRUE(fs::exists(datos + "/registro.log"));
        const std::string registro = m.registro();
        if (caso.rotado) {
            EXPECT_EQ(fs::file_size(datos + "/registro.log.1"), caso.previo);
            EXPECT_FALSE(registro.starts_with("x"));
        } else if (caso.previo > 0) {
            EXPECT_TRUE(registro.starts_with(viejo.substr(0, 100)));
            EXPECT_GT(registro.size(), caso.previo);
            EXPECT_EQ(apoyo::leer(datos + "/registro.log.1"), "generacion anterior");
        }
        // The stop line goes where the start line went.
        Cliente c(m.puerto);
        c.enviar(peticion("POST", "/api/apagar", ""));
        EXPECT_EQ(c.leer().cuerpo, R"({"ok": true})");
        EXPECT_EQ(m.estado_final(), 0);
        const std::string donde = caso.linea_en_registro ? m.registro() : m.salida();
        EXPECT_TRUE(donde.ends_with("Orvela detenido.\n")) << donde.substr(donde.size() > 200 ? donde.size() - 200 : 0);
    }
}

TEST(Motor, DesdeUnaTerminalNoHayRegistro) {
    Motor m({{"ORVELA_LANZADOR", std::nullopt}}, Salida::Terminal);
    ASSERT_TRUE(m.arrancado()) << m.salida();
    EXPECT_FALSE(fs::exists(m.datos + "/registro.log"));
    ::kill(m.pid, SIGINT);
    EXPECT_EQ(m.estado_final(), 0);
    EXPECT_NE(m.salida().find("Orvela detenido."), std::string::npos) << m.salida();
}

TEST(Motor, PuertoFijoNoValidoOOcupado) {
    const int libre = puerto_libre_del_sistema();
    {
        Motor m({{"ORVELA_PUERTO", " " + std::to_string(libre) + " "}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        EXPECT_EQ(m.puerto, libre);
    }
    const int ocupado = ocupar(0);
    sockaddr_in dir{};
    socklen_t largo = sizeof dir;
    ::getsockname(ocupado, reinterpret_cast<sockaddr*>(&dir), &largo);
    const std::string tomado = std::to_string(ntohs(dir.sin_port));
    // Another program's server, listening with address reuse on.
    const int servidor = escuchar_reutilizable(0);
    ::getsockname(servidor, reinterpret_cast<sockaddr*>(&dir), &largo);
    const std::string escuchado = std::to_string(ntohs(dir.sin_port));
    const std::pair<std::string, std::string> casos[] = {
        {tomado, "El puerto " + tomado + " ya está en uso."},
        {escuchado, "El puerto " + escuchado + " ya está en uso."},
        {"abc", "ORVELA_PUERTO"},
        {"70000", "ORVELA_PUERTO"},
        {"-1", "ORVELA_PUERTO"},
    };
    for (const auto& [valor, mensaje] : casos) {
        Motor m({{"ORVELA_PUERTO", valor}});
        EXPECT_EQ(m.estado_final(), 1) << valor;
        EXPECT_NE(m.salida().find(mensaje), std::string::npos) << m.salida();
        EXPECT_EQ(m.salida().find("escuchando"), std::string::npos);
        EXPECT_EQ(m.salida().find("No hay ningún puerto libre"), std::string::npos) << m.salida();
    }
    ::close(servidor);
    ::close(ocupado);
}

TEST(Motor, PuertoFijoLibreTrasUnaMuerteConConexionesAbiertas) {
    // Killed while a connection is open, the engine leaves the connection's
    // end of the port waiting in TIME_WAIT; the next start takes it at once.
    const std::string puerto = std::to_string(puerto_libre_del_sistema());
    {
        Motor m({{"ORVELA_PUERTO", puerto}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        Cliente c(m.puerto);
        c.enviar(peticion("GET", "/api/estado"));
        ASSERT_TRUE(c.leer().completa);
        ::kill(m.pid, SIGKILL);
        EXPECT_EQ(m.estado_final(), 128 + SIGKILL);
        EXPECT_TRUE(c.cierra_sin_mas());
    }
    Motor m({{"ORVELA_PUERTO", puerto}});
    ASSERT_TRUE(m.arrancado()) << m.salida();
    EXPECT_EQ(std::to_string(m.puerto), puerto);
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/estado"));
    EXPECT_EQ(c.leer().linea, "HTTP/1.1 200 OK");
}

TEST(Motor, ConexionesInactivasNoDejanFueraALasDemas) {
    // Started with a soft limit of 64 open files under a higher hard one,
    // the engine takes far more idle connections than 64.
    rlimit limite{};
    ::getrlimit(RLIMIT_NOFILE, &limite);
    if (limite.rlim_max != RLIM_INFINITY && limite.rlim_max < 1024) GTEST_SKIP() << "límite duro de ficheros bajo";
    const auto m = motor_con_limite_blando(64);
    ASSERT_TRUE(m->arrancado()) << m->salida();
    std::vector<std::unique_ptr<Cliente>> inactivas;
    for (int i = 0; i < 200; ++i) inactivas.push_back(std::make_unique<Cliente>(m->puerto));
    Cliente c(m->puerto);
    c.enviar(peticion("POST", "/api/filtros/contar", "{}"));
    EXPECT_EQ(c.leer().cuerpo, R"({"total": 0})");
}

TEST(Motor, SinDescriptoresCierraLaConexionQueNoCabeYSigue) {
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
        const Leida r = c->leer(static_cast<int>(std::max<long>(queda.count(), 1)));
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
    }));
}

TEST(Motor, PuertoDelSistemaConCero) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    EXPECT_GT(m.puerto, 0);
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/estado"));
    EXPECT_NE(c.leer().cuerpo.find("\"puerto\": " + std::to_string(m.puerto) + "}"), std::string::npos);
}

TEST(Motor, PuertosDelIntervalo) {
    // Every port of the range but one is held; then all eleven.
    std::vector<int> tomados;
    for (int p = 8810; p <= 8820; ++p) {
        if (p == 8815) continue;
        const int s = ocupar(p);
        if (s >= 0) tomados.push_back(s);
    }
    const int prueba = ocupar(8815);
    if (prueba < 0) {
        for (int s : tomados) ::close(s);
        GTEST_SKIP() << "el puerto 8815 está ocupado en esta máquina";
    }
    ::close(prueba);
    {
        Motor m(Variables{{"ORVELA_PUERTO", ""}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        EXPECT_EQ(m.puerto, 8815);
    }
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
    a.enviar(peticion("POST", "/api/apagar", "{}"));
    b.enviar(peticion("POST", "/api/apagar", ""));
    EXPECT_EQ(a.leer().cuerpo, R"({"ok": true})");
    EXPECT_EQ(b.leer().cuerpo, R"({"ok": true})");
    EXPECT_EQ(m.estado_final(), 0);
    const std::string s = m.salida();
    EXPECT_TRUE(s.ends_with("\nOrvela detenido.\n")) << s;
    EXPECT_EQ(s.find("detenido"), s.rfind("detenido"));
}

TEST(Motor, ParadaPorSenal) {
    for (const int senal : {SIGINT, SIGTERM}) {
        Motor m;
        ASSERT_TRUE(m.arrancado()) << m.salida();
        Cliente inactivo(m.puerto);
        inactivo.enviar(peticion("GET", "/api/estado"));
        EXPECT_TRUE(inactivo.leer().completa);
        ::kill(m.pid, senal);
        EXPECT_EQ(m.estado_final(), 0) << senal;
        EXPECT_TRUE(m.salida().ends_with("Orvela detenido.\n")) << m.salida();
    }
}

TEST(Motor, FallosDeArranque) {
    {
        // A database of a newer schema.
        const std::string datos = apoyo::nueva_carpeta("nueva");
        {
            db::Conexion c(datos + "/orvela.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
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
    const std::string path = carpeta + ":" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (const char* valor : {"0", "", "true"}) {
        fs::remove(marca);
        Motor m({{"ORVELA_SIN_NAVEGADOR", valor}, {"DISPLAY", ":99"}, {"PATH", path}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
        EXPECT_TRUE(esperar([&] { return fs::exists(marca); })) << valor;
        EXPECT_EQ(apoyo::leer(marca), "1\nhttp://127.0.0.1:" + std::to_string(m.puerto) + "/\n");
    }
    fs::remove(marca);
    {
        Motor m({{"ORVELA_SIN_NAVEGADOR", "1"}, {"DISPLAY", ":99"}, {"PATH", path}});
        ASSERT_TRUE(m.arrancado()) << m.salida();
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
