/*
 * Works out where the program's files live, publishes the data-folder group and supplies the path
 * and file helpers built on the same path rules. Values that depend on the executable and the
 * user's environment are computed once and handed out by reference. The data-folder group is an
 * immutable object behind a shared pointer, swapped under a mutex by start-up or by a later change
 * of folder. Readers of that group go through `actuales`, which runs start-up first, so the
 * pointer is set before it is read. Platform differences stay inside the helpers.
 */
#include "storage/rutas.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "common/entorno.hpp"
#include "common/errores.hpp"
#include "common/texto.hpp"
#include "common/ficheros.hpp"
#include "storage/producto.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace rutas {

namespace {

[[noreturn]] void fallo_nul(std::string_view ruta) {
    // Going through `c_str()` cuts the path at its first NUL, so the error carries only the part
    // before it.
    throw fs::filesystem_error("La ruta contiene un carácter nulo", ficheros::camino(std::string(ruta).c_str()),
                               std::make_error_code(std::errc::invalid_argument));
}

// The failure `que` on `ruta`, with the system's text in UTF-8.
[[noreturn]] void fallo(const char* que, std::string_view ruta, std::error_code ec) {
    throw ficheros::ErrorFicheros(que, ruta, ec);
}

#ifdef _WIN32
std::error_code ultimo_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// How many units of `w` (a path as the system takes it) make its root: the
// drive ("C:\"), or the server and share of a network path, in the long
// form or not. Nothing above it is ever created.
std::size_t largo_raiz(const std::wstring& w) {
    // `i` ends as the length of the root. `C:\datos` gives 3 and `\\?\C:\datos` gives 4 + 3 = 7.
    // For `\\srv\share\x` the scan starts at 2, passes the server to 6 and the share to 12.
    std::size_t i = 0;
    bool red = false;
    if (w.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        i = 8;
        red = true;
    } else if (w.rfind(L"\\\\?\\", 0) == 0) {
        i = 4;
    } else if (w.rfind(L"\\\\", 0) == 0) {
        i = 2;
        red = true;
    }
    if (!red) return w.size() >= i + 3 && w[i + 1] == L':' ? i + 3 : i;
    // The server, then the share.
    for (int parte = 0; parte < 2; ++parte) {
        const std::size_t fin = w.find(L'\\', i);
        // A network path that ends at its server or share is all root.
        if (fin == std::wstring::npos) return w.size();
        i = fin + 1;
    }
    return i;
}

// Creates the folder `w` and every missing parent below its root.
void crear_carpetas_w(const std::wstring& w, std::size_t raiz, const std::string& ruta) {
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
        fallo("No se puede crear la carpeta", ruta, std::make_error_code(std::errc::not_a_directory));
    }
    const std::size_t corte = w.find_last_of(L'\\');
    // Parents come first, and the recursion stops at the root: for `C:\a\b` the cut at 4 is beyond
    // the root length 3, so `C:\a` is handled first; there the cut is at 2 and the recursion ends.
    if (corte != std::wstring::npos && corte > raiz) crear_carpetas_w(w.substr(0, corte), raiz, ruta);
    if (!CreateDirectoryW(w.c_str(), nullptr)) {
        // The error is taken before the next system call can overwrite it. A folder that exists by
        // now, made meanwhile by another thread or process, counts as success.
        const std::error_code ec = ultimo_error();
        const DWORD b = GetFileAttributesW(w.c_str());
        if (b == INVALID_FILE_ATTRIBUTES || (b & FILE_ATTRIBUTE_DIRECTORY) == 0) fallo("No se puede crear la carpeta", ruta, ec);
    }
}
#endif

// The whole file, or no value when it cannot be opened or read.
std::optional<std::string> leer_si_se_puede(const std::string& ruta) {
    try {
        // Only file system errors become "no value"; anything else passes through to the caller.
        return leer_fichero(ruta);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

// Checks the bytes and returns them unchanged. An unreadable file lets callers fall back to a
// default, whereas one with invalid text raises ErrorValor.
std::string decodificar_utf8(const std::string& bytes, const std::string& ruta) {
    if (!texto::utf8_valido(bytes)) {
        throw ErrorValor("El fichero " + ruta + " no es texto UTF-8 válido.");
    }
    return bytes;
}

// The text of an optional value as the pure steps of start-up take it.
const char* o_nulo(const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; }

// Takes the environment's value first, then on POSIX the user's entry in the password database,
// and the current folder as the last resort.
std::string carpeta_personal() {
#ifdef _WIN32
    if (auto p = entorno::variable("USERPROFILE")) return *p;
    return absoluta(".");
#else
    if (auto h = entorno::variable("HOME")) return *h;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return absoluta(".");
#endif
}

// Never modified once `fijas` has built it, which is why references to its strings can be handed
// out without a lock.
struct Fijas {
    std::string app;
    std::string estatico;
    std::string base;
    std::string fichero_carpeta;
};

// The current group, replaced whole under its lock: a reader takes a
// reference to one complete group and never sees a half-replaced one.
std::mutex g_datos_m;
// Null until the first publication. The object it points to is const, so the lock is needed only
// to copy or replace the pointer.
std::shared_ptr<const Datos> g_datos;

// The other three paths derive from the absolute folder, so a later change of the current
// directory does not move them. `/home/u/.orvela` gives `/home/u/.orvela/orvela.db` as BD.
Datos grupo_de(const std::string& carpeta) {
    Datos d;
    d.DATOS = absoluta(carpeta);
    d.BD = unir(d.DATOS, std::string(producto::CLAVE) + ".db");
    d.REGISTRO = unir(d.DATOS, "registro.log");
    d.COPIAS = unir(d.DATOS, "copias");
    return d;
}

// The NUL check and the building of the new group come before the swap, so a path that fails there
// leaves the current group in place. The lock covers the swap alone, and readers do not wait for
// the folders to be created.
void publicar_y_crear(const std::string& carpeta) {
    if (tiene_nul(carpeta)) fallo_nul(carpeta);
    auto nuevo = std::make_shared<const Datos>(grupo_de(carpeta));
    {
        std::lock_guard<std::mutex> cerrojo(g_datos_m);
        g_datos = nuevo;
    }
    crear_carpetas(nuevo->DATOS);
    crear_carpetas(nuevo->COPIAS);
}

const Fijas& fijas() {
    // The language runs this initialiser once even with several threads arriving together; if it
    // throws, the next call tries again. Inside it, each path is built after the one it depends
    // on.
    static const Fijas f = [] {
        Fijas r;
        r.app = _app_de(carpeta_ejecutable());
        r.estatico = unir(r.app, "static");
        // `o_nulo` returns a pointer into the temporary optional, which lives until this whole
        // statement ends, long enough for `_base_de`. The null home makes `_base_de` ask
        // `carpeta_personal`.
        r.base = _base_de(o_nulo(entorno::variable("LOCALAPPDATA")), nullptr);
        r.fichero_carpeta = unir(r.base, "carpeta_datos.txt");
        return r;
    }();
    return f;
}

std::once_flag g_inicio;

}  // namespace

void iniciar() {
    const Fijas& f = fijas();
    // When the block throws, `call_once` leaves the flag unset, so the next `iniciar`, including
    // the one inside `actuales`, tries again and may raise again.
    std::call_once(g_inicio, [&] {
        // Kept in a named variable because the pointer passed to `_datos_de` refers to its text.
        const auto elegida = entorno::variable(std::string(producto::PREFIJO_ENV) + "DATOS");
        const std::string carpeta = _datos_de(o_nulo(elegida), f.fichero_carpeta, f.base);
        publicar_y_crear(carpeta);
    });
}

const std::string& APP() { return fijas().app; }
const std::string& STATIC() { return fijas().estatico; }
const std::string& BASE() { return fijas().base; }
const std::string& FICHERO_CARPETA() { return fijas().fichero_carpeta; }

// The caller shares ownership of the group it receives, so that group stays valid and unchanged
// even if `usar_datos` publishes another one meanwhile.
std::shared_ptr<const Datos> actuales() {
    iniciar();
    std::lock_guard<std::mutex> cerrojo(g_datos_m);
    return g_datos;
}

// Each of these four takes its own snapshot. Code that needs two paths from the same folder should
// call `actuales` once and read both from it, since a change may fall between two calls.
std::string DATOS() { return actuales()->DATOS; }
std::string BD() { return actuales()->BD; }
std::string REGISTRO() { return actuales()->REGISTRO; }
std::string COPIAS() { return actuales()->COPIAS; }

void usar_datos(const std::string& carpeta) {
    // The start-up choice is made first, so that a later start-up never
    // replaces a folder chosen here.
    iniciar();
    publicar_y_crear(carpeta);
}

std::string version() { return _version_de(APP()); }

std::string _version_de(const std::string& app) {
    const std::string ruta = unir(app, "VERSION");
    const auto bytes = leer_si_se_puede(ruta);
    if (!bytes) return "0.0.0";
    return texto::recortar(decodificar_utf8(*bytes, ruta));
}

// A relative path in the file is resolved against the current folder, not against the folder
// holding the file.
std::optional<std::string> _carpeta_elegida(const std::string& fichero) {
    const auto bytes = leer_si_se_puede(fichero);
    if (!bytes) return std::nullopt;
    const std::string t = texto::recortar(decodificar_utf8(*bytes, fichero));
    if (t.empty()) return std::nullopt;
    return absoluta(t);
}

std::optional<std::string> _carpeta_elegida() { return _carpeta_elegida(FICHERO_CARPETA()); }

// An empty value counts as unset. The choice depends on the values, not on the platform: a filled
// `localappdata` gives its `Orvela` subfolder, otherwise a home of `/home/u` gives
// `/home/u/.orvela`.
std::string _base_de(const char* localappdata, const char* home) {
    if (localappdata != nullptr && *localappdata != '\0') {
        return unir(absoluta(localappdata), producto::NOMBRE);
    }
    const std::string personal = (home != nullptr && *home != '\0') ? std::string(home) : carpeta_personal();
    std::string oculta(".");
    oculta += producto::CLAVE;
    return unir(absoluta(personal), oculta);
}

// Precedence is the environment's folder, then the pointer file, then the base folder. The pointer
// file is not read when the environment decides, so invalid text in it raises nothing then.
std::string _datos_de(const char* orvela_datos, const std::string& fichero_carpeta, const std::string& base) {
    if (orvela_datos != nullptr && *orvela_datos != '\0') return absoluta(orvela_datos);
    if (auto elegida = _carpeta_elegida(fichero_carpeta)) return *elegida;
    return base;
}

// An executable with a `static` folder beside it is its own program folder. Otherwise the folder
// `app` next to the executable's folder is taken without checking that it exists: `/opt/x/bin`
// gives `/opt/x/app`.
std::string _app_de(const std::string& carpeta_exe) {
    if (ficheros::estado(unir(carpeta_exe, "static")).tipo == ficheros::Tipo::carpeta) return carpeta_exe;
    return unir(ficheros::texto_camino(ficheros::camino(carpeta_exe).parent_path()), "app");
}

std::string absoluta(std::string_view ruta) {
    if (tiene_nul(ruta)) fallo_nul(ruta);
    fs::path p = ficheros::camino(ruta);
    if (ruta.empty()) p = ".";
    // Works on the text alone: the path need not exist and symbolic links are not followed.
    // `/datos/x/..` normalises to `/datos/`, and the loop below then drops the final separator.
    p = fs::absolute(p).lexically_normal();
    p.make_preferred();
    std::string s = ficheros::texto_camino(p);
    // No trailing separator except at a root ("/" or "C:\").
    while (s.size() > 1 && s.back() == SEPARADOR && ficheros::texto_camino(ficheros::camino(s).root_path()) != s) s.pop_back();
    return s;
}

// Plain text joining: an empty `a` gives `b` alone, and an absolute `b` does not replace `a` as it
// would with `fs::path`, so `/a` and `/b` give `/a//b`.
std::string unir(std::string_view a, std::string_view b) {
    std::string r(a);
    if (!r.empty() && r.back() != SEPARADOR
#ifdef _WIN32
        && r.back() != '/'
#endif
    ) {
        r.push_back(SEPARADOR);
    }
    r.append(b);
    return r;
}

std::string forma_comparable(std::string_view ruta) {
    std::string s = absoluta(ruta);
#ifdef _WIN32
    // Windows compares paths without regard to case.
    std::wstring w = ficheros::camino(s).wstring();
    CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
    s = ficheros::texto_camino(fs::path(w));
#endif
    return s;
}

bool dentro_de(std::string_view ruta, std::string_view carpeta) {
    const std::string r = forma_comparable(ruta);
    std::string c = forma_comparable(carpeta);
    // The closing separator keeps sibling names apart: `/datos2/x` does not start with `/datos/`.
    // It also makes the folder itself count as outside, as `/datos` is shorter than `/datos/`. A
    // root already ends in one.
    if (c.empty() || c.back() != SEPARADOR) c.push_back(SEPARADOR);
    return r.size() > c.size() && r.compare(0, c.size(), c) == 0;
}

bool tiene_nul(std::string_view ruta) { return ruta.find('\0') != std::string_view::npos; }

std::string leer_fichero(const std::string& ruta) {
    if (tiene_nul(ruta)) fallo_nul(ruta);
    // Binary mode keeps the bytes as stored, with no line-ending translation on Windows.
    std::ifstream f(ficheros::sistema(ruta), std::ios::binary);
    if (!f) fallo("No se puede abrir el fichero", ruta, std::make_error_code(std::errc::io_error));
    std::string contenido((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) fallo("No se puede leer el fichero", ruta, std::make_error_code(std::errc::io_error));
    return contenido;
}

void crear_carpetas(const std::string& carpeta) {
    if (tiene_nul(carpeta)) fallo_nul(carpeta);
#ifdef _WIN32
    // By hand: the standard library creates no folder past MAX_PATH.
    const std::wstring destino = ficheros::sistema(absoluta(carpeta)).wstring();
    crear_carpetas_w(destino, largo_raiz(destino), carpeta);
#else
    const fs::path destino = ficheros::camino(absoluta(carpeta));
    std::error_code ec;
    if (fs::is_directory(destino, ec)) return;
    fs::path actual;
    // Walks down from the root, one component longer each time: `/`, `/home`, `/home/u`. Folders
    // that already exist keep their permissions.
    for (const auto& parte : destino) {
        actual /= parte;
        if (fs::is_directory(actual, ec)) continue;
        // EEXIST is tolerated because another process may have just made the folder; the check
        // that follows tells a folder from some other entry with that name.
        if (::mkdir(actual.c_str(), 0700) != 0 && errno != EEXIST) {
            fallo("No se puede crear la carpeta", actual.string(), std::error_code(errno, std::generic_category()));
        }
        if (!fs::is_directory(actual, ec)) {
            fallo("No se puede crear la carpeta", actual.string(), std::make_error_code(std::errc::not_a_directory));
        }
    }
#endif
}

bool crear_exclusivo(const std::string& ruta) {
    if (tiene_nul(ruta)) fallo_nul(ruta);
#ifdef _WIN32
    // CREATE_NEW makes the existence test and the creation one step, so of two callers racing for
    // a name only one gets true.
    HANDLE h = CreateFileW(ficheros::sistema(ruta).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
        fallo("No se puede crear el fichero", ruta, std::error_code(static_cast<int>(e), std::system_category()));
    }
    CloseHandle(h);
    return true;
#else
    // O_EXCL gives the same single step here, and a symbolic link with that name counts as
    // existing even if its target does not.
    const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        fallo("No se puede crear el fichero", ruta, std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    return true;
#endif
}

void escribir_fichero(const std::string& ruta, std::string_view contenido) {
    if (tiene_nul(ruta)) fallo_nul(ruta);
    // The temporary file sits in the same folder so that the rename stays within one file system.
    const std::string temporal = ruta + ".tmp";
#ifdef _WIN32
    {
        std::ofstream f(ficheros::sistema(temporal), std::ios::binary | std::ios::trunc);
        f.write(contenido.data(), static_cast<std::streamsize>(contenido.size()));
        // Closed before the test so that a failure while flushing the last bytes is seen too, and
        // before the rename, which needs the file released.
        f.close();
        if (!f) fallo("No se puede escribir el fichero", temporal, std::make_error_code(std::errc::io_error));
    }
    try {
        ficheros::renombrar(temporal, ruta);
    } catch (...) {
        ficheros::borrar(temporal);
        throw;
    }
#else
    const int fd = ::open(temporal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fallo("No se puede escribir el fichero", temporal, std::error_code(errno, std::generic_category()));
    }
    std::size_t escrito = 0;
    // `write` may take fewer bytes than asked: if 4 of 10 are accepted, the next turn sends 6 from
    // offset 4. A call interrupted by a signal is simply repeated.
    while (escrito < contenido.size()) {
        const ssize_t n = ::write(fd, contenido.data() + escrito, contenido.size() - escrito);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because `close` and `unlink` may overwrite errno.
            const int e = errno;
            ::close(fd);
            ::unlink(temporal.c_str());
            fallo("No se puede escribir el fichero", temporal, std::error_code(e, std::generic_category()));
        }
        escrito += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(temporal.c_str());
        fallo("No se puede escribir el fichero", temporal, std::error_code(e, std::generic_category()));
    }
    // On POSIX the rename replaces the target in one step, so a reader opening `ruta` finds either
    // the former content or the whole new one.
    if (::rename(temporal.c_str(), ruta.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporal.c_str());
        fallo("No se puede escribir el fichero", ruta, std::error_code(e, std::generic_category()));
    }
#endif
}

std::string carpeta_ejecutable() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return ficheros::texto_camino(fs::path(buf).parent_path());
#else
    std::error_code ec;
    // This link exists where Linux's `/proc` is mounted; if it cannot be read, the current folder
    // is used instead.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return absoluta(".");
    return ficheros::texto_camino(exe.parent_path());
#endif
}

}  // namespace rutas
