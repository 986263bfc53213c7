// Test support for the engine as a program: an engine process started on a
// free port with a private data folder, and a raw TCP client that sees the
// exact bytes of each reply.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include "common/valores.hpp"

extern char** environ;

namespace apoyo {

inline constexpr int ESPERA_MS = 15000;

inline const std::string& binario() {
    static const std::string b = [] {
        const char* v = std::getenv("ORVELA_BINARIO");
        if (v != nullptr && *v != '\0') return std::string(v);
        // Run by hand: the engine is built beside the tests' folder.
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvela").string();
    }();
    return b;
}

inline std::string version_instalada() {
    const std::string v = apoyo::leer(std::filesystem::path(binario()).parent_path().string() + "/VERSION");
    return v.empty() ? "0.0.0" : texto::recortar(v);
}

inline bool esperar(const std::function<bool()>& cond, int ms = ESPERA_MS) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < fin) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
        matar();
        if (fd >= 0) ::close(fd);
    }
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    // Ends the process at once, as a crash or a power cut of the program would.
    void matar() {
        if (pid <= 0 || fin_) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        fin_ = true;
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
        EXPECT_TRUE(conectado) << "puerto " << puerto << ": " << std::strerror(errno);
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

inline std::string peticion(const std::string& metodo, const std::string& ruta, const std::string& cuerpo = "",
                     const std::string& cabeceras = "Host: 127.0.0.1\r\nX-Orvela: 1\r\n") {
    std::string r = metodo + " " + ruta + " HTTP/1.1\r\n" + cabeceras;
    if (metodo == "POST" || !cuerpo.empty()) r += "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n";
    return r + "\r\n" + cuerpo;
}

// The status code and body of one POST of `cuerpo` to /api/<ruta> on `c`;
// code 0 when no whole reply came.
inline std::pair<int, Json> post(Cliente& c, const std::string& ruta, const Json& cuerpo) {
    c.enviar(peticion("POST", "/api/" + ruta, valores::escribir(cuerpo)));
    const Leida r = c.leer();
    if (!r.completa || r.linea.size() < 12) return {0, nullptr};
    return {std::stoi(r.linea.substr(9, 3)), valores::leer(r.cuerpo)};
}

inline std::string error_json(const std::string& m) { return "{\"error\": \"" + m + "\"}"; }

// A socket bound to 127.0.0.1:puerto without options; -1 when the port is taken.
inline int ocupar(int puerto) {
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

inline int puerto_libre_del_sistema() {
    const int s = ocupar(0);
    sockaddr_in dir{};
    socklen_t largo = sizeof dir;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&dir), &largo);
    ::close(s);
    return ntohs(dir.sin_port);
}

// A socket listening on 127.0.0.1:puerto with address reuse on, as a server
// of another program would; -1 when the port is taken.
inline int escuchar_reutilizable(int puerto) {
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
inline std::unique_ptr<Motor> motor_con_limite_blando(rlim_t blando) {
    rlimit antes{};
    ::getrlimit(RLIMIT_NOFILE, &antes);
    rlimit limite = antes;
    limite.rlim_cur = blando;
    ::setrlimit(RLIMIT_NOFILE, &limite);
    auto m = std::make_unique<Motor>();
    ::setrlimit(RLIMIT_NOFILE, &antes);
    return m;
}

}  // namespace apoyo
