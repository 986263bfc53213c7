// The engine as a program beside other programs: another process that opens
// its database, and a data folder whose database is not a file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "common/valores.hpp"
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
        return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvela").string();
    }();
    return b;
}

bool esperar(const std::function<bool()>& cond, int ms = ESPERA_MS) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < fin) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// One engine process on the data folder `datos`, on a port of the system's
// choosing; its standard output and error go to a pipe.
class Motor {
public:
    explicit Motor(const std::string& datos) {
        std::vector<std::string> entorno;
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("ORVELA_")) entorno.emplace_back(*e);
        }
        for (const char* v : {"ORVELA_PUERTO=0", "ORVELA_SIN_NAVEGADOR=1", "ORVELA_LANZADOR=1"}) entorno.emplace_back(v);
        entorno.push_back("ORVELA_DATOS=" + datos);
        std::vector<char*> envp;
        for (auto& s : entorno) envp.push_back(s.data());
        envp.push_back(nullptr);
        int tubo[2];
        EXPECT_EQ(::pipe2(tubo, O_CLOEXEC), 0);
        fd_ = tubo[0];
        posix_spawn_file_actions_t acciones;
        posix_spawn_file_actions_init(&acciones);
        posix_spawn_file_actions_adddup2(&acciones, tubo[1], 1);
        posix_spawn_file_actions_adddup2(&acciones, tubo[1], 2);
        std::string arg0 = binario();
        char* argv[] = {arg0.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, binario().c_str(), &acciones, nullptr, argv, envp.data()), 0) << binario();
        posix_spawn_file_actions_destroy(&acciones);
        ::close(tubo[1]);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Motor() {
        matar();
        ::close(fd_);
    }
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    const std::string& salida() {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) leido_.append(buf, static_cast<std::size_t>(n));
        return leido_;
    }

    // Waits for the start line and takes the port from it.
    bool arrancado() {
        const std::string marca = "escuchando en http://127.0.0.1:";
        return esperar([&] {
            const std::string& t = salida();
            const std::size_t i = t.find(marca);
            const std::size_t fin = t.find("  datos: ", i == std::string::npos ? 0 : i);
            if (i == std::string::npos || fin == std::string::npos) return false;
            puerto = std::stoi(t.substr(i + marca.size(), fin - i - marca.size()));
            return true;
        });
    }

    // The exit status, or -1 when the process does not end in time.
    int estado_final() {
        int estado = 0;
        if (!esperar([&] { return ::waitpid(pid_, &estado, WNOHANG) == pid_; })) return -1;
        pid_ = -1;
        salida();
        return WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
    }

    // Ends the process at once, as a crash or a power cut of the program would.
    void matar() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    int puerto = 0;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string leido_;
};

// A keep-alive HTTP client that sends JSON requests and reads their replies.
class Cliente {
public:
    explicit Cliente(int puerto) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in dir{};
        dir.sin_family = AF_INET;
        dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
        dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&dir), sizeof dir), 0) << "puerto " << puerto;
    }
    ~Cliente() { ::close(fd_); }
    Cliente(const Cliente&) = delete;
    Cliente& operator=(const Cliente&) = delete;

    // The status code and body of one POST to /api/<ruta>; code 0 when no whole reply came.
    std::pair<int, Json> post(const std::string& ruta, const Json& cuerpo) {
        const std::string c = valores::escribir(cuerpo);
        const std::string p = "POST /api/" + ruta + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Orvela: 1\r\nContent-Length: " +
                              std::to_string(c.size()) + "\r\n\r\n" + c;
        std::string_view resto = p;
        while (!resto.empty()) {
            const ssize_t n = ::send(fd_, resto.data(), resto.size(), MSG_NOSIGNAL);
            if (n <= 0) return {0, nullptr};
            resto.remove_prefix(static_cast<std::size_t>(n));
        }
        std::size_t fin_cab;
        while ((fin_cab = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!recibir()) return {0, nullptr};
        }
        const std::string cab = buf_.substr(0, fin_cab);
        const std::size_t cl = cab.find("Content-Length: ");
        if (cl == std::string::npos) return {0, nullptr};
        const std::size_t total = fin_cab + 4 + std::stoul(cab.substr(cl + 16));
        while (buf_.size() < total) {
            if (!recibir()) return {0, nullptr};
        }
        const int codigo = std::stoi(cab.substr(9, 3));
        const Json r = valores::leer(buf_.substr(fin_cab + 4, total - fin_cab - 4));
        buf_.erase(0, total);
        return {codigo, r};
    }

private:
    bool recibir() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ESPERA_MS) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buf_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
};

// Another program on the database file `bd`, in a process of its own: it
// opens it, reads and closes, then opens it again, writes and closes.
// True when it did all of it.
bool otro_programa(const std::string& bd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int r = 1;
        try {
            {
                db::Conexion c(bd, db::Apertura::Escritura);
                c.fila("SELECT count(*) FROM clientes");
                c.cerrar();
            }
            {
                db::Conexion c(bd, db::Apertura::Escritura);
                c.ejecutar("INSERT INTO ajustes(clave, valor) VALUES('ajeno', '1') "
                           "ON CONFLICT(clave) DO UPDATE SET valor=excluded.valor");
                c.cerrar();
            }
            r = 0;
        } catch (...) {
        }
        ::_exit(r);
    }
    int estado = 0;
    ::waitpid(pid, &estado, 0);
    return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}

}  // namespace

TEST(Ajeno, OtroProgramaQueAbreLaBaseNoSeLlevaLoGuardado) {
    ASSERT_FALSE(binario().empty());
    const std::string datos = apoyo::nueva_carpeta("ajeno");
    const std::string bd = datos + "/orvela.db";
    std::set<std::string> guardados;
    {
        Motor m(datos);
        ASSERT_TRUE(m.arrancado()) << m.salida();
        Cliente persistente(m.puerto);
        int n = 0;
        // Saves on the keep-alive connection and on a new connection each time.
        const auto guardar = [&](Cliente& c) {
            const std::string nombre = "Cliente " + std::to_string(++n);
            const auto [codigo, cuerpo] = c.post("clientes/guardar", Json{{"nombre", nombre}});
            EXPECT_EQ(codigo, 200) << nombre << ": " << valores::escribir(cuerpo);
            if (codigo == 200) guardados.insert(nombre);
        };
        const auto tanda = [&] {
            for (int i = 0; i < 3; ++i) {
                guardar(persistente);
                Cliente nueva(m.puerto);
                guardar(nueva);
            }
        };
        tanda();
        EXPECT_TRUE(otro_programa(bd));
        tanda();
        EXPECT_TRUE(otro_programa(bd));
        tanda();
        m.matar();
    }
    Motor m(datos);
    ASSERT_TRUE(m.arrancado()) << m.salida();
    Cliente c(m.puerto);
    const auto [codigo, lista] = c.post("clientes/listar", Json{{"cuantos", 1000}});
    ASSERT_EQ(codigo, 200) << valores::escribir(lista);
    std::set<std::string> hay;
    for (const auto& f : lista["filas"]) hay.insert(f["nombre"].get<std::string>());
    EXPECT_EQ(hay, guardados);
    EXPECT_EQ(guardados.size(), 18u);
    EXPECT_EQ(c.post("clientes/contar_seleccion", Json{{"todos", true}}).second, Json({{"n", 18}}));
    m.matar();
    db::Conexion comprobar(bd, db::Apertura::Lectura);
    EXPECT_EQ(comprobar.fila("PRAGMA integrity_check"), Json({{"integrity_check", "ok"}}));
    EXPECT_EQ(comprobar.fila("SELECT valor FROM ajustes WHERE clave='ajeno'"), Json({{"valor", "1"}}));
}

TEST(Ajeno, BaseQueNoEsUnFicheroDetieneElArranque) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> casos = {
        {"tubería con nombre", [](const std::string& r) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }},
        {"carpeta", [](const std::string& r) { fs::create_directory(r); }},
    };
    for (const auto& [caso, crear] : casos) {
        const std::string datos = apoyo::nueva_carpeta("no-fichero");
        const std::string bd = datos + "/orvela.db";
        crear(bd);
        Motor m(datos);
        EXPECT_EQ(m.estado_final(), 1) << caso;
        EXPECT_NE(m.salida().find("La base de datos " + bd + " no es un fichero."), std::string::npos)
            << caso << ": " << m.salida();
        EXPECT_EQ(m.salida().find("escuchando"), std::string::npos) << caso;
    }
}
