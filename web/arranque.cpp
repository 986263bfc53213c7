// The engine's process life: standard descriptors, log set-up, the start-up
// sequence with its start and stop lines, the interrupt and the exit status.
#include "web/arranque.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "common/entorno.hpp"
#include "common/errores.hpp"
#include "storage/db.hpp"
#include "common/ficheros.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"
#include "web/reposo.hpp"
#include "web/salida.hpp"
#include "web/servicio.hpp"
#include "web/sistema.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace server {

namespace {

server::Interrupcion g_interrupcion{false};

extern "C" void al_interrumpir(int) { g_interrupcion.store(true, std::memory_order_relaxed); }

// Whether the program's own variable ORVELA_<sufijo> is "1".
bool es_uno(std::string_view sufijo) {
    return entorno::variable(std::string(producto::PREFIJO_ENV) + std::string(sufijo)) == "1";
}

// Opens /dev/null on any of the descriptors 0 to 2 that is not open, so that
// no file the engine opens later takes their place. Returns whether standard
// output was missing.
bool asegurar_descriptores() {
#ifdef _WIN32
    return _fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) < 0;
#else
    bool salida_ausente = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (fd == 1) salida_ausente = true;
            const int nulo = ::open("/dev/null", O_RDWR);
            if (nulo >= 0 && nulo != fd) {
                ::dup2(nulo, fd);
                ::close(nulo);
            }
        }
    }
    return salida_ausente;
#endif
}

// Every connection holds a socket and, once it reads the database, the
// database's files: the soft limit of open files goes up to the hard one, so
// that a few hundred idle connections do not lock the others out.
void subir_limite_de_ficheros() {
#ifndef _WIN32
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
#endif
}

void trazar(const std::exception& e) { salida::informar(errores::describir(e)); }

// How long the stop waits, at most, for the database work in progress to end
// and for the checkpoint of the journal.
constexpr std::chrono::milliseconds PLAZO_DE_PARADA{2000};

// Before the process ends: no database work starts any more (the gate is
// held until the end, when it comes in time), and the journal is folded into
// the database file, so that orvela.db alone holds every write that was
// answered. Never fails and never waits past its time.
void cerrar_la_base() {
    static std::optional<db::Mantenimiento> hasta_el_final;
    try {
        hasta_el_final.emplace(PLAZO_DE_PARADA);
        db::volcar_al_salir(PLAZO_DE_PARADA);
    } catch (const std::exception&) {
        // The journal stays beside the file; SQLite reads it at the next start.
    }
}

}  // namespace

// ---- Log set-up ----

void _registro(bool salida_ausente) {
#ifdef _WIN32
    // A console that nobody can see (a launcher started the engine with
    // CREATE_NO_WINDOW, or with no handles of its own) is no console: the
    // output goes to the log as when there is no output at all.
    if (!salida_ausente && _isatty(_fileno(stdout))) {
        if (sistema::consola_a_la_vista()) return;
        salida_ausente = true;
    }
    const std::string ruta = rutas::REGISTRO();
    const ficheros::Estado e = ficheros::estado(ruta);
    if (e.tipo == ficheros::Tipo::fichero && e.tamano > LIMITE_REGISTRO) {
        try {
            ficheros::renombrar(ruta, ruta + ".1");
        } catch (const std::exception&) {
            // Another program holds it: it is appended to as it is.
        }
    }
    // Opened for appending, created when missing, and shared whole: another
    // program (a log viewer, a second engine on the same folder) may read,
    // write, rename or remove it meanwhile. In text mode: its lines end in
    // CR LF like those of a console.
    const HANDLE h = CreateFileW(ficheros::sistema(ruta).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_TEXT);
    if (fd < 0) {
        CloseHandle(h);
        return;
    }
    std::FILE* f = _fdopen(fd, "a");
    if (f == nullptr) {
        _close(fd);
        return;
    }
    if (salida_ausente || !es_uno("LANZADOR")) {
        salida::al_registro(f);
        // What the C runtime itself writes to standard output and error
        // (a report of std::terminate) goes to the log too where the runtime
        // allows it; the engine's own lines never depend on that.
        std::fflush(stdout);
        std::fflush(stderr);
        _dup2(_fileno(f), 1);
        _dup2(_fileno(f), 2);
    } else {
        std::fclose(f);
    }
#else
    // A run from a terminal keeps writing there and touches no log file.
    if (!salida_ausente && ::isatty(1)) return;
    const std::string ruta = rutas::REGISTRO();
    struct stat st {};
    if (::stat(ruta.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > LIMITE_REGISTRO) {
        // When it cannot be moved aside, it is appended to as it is.
        static_cast<void>(::rename(ruta.c_str(), (ruta + ".1").c_str()));
    }
    const int fd = ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (!salida_ausente && es_uno("LANZADOR")) {
        ::close(fd);
        return;
    }
    std::FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
        ::close(fd);
        return;
    }
    salida::al_registro(f);
    // Descriptors 1 and 2 become the log as well, for whatever else writes
    // to them (a report of std::terminate or of a sanitizer).
    std::fflush(stdout);
    std::fflush(stderr);
    if (::dup2(fd, 1) >= 0) ::dup2(fd, 2);
#endif
}

// ---- The engine ----

int main() {
    const bool salida_ausente = asegurar_descriptores();
    subir_limite_de_ficheros();
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        rutas::iniciar();
    } catch (const std::exception& e) {
        trazar(e);
        return 1;
    }
    _registro(salida_ausente);

    Servidor* s = nullptr;
    int puerto = 0;
    try {
        db::conexion();
        // A new or migrated schema is work like any other write.
        if (db::escrituras() > 0) reposo::trabajo();
        s = &crear_servidor(puerto_libre());
        // A fixed port of 0 listens where the system says; say that port.
        puerto = puerto_de(*s);
    } catch (const std::exception& e) {
        trazar(e);
        return 1;
    }

#ifndef _WIN32
    // From here on an interrupt is a normal stop, before the start line says
    // that the engine runs. SA_RESTART lets a write of a line go on; the poll
    // of the serve loop is never restarted and returns at once.
    struct sigaction sa {};
    sa.sa_handler = al_interrumpir;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
#else
    std::signal(SIGINT, al_interrumpir);
#endif

    const std::string linea = std::string(producto::NOMBRE) + " " + rutas::version() + " escuchando en http://127.0.0.1:" +
                              std::to_string(puerto) + "  datos: " + rutas::DATOS() + "\n";
    salida::escribir(linea);

    if (!es_uno("SIN_NAVEGADOR")) sistema::abrir_url("http://127.0.0.1:" + std::to_string(puerto) + "/");

    // While the engine runs, what the journal holds reaches the database file
    // a moment after the last write, so that a copy of orvela.db taken by
    // hand is never more than a few seconds behind.
    reposo::al_reposar([] { db::volcar_diario(); });
    // The memory that a large request freed goes back to the system a moment
    // after it, while the engine is idle.
    reposo::al_reposar([] { server::devolver_memoria(); });
    reposo::vigilar();

    int estado = 0;
    std::optional<std::string> fallo;
    try {
        servir(*s, g_interrupcion);
    } catch (const std::exception& e) {
        fallo = errores::describir(e);
        estado = 1;
    }
    cerrar_la_base();
    const std::string fin = std::string(producto::NOMBRE) + " detenido.\n";
    salida::escribir(fin);
    if (fallo) salida::informar(*fallo);
    // Connection threads may still be running: end here, without running
    // the destructors of static objects under them.
    std::_Exit(estado);
}

}  // namespace server
