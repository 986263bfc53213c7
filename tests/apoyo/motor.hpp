// Test support for the engine as a program: an engine process started on a
// free port with a private data folder, and a raw TCP client that sees the
// exact bytes of each reply. On Windows the process is started with
// CreateProcessW and its output read from a pipe; the sockets are Winsock's.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "common/entorno.hpp"
#include "common/ficheros.hpp"
#include "common/texto.hpp"
#include "common/valores.hpp"
#include "storage/rutas.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace apoyo {

inline constexpr int ESPERA_MS = 15000;

inline const std::string& binario() {
    static const std::string b = [] {
#ifdef _WIN32
        // The engine is built beside the tests' folder.
        wchar_t propio[32768];
        const DWORD n = ::GetModuleFileNameW(nullptr, propio, 32768);
        return ficheros::texto_camino(std::filesystem::path(std::wstring(propio, n)).parent_path().parent_path() /
                                   L"orvela.exe");
#else
        const char* v = std::getenv("ORVELA_BINARIO");
        if (v != nullptr && *v != '\0') return std::string(v);
        // Run by hand: the engine is built beside the tests' folder.
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "orvela").string();
#endif
    }();
    return b;
}

inline std::string version_instalada() {
    const std::string v = apoyo::leer(ficheros::texto_camino(ficheros::camino(binario()).parent_path() / "VERSION"));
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

// How the engine's standard output is given to it: a pipe, a terminal
// (POSIX only: a pseudo-terminal), or none at all (as the launcher starts it).
// On Windows only, as a launcher that hides a console program starts it: a
// console of its own without a window (CREATE_NO_WINDOW), with its handles or
// with null standard handles in their place.
enum class Salida { Tuberia, Terminal, Cerrada, ConsolaSinVentana, NulaConConsolaSinVentana };

#ifdef _WIN32
// `s` as UTF-16.
inline std::wstring ancho(const std::string& s) { return ficheros::camino(s).wstring(); }

#ifdef _WIN32
// Now and then wine fails to start a program: CreateProcessW fails with
// ERROR_INTERNAL_ERROR, the new process having ended before it ran. That
// failure, and only it, is tried again, up to 3 more times, as cmake/wine.sh
// does for the test programs; a start that came so is recorded in the file
// named by ORVELA_REINTENTOS (scripts/windows.sh prints it at the end), or
// written to the error stream without it. Any other failure is the caller's.
using Creador = BOOL(WINAPI*)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                               LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION);
inline BOOL crear_proceso(const std::wstring& linea, BOOL heredar, DWORD banderas, void* entorno, STARTUPINFOW& si,
                          PROCESS_INFORMATION& pi, Creador crear = &::CreateProcessW) {
    constexpr int REINTENTOS = 3;
    for (int intento = 0;; ++intento) {
        std::wstring orden = linea;  // CreateProcessW may write into it
        if (crear(nullptr, orden.data(), nullptr, nullptr, heredar, banderas, entorno, nullptr, &si, &pi)) {
            if (intento > 0) {
                const auto* prueba = testing::UnitTest::GetInstance()->current_test_info();
                const std::string linea_registro =
                    ficheros::texto_camino(std::filesystem::path(linea)) + " (desde " +
                    (prueba ? std::string(prueba->test_suite_name()) + "." + prueba->name() : std::string("?")) +
                    "): ha arrancado al intento " + std::to_string(intento + 1) + "; wine no lo había arrancado.\n";
                std::optional<std::string> registro = entorno::variable("ORVELA_REINTENTOS");
                // A path of the Linux side: wine shows the Linux root as Z:.
                if (registro && registro->starts_with('/')) *registro = "Z:" + *registro;
                bool escrito = false;
                if (registro) {
                    const HANDLE h = ::CreateFileW(ancho(*registro).c_str(), FILE_APPEND_DATA,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr);
                    if (h != INVALID_HANDLE_VALUE) {
                        DWORD n = 0;
                        escrito = ::WriteFile(h, linea_registro.data(), static_cast<DWORD>(linea_registro.size()),
                                              &n, nullptr) != 0;
                        ::CloseHandle(h);
                    }
                }
                if (!escrito) std::fputs(linea_registro.c_str(), stderr);
            }
            return TRUE;
        }
        if (::GetLastError() != ERROR_INTERNAL_ERROR || intento == REINTENTOS) return FALSE;
    }
}
#endif
#endif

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
        for (const std::string& s : entorno_actual()) {
            const std::string nombre = s.substr(0, s.find('=', 1));
            bool tapada = nombre.starts_with("ORVELA_");
            for (const auto& [k, val] : v) tapada = tapada || k == nombre;
            if (!tapada) entorno.push_back(s);
        }
        for (const auto& [k, val] : v) {
            if (val) entorno.push_back(k + "=" + *val);
        }
        arrancar(entorno, salida_);
    }

    ~Motor() {
        matar();
#ifdef _WIN32
        if (lectura_ != nullptr) ::CloseHandle(lectura_);
        if (proceso_ != nullptr) ::CloseHandle(proceso_);
#else
        if (fd >= 0) ::close(fd);
#endif
    }
    Motor(const Motor&) = delete;
    Motor& operator=(const Motor&) = delete;

    // Ends the process at once, as a crash or a power cut of the program
    // would; its exit status (MATADO when it was still running), or -1 when
    // it had ended already.
    int matar() {
        if (fin_) return -1;
#ifdef _WIN32
        if (proceso_ == nullptr) return -1;
        ::TerminateProcess(proceso_, MATADO);
        ::WaitForSingleObject(proceso_, INFINITE);
        fin_ = true;
        DWORD codigo = 0;
        ::GetExitCodeProcess(proceso_, &codigo);
        return static_cast<int>(codigo);
#else
        if (pid <= 0) return -1;
        ::kill(pid, SIGKILL);
        int estado = 0;
        ::waitpid(pid, &estado, 0);
        fin_ = true;
        return WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
#endif
    }

    // Everything the engine wrote to its output so far.
    const std::string& salida() {
        char buf[4096];
#ifdef _WIN32
        for (;;) {
            DWORD hay = 0;
            if (lectura_ == nullptr || !::PeekNamedPipe(lectura_, nullptr, 0, nullptr, &hay, nullptr) || hay == 0) break;
            DWORD n = 0;
            if (!::ReadFile(lectura_, buf, sizeof buf, &n, nullptr) || n == 0) break;
            leido_.append(buf, n);
        }
#else
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            leido_.append(buf, static_cast<std::size_t>(n));
        }
#endif
        return leido_;
    }

    std::string registro() { return apoyo::leer(apoyo::unir(datos, "registro.log")); }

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

    // The exit status (on POSIX 128 + signal for a signal), or -1 when it
    // does not end in time.
    int estado_final(int ms = ESPERA_MS) {
#ifdef _WIN32
        if (::WaitForSingleObject(proceso_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return -1;
        DWORD codigo = 0;
        ::GetExitCodeProcess(proceso_, &codigo);
        fin_ = true;
        salida();
        return static_cast<int>(codigo);
#else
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
#endif
    }

    // The exit status that `matar` leaves.
#ifdef _WIN32
    static constexpr int MATADO = 137;
#else
    static constexpr int MATADO = 128 + SIGKILL;
#endif

#ifndef _WIN32
    pid_t pid = -1;
    int fd = -1;
#endif
    int puerto = 0;
    std::string datos;

private:
    // The environment of this process, one "NAME=value" text (UTF-8) each.
    static std::vector<std::string> entorno_actual() {
        std::vector<std::string> r;
#ifdef _WIN32
        wchar_t* bloque = ::GetEnvironmentStringsW();
        for (const wchar_t* e = bloque; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
            r.push_back(ficheros::texto_camino(std::filesystem::path(e)));
        }
        if (bloque != nullptr) ::FreeEnvironmentStringsW(bloque);
#else
        for (char** e = environ; *e != nullptr; ++e) r.emplace_back(*e);
#endif
        return r;
    }

#ifdef _WIN32
    void arrancar(const std::vector<std::string>& entorno, Salida como) {
        EXPECT_NE(como, Salida::Terminal) << "sin terminal en Windows";
        if (como == Salida::ConsolaSinVentana || como == Salida::NulaConConsolaSinVentana) {
            arrancar_sin_ventana(entorno, como == Salida::NulaConConsolaSinVentana);
            return;
        }
        std::wstring bloque = bloque_de(entorno);
        SECURITY_ATTRIBUTES heredable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE escritura = nullptr;
        EXPECT_TRUE(::CreatePipe(&lectura_, &escritura, &heredable, 1 << 16));
        ::SetHandleInformation(lectura_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = como == Salida::Tuberia ? escritura : nullptr;
        si.hStdError = escritura;
        PROCESS_INFORMATION pi{};
        std::wstring linea = L"\"" + ancho(binario()) + L"\"";
        // Without a console, as the launcher starts it: the only output is
        // what it is handed here.
        const BOOL ok =
            crear_proceso(linea, TRUE, CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS, bloque.data(), si, pi);
        ::CloseHandle(escritura);
        EXPECT_TRUE(ok) << "no se puede arrancar " << binario() << ": error " << ::GetLastError();
        if (ok) {
            proceso_ = pi.hProcess;
            ::CloseHandle(pi.hThread);
        }
    }

    static std::wstring bloque_de(const std::vector<std::string>& entorno) {
        std::wstring bloque;
        for (const std::string& e : entorno) {
            bloque += ancho(e);
            bloque.push_back(L'\0');
        }
        bloque.push_back(L'\0');
        return bloque;
    }

    // A console of its own without a window; its output can only reach the
    // log. With `nulas`, the standard handles handed over are null (the
    // system puts the console's in their place).
    void arrancar_sin_ventana(const std::vector<std::string>& entorno, bool nulas) {
        std::wstring bloque = bloque_de(entorno);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (nulas) si.dwFlags = STARTF_USESTDHANDLES;
        PROCESS_INFORMATION pi{};
        std::wstring linea = L"\"" + ancho(binario()) + L"\"";
        const BOOL ok = crear_proceso(linea, nulas, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, bloque.data(), si, pi);
        EXPECT_TRUE(ok) << "no se puede arrancar " << binario() << ": error " << ::GetLastError();
        if (ok) {
            proceso_ = pi.hProcess;
            ::CloseHandle(pi.hThread);
        }
    }

    HANDLE proceso_ = nullptr;
    HANDLE lectura_ = nullptr;
#else
    void arrancar(std::vector<std::string> entorno, Salida como) {
        EXPECT_TRUE(como == Salida::Tuberia || como == Salida::Terminal || como == Salida::Cerrada)
            << "una consola sin ventana es de Windows";
        std::vector<char*> envp;
        for (auto& s : entorno) envp.push_back(s.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t acciones;
        posix_spawn_file_actions_init(&acciones);
        int otro = -1;
        if (como == Salida::Terminal) {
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
            if (como == Salida::Tuberia) posix_spawn_file_actions_adddup2(&acciones, otro, 1);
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
#endif

    std::string leido_;
    bool fin_ = false;
};

// ---- Sockets ----

#ifdef _WIN32
using Zocalo = SOCKET;
inline constexpr Zocalo SIN_ZOCALO = INVALID_SOCKET;
// Winsock is started once for the test program.
inline bool iniciar_red() {
    static const bool hecho = [] {
        WSADATA d;
        return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    return hecho;
}
inline void cerrar_socket(Zocalo s) { ::closesocket(s); }
inline std::string error_de_red() { return "error " + std::to_string(::WSAGetLastError()); }
#else
using Zocalo = int;
inline constexpr Zocalo SIN_ZOCALO = -1;
inline bool iniciar_red() { return true; }
inline void cerrar_socket(Zocalo s) { ::close(s); }
inline std::string error_de_red() { return std::strerror(errno); }
#endif

// An IPv4 TCP socket that no child process inherits.
inline Zocalo nuevo_socket() {
    iniciar_red();
#ifdef _WIN32
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline sockaddr_in direccion(int puerto) {
    sockaddr_in dir{};
    dir.sin_family = AF_INET;
    dir.sin_port = htons(static_cast<std::uint16_t>(puerto));
    dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return dir;
}

// Sends the whole of `datos` on `s`; false when the connection fails first.
inline bool enviar_todo(Zocalo s, std::string_view datos) {
    while (!datos.empty()) {
#ifdef _WIN32
        const int n = ::send(s, datos.data(), static_cast<int>(std::min<std::size_t>(datos.size(), 1 << 20)), 0);
#else
        const ssize_t n = ::send(s, datos.data(), datos.size(), MSG_NOSIGNAL);
#endif
        if (n <= 0) return false;
        datos.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes `s` as an aborted request of a browser drops its connection: with a
// reset, not an orderly close.
inline void cortar(Zocalo s) {
    const linger l{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    cerrar_socket(s);
}

// A reply as it came over the wire.
struct Leida {
    std::string linea;
    std::vector<std::pair<std::string, std::string>> cabeceras;
    std::string cuerpo;
    std::string crudo;
    bool completa = false;

    std::optional<std::string> cabecera(const std::string& nombre) const {
        for (const auto& [k, v] : cabeceras) {
            if (texto::minusculas_ascii(k) == texto::minusculas_ascii(nombre)) return v;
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
        fd_ = nuevo_socket();
        const sockaddr_in dir = direccion(puerto);
        conectado = ::connect(fd_, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) == 0;
        EXPECT_TRUE(conectado) << "puerto " << puerto << ": " << error_de_red();
    }
    ~Cliente() { cerrar_socket(fd_); }
    Cliente(const Cliente&) = delete;
    Cliente& operator=(const Cliente&) = delete;

    void enviar(std::string_view datos) { enviar_todo(fd_, datos); }
#ifdef _WIN32
    void cerrar_escritura() { ::shutdown(fd_, SD_SEND); }
#else
    void cerrar_escritura() { ::shutdown(fd_, SHUT_WR); }
#endif

    // Reads until `hecho` says the buffer holds what is wanted, the peer
    // closes, or time runs out. False when the peer closed.
    bool llenar(const std::function<bool()>& hecho, int ms = ESPERA_MS) {
        const auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!hecho()) {
            const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
            if (queda.count() <= 0) return true;
#ifdef _WIN32
            // In slices, looking at the bytes waiting after each, so that a
            // readiness the poll fails to report costs one slice (as in the
            // engine's waits, web/servicio.cpp).
            WSAPOLLFD p{fd_, POLLRDNORM, 0};
            u_long esperando = 0;
            if (::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(queda.count(), 1000))) <= 0 &&
                (::ioctlsocket(fd_, FIONREAD, &esperando) != 0 || esperando == 0)) {
                continue;
            }
            char buf[65536];
            const int n = ::recv(fd_, buf, sizeof buf, 0);
#else
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(queda.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
#endif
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
    Zocalo fd_ = SIN_ZOCALO;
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

// A socket bound to 127.0.0.1:puerto without options; SIN_ZOCALO when the
// port is taken.
inline Zocalo ocupar(int puerto) {
    const Zocalo s = nuevo_socket();
    const sockaddr_in dir = direccion(puerto);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0) {
        cerrar_socket(s);
        return SIN_ZOCALO;
    }
    return s;
}

// A port that is free now, for a test that hands it to the engine as its
// fixed port. Chosen at random below the ports the system gives the local
// ends of connections (from 32768 on Linux, whose sockets wine uses; from
// 49152 on Windows): a connection that another test opens meanwhile can never
// take it, as it could take a port that the system has just handed out. -1
// (which the engine refuses) when none of a thousand tries was free.
inline int puerto_libre_fijo() {
    std::random_device azar;
    std::uniform_int_distribution<int> puertos(20000, 31999);
    for (int intento = 0; intento < 1000; ++intento) {
        const int p = puertos(azar);
        const Zocalo s = ocupar(p);
        if (s != SIN_ZOCALO) {
            cerrar_socket(s);
            return p;
        }
    }
    return -1;
}

// A socket listening on 127.0.0.1:puerto with address reuse on, as a server
// of another program would; SIN_ZOCALO when the port is taken.
inline Zocalo escuchar_reutilizable(int puerto) {
    const Zocalo s = nuevo_socket();
    const int si = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&si), sizeof si);
    const sockaddr_in dir = direccion(puerto);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&dir), sizeof dir) != 0 || ::listen(s, 4) != 0) {
        cerrar_socket(s);
        return SIN_ZOCALO;
    }
    return s;
}

#ifndef _WIN32
// An engine started while this process's soft limit of open files is
// `blando`, so that the engine inherits it (POSIX only).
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
#endif

}  // namespace apoyo
