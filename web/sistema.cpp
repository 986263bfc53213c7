#include "web/sistema.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "common/texto.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
extern char** environ;
#endif

namespace sistema {

namespace {

constexpr std::array<std::string_view, 3> ESQUEMAS = {"https://", "http://", "mailto:"};

#ifdef _WIN32

std::wstring ancho(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

void abrir(const std::string& enlace) {
    const std::wstring w = ancho(enlace);
    if (w.empty()) return;
    // The shell's default handler for the scheme; its outcome is not examined.
    ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

#else

const char* variable(const char* nombre) {
    const char* v = std::getenv(nombre);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Without a graphical session xdg-open would fall back to a text browser on
// the engine's own terminal.
bool hay_escritorio() { return variable("DISPLAY") != nullptr || variable("WAYLAND_DISPLAY") != nullptr; }

// The full path of `nombre` on PATH, or empty.
std::string buscar_programa(const std::string& nombre) {
    const char* path = variable("PATH");
    const std::string lista = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t inicio = 0;
    while (inicio <= lista.size()) {
        std::size_t fin = lista.find(':', inicio);
        if (fin == std::string::npos) fin = lista.size();
        std::string carpeta = lista.substr(inicio, fin - inicio);
        if (carpeta.empty()) carpeta.push_back('.');
        const std::string ruta = carpeta + "/" + nombre;
        struct stat st {};
        if (::stat(ruta.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(ruta.c_str(), X_OK) == 0) return ruta;
        inicio = fin + 1;
    }
    return std::string();
}

// Starts `programa enlace` detached: a first child forks the program and
// ends at once, so the program belongs to init, which reaps it; the caller
// only waits for that first child, which takes no time. Everything the
// children need is prepared here, since after fork() in a threaded process
// only async-signal-safe calls are allowed.
void lanzar(const std::string& programa, const std::string& enlace) {
    std::string arg0 = "xdg-open";
    std::string arg1 = enlace;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    sigset_t ninguna;
    sigemptyset(&ninguna);
    struct sigaction por_defecto {};
    por_defecto.sa_handler = SIG_DFL;
    sigemptyset(&por_defecto.sa_mask);
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    const int tope = max_fd > 0 && max_fd < INT_MAX ? static_cast<int>(max_fd) : 65536;

    const pid_t hijo = ::fork();
    if (hijo < 0) return;
    if (hijo == 0) {
        const pid_t nieto = ::fork();
        if (nieto == 0) {
            ::setsid();
            // The engine ignores SIGPIPE and blocks signals on some threads;
            // the program starts with the defaults.
            ::sigaction(SIGPIPE, &por_defecto, nullptr);
            ::sigaction(SIGINT, &por_defecto, nullptr);
            ::sigaction(SIGTERM, &por_defecto, nullptr);
            ::sigprocmask(SIG_SETMASK, &ninguna, nullptr);
            const int nulo = ::open("/dev/null", O_RDWR);
            if (nulo >= 0) {
                ::dup2(nulo, 0);
                ::dup2(nulo, 1);
                ::dup2(nulo, 2);
            }
            // No socket, database or log descriptor of the engine may live on
            // in the browser.
            if (::close_range(3, ~0U, 0) != 0) {
                for (int fd = 3; fd < tope; ++fd) ::close(fd);
            }
            ::execve(programa.c_str(), argv, environ);
            ::_exit(127);
        }
        ::_exit(0);
    }
    int estado = 0;
    while (::waitpid(hijo, &estado, 0) < 0 && errno == EINTR) {
    }
}

void abrir(const std::string& enlace) {
    if (!hay_escritorio()) return;
    const std::string programa = buscar_programa("xdg-open");
    if (programa.empty()) return;
    lanzar(programa, enlace);
}

#endif

}  // namespace

std::optional<std::string> _enlace(const Json& url) {
    const std::string t = valores::vacio(url) ? std::string() : valores::texto_de(url);
    const std::string inicio = texto::minusculas_ascii(std::string_view(t).substr(0, 8));
    for (const std::string_view esquema : ESQUEMAS) {
        if (std::string_view(inicio).starts_with(esquema)) return t;
    }
    return std::nullopt;
}

void abrir_url(const Json& url) {
    try {
        if (const auto enlace = _enlace(url)) abrir(*enlace);
    } catch (...) {
        // Opening a link never reports anything.
    }
}

}  // namespace sistema
