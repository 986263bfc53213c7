#include "web/sistema.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/entorno.hpp"
#include "common/errores.hpp"
#include "common/texto.hpp"
#include "common/ficheros.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"
#include "web/salida.hpp"

#ifdef _WIN32
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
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

#ifdef _WIN32

// ---- Records laid out for the platform ----

// The hook procedure of a file dialog.
using GanchoOfn = UINT_PTR(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

// The platform's OPENFILENAMEW record, every field in its order and type.
struct _OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPWSTR lpstrFile;
    DWORD nMaxFile;
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt;
    LPARAM lCustData;
    GanchoOfn lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};

// The platform's DATA_BLOB record.
struct _BLOB {
    DWORD cbData;
    BYTE* pbData;
};

static_assert(sizeof(_OPENFILENAMEW) == sizeof(OPENFILENAMEW));
static_assert(offsetof(_OPENFILENAMEW, lpstrFile) == offsetof(OPENFILENAMEW, lpstrFile));
static_assert(offsetof(_OPENFILENAMEW, Flags) == offsetof(OPENFILENAMEW, Flags));
static_assert(offsetof(_OPENFILENAMEW, lpstrDefExt) == offsetof(OPENFILENAMEW, lpstrDefExt));
static_assert(offsetof(_OPENFILENAMEW, FlagsEx) == offsetof(OPENFILENAMEW, FlagsEx));
static_assert(sizeof(_BLOB) == sizeof(DATA_BLOB));
static_assert(offsetof(_BLOB, pbData) == offsetof(DATA_BLOB, pbData));

// At most one file dialog is open in the process at a time.
std::mutex _mutex_dialogo;

#endif

namespace {

constexpr std::array<std::string_view, 3> ESQUEMAS = {"https://", "http://", "mailto:"};

constexpr const char* NO_CIFRADO = "No se ha podido cifrar la clave (DPAPI).";

// Replacements for the platform's dialogs and shell, when they are set.
std::atomic<MostrarDialogo> g_sustituto{nullptr};
std::atomic<AbrirConShell> g_shell{nullptr};

// `bytes` as text, when they are UTF-8.
std::string como_texto(std::string bytes) {
    if (!texto::utf8_valido(bytes)) throw ErrorValor("La clave guardada no es texto UTF-8 válido.");
    return bytes;
}

#ifdef _WIN32

// ---- Library bindings ----

using FnDialogo = BOOL(WINAPI*)(_OPENFILENAMEW*);
using FnVentana = HWND(WINAPI*)();
using FnVisible = BOOL(WINAPI*)(HWND);
using FnOtraVentana = HWND(WINAPI*)(HWND, UINT);
using FnProteger = BOOL(WINAPI*)(_BLOB*, LPCWSTR, _BLOB*, PVOID, PVOID, DWORD, _BLOB*);
using FnDesproteger = BOOL(WINAPI*)(_BLOB*, LPWSTR*, _BLOB*, PVOID, PVOID, DWORD, _BLOB*);
using FnLiberar = HLOCAL(WINAPI*)(HLOCAL);
using FnIniciarCom = HRESULT(WINAPI*)(LPVOID, DWORD);
using FnTerminarCom = void(WINAPI*)();

// The function `nombre` of the library `m`, or nullptr.
template <class F>
F funcion(HMODULE m, const char* nombre) {
    if (m == nullptr) return nullptr;
    // Through the generic function type, which converts to any other.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, nombre)));
}

struct Bibliotecas {
    HMODULE k32 = nullptr;
    HMODULE crypt32 = nullptr;
    HMODULE comdlg32 = nullptr;
    HMODULE user32 = nullptr;
    FnLiberar liberar = nullptr;            // LocalFree
    FnProteger proteger = nullptr;          // CryptProtectData
    FnDesproteger desproteger = nullptr;    // CryptUnprotectData
    FnDialogo abrir = nullptr;              // GetOpenFileNameW
    FnDialogo guardar = nullptr;            // GetSaveFileNameW
    FnVentana ventana_delante = nullptr;    // GetForegroundWindow
    FnVisible visible = nullptr;            // IsWindowVisible
    FnOtraVentana otra_ventana = nullptr;   // GetWindow
};

Bibliotecas enlazar() {
    Bibliotecas b;
    b.k32 = LoadLibraryW(L"kernel32.dll");
    b.crypt32 = LoadLibraryW(L"crypt32.dll");
    b.comdlg32 = LoadLibraryW(L"comdlg32.dll");
    b.user32 = LoadLibraryW(L"user32.dll");
    b.liberar = funcion<FnLiberar>(b.k32, "LocalFree");
    b.proteger = funcion<FnProteger>(b.crypt32, "CryptProtectData");
    b.desproteger = funcion<FnDesproteger>(b.crypt32, "CryptUnprotectData");
    b.abrir = funcion<FnDialogo>(b.comdlg32, "GetOpenFileNameW");
    b.guardar = funcion<FnDialogo>(b.comdlg32, "GetSaveFileNameW");
    b.ventana_delante = funcion<FnVentana>(b.user32, "GetForegroundWindow");
    b.visible = funcion<FnVisible>(b.user32, "IsWindowVisible");
    b.otra_ventana = funcion<FnOtraVentana>(b.user32, "GetWindow");
    return b;
}

// Bound once, when the program loads, and kept for the life of the process.
const Bibliotecas BIB = enlazar();

// Frees memory that a platform call allocated for its result.
class Liberar {
public:
    explicit Liberar(void* p) : p_(p) {}
    ~Liberar() {
        if (p_ != nullptr && BIB.liberar != nullptr) BIB.liberar(p_);
    }
    Liberar(const Liberar&) = delete;
    Liberar& operator=(const Liberar&) = delete;

private:
    void* p_;
};

// ---- Text conversions ----

std::wstring ancho(std::string_view s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string estrecho(std::wstring_view w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The system's text for an error code, as a sentence.
std::string texto_de_error(DWORD codigo) { return errores::del_sistema(static_cast<int>(codigo)) + "."; }

// ---- Dialogs ----

constexpr DWORD TAMANO_BUFFER = 4096;

// The body of the dialog thread.
void hilo(bool guardar, _OPENFILENAMEW& ofn, std::optional<bool>& ok) {
    HMODULE ole32 = LoadLibraryW(L"ole32.dll");
    const FnIniciarCom iniciar = funcion<FnIniciarCom>(ole32, "CoInitializeEx");
    const FnTerminarCom terminar = funcion<FnTerminarCom>(ole32, "CoUninitialize");
    if (iniciar != nullptr) iniciar(nullptr, 2);  // single-threaded apartment
    try {
        const FnDialogo f = guardar ? BIB.guardar : BIB.abrir;
        if (f != nullptr) ok = f(&ofn) != 0;
    } catch (const std::exception& e) {
        salida::informar(errores::describir(e));
    }
    if (terminar != nullptr) terminar();
    if (ole32 != nullptr) FreeLibrary(ole32);
}

std::optional<std::string> dialogo_nativo(const Dialogo& d) {
    std::vector<wchar_t> buf(TAMANO_BUFFER, L'\0');
    const std::wstring nombre = ancho(d.nombre);
    std::copy_n(nombre.begin(), std::min<std::size_t>(nombre.size(), TAMANO_BUFFER - 1), buf.begin());
    const std::wstring filtro(d.filtro);  // ends in NUL like every std::wstring
    const std::wstring titulo = ancho(d.titulo);
    const std::wstring extension = ancho(d.extension);

    _OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(_OPENFILENAMEW);
    ofn.hwndOwner = BIB.ventana_delante != nullptr ? BIB.ventana_delante() : nullptr;
    ofn.lpstrFilter = filtro.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buf.data();
    ofn.nMaxFile = TAMANO_BUFFER;
    ofn.lpstrTitle = titulo.c_str();
    ofn.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | (d.guardar ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);

    std::optional<bool> ok;
    {
        const std::lock_guard<std::mutex> cerrojo(_mutex_dialogo);
        std::thread dialogo([&] { hilo(d.guardar, ofn, ok); });
        dialogo.join();
    }
    const std::wstring_view elegido(buf.data());
    if (ok != true || elegido.empty()) return std::nullopt;
    return estrecho(elegido);
}

// ---- Links ----

void abrir(const std::string& enlace) {
    const std::wstring w = ancho(enlace);
    if (w.empty()) return;
    // The shell's default handler for the scheme; its outcome is not examined.
    ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// ---- Data protection ----

// The input record of a protection call over a private copy of `datos`; the
// buffer must outlive the call.
std::pair<_BLOB, std::unique_ptr<BYTE[]>> _blob(std::string_view datos) {
    if (datos.size() > 0xFFFFFFFFu) throw ErrorValor("La clave es demasiado larga.");
    auto buffer = std::make_unique<BYTE[]>(datos.size());
    if (!datos.empty()) std::memcpy(buffer.get(), datos.data(), datos.size());
    const _BLOB b{static_cast<DWORD>(datos.size()), buffer.get()};
    return {b, std::move(buffer)};
}

// The bytes of an output record, freed afterwards in every case.
std::string tomar(const _BLOB& salida) {
    const Liberar guardia(salida.pbData);
    return std::string(reinterpret_cast<const char*>(salida.pbData), salida.cbData);
}

#else

// Without a graphical session xdg-open would fall back to a text browser on
// the engine's own terminal.
bool hay_escritorio() {
    return entorno::variable("DISPLAY").has_value() || entorno::variable("WAYLAND_DISPLAY").has_value();
}

// The full path of `nombre` on PATH, or empty.
std::string buscar_programa(const std::string& nombre) {
    const std::string lista = entorno::variable("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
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

// ---- Base64 ----

constexpr std::string_view ALFABETO = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valor_base64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// ---- File dialogs ----

void _sustituir_dialogo(MostrarDialogo f) { g_sustituto.store(f); }

std::optional<std::string> _dialogo(const Dialogo& d) {
    if (const MostrarDialogo f = g_sustituto.load()) {
        std::optional<std::string> r = f(d);
        if (r && r->empty()) return std::nullopt;
        return r;
    }
#ifdef _WIN32
    return dialogo_nativo(d);
#else
    return std::nullopt;
#endif
}

std::optional<std::string> elegir_fichero(std::wstring_view filtro, std::string_view titulo) {
    return _dialogo(Dialogo{.guardar = false, .filtro = filtro, .titulo = titulo, .nombre = "", .extension = ""});
}

std::optional<std::string> elegir_destino(std::string_view nombre, std::wstring_view filtro, std::string_view titulo,
                                          std::string_view extension) {
    return _dialogo(
        Dialogo{.guardar = true, .filtro = filtro, .titulo = titulo, .nombre = nombre, .extension = extension});
}

// ---- The console ----

bool consola_a_la_vista() {
#ifdef _WIN32
    const HWND ventana = GetConsoleWindow();
    if (ventana == nullptr || BIB.visible == nullptr) return false;
    if (BIB.visible(ventana)) return true;
    // A terminal that hosts the console in a window of its own (a pseudo
    // console) owns the console's hidden window: its own window is the one
    // the user sees.
    const HWND duena = BIB.otra_ventana != nullptr ? BIB.otra_ventana(ventana, GW_OWNER) : nullptr;
    return duena != nullptr && BIB.visible(duena);
#else
    return ::isatty(1) == 1;
#endif
}

// ---- Folders ----

std::optional<std::string> _carpeta_existente(const std::string& ruta) {
    if (ruta.empty() || rutas::tiene_nul(ruta)) return std::nullopt;
    if (ficheros::estado(ruta).tipo != ficheros::Tipo::carpeta) return std::nullopt;
    return ruta;
}

void _sustituir_shell(AbrirConShell f) { g_shell.store(f); }

void abrir_explorador(const std::string& ruta) {
    const std::optional<std::string> carpeta = _carpeta_existente(ruta);
    if (!carpeta) return;
    if (const AbrirConShell f = g_shell.load()) {
        f(Abrir::Carpeta, *carpeta);
        return;
    }
#ifdef _WIN32
    const std::wstring w = ficheros::camino(*carpeta).wstring();
    const HINSTANCE r = ShellExecuteW(nullptr, nullptr, w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const INT_PTR codigo = reinterpret_cast<INT_PTR>(r);
    if (codigo <= 32) {
        const DWORD ultimo = GetLastError();
        throw ErrorSistema(texto_de_error(ultimo != 0 ? ultimo : static_cast<DWORD>(codigo)));
    }
#endif
    // Elsewhere there is no file explorer to hand the folder to.
}

// ---- Links ----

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
        if (const auto enlace = _enlace(url)) {
            if (const AbrirConShell f = g_shell.load()) f(Abrir::Enlace, *enlace);
            else abrir(*enlace);
        }
    } catch (...) {
        // Opening a link never reports anything.
    }
}

// ---- Protection of a text for the current user ----

std::string _base64(std::string_view bytes) {
    std::string r;
    r.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        r.push_back(ALFABETO[n >> 18]);
        r.push_back(ALFABETO[(n >> 12) & 63]);
        r.push_back(ALFABETO[(n >> 6) & 63]);
        r.push_back(ALFABETO[n & 63]);
    }
    const std::size_t quedan = bytes.size() - i;
    if (quedan > 0) {
        unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (quedan == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        r.push_back(ALFABETO[n >> 18]);
        r.push_back(ALFABETO[(n >> 12) & 63]);
        r.push_back(quedan == 2 ? ALFABETO[(n >> 6) & 63] : '=');
        r.push_back('=');
    }
    return r;
}

std::string _de_base64(std::string_view texto) {
    std::string r;
    r.reserve(texto.size() / 4 * 3);
    unsigned acumulado = 0;
    int posicion = 0;  // symbols of the current group of four
    int relleno = 0;   // "=" seen since the last symbol
    for (const char c : texto) {
        if (c == '=') {
            // Enough padding after two or three symbols ends the data.
            if (posicion >= 2 && posicion + ++relleno >= 4) {
                // The last group's bytes: one after two symbols, two after three.
                if (posicion == 2) {
                    r.push_back(static_cast<char>((acumulado >> 4) & 0xFF));
                } else {
                    r.push_back(static_cast<char>((acumulado >> 10) & 0xFF));
                    r.push_back(static_cast<char>((acumulado >> 2) & 0xFF));
                }
                return r;
            }
            continue;
        }
        const int v = valor_base64(c);
        if (v < 0) continue;
        relleno = 0;
        acumulado = (acumulado << 6) | static_cast<unsigned>(v);
        if (++posicion == 4) {
            r.push_back(static_cast<char>((acumulado >> 16) & 0xFF));
            r.push_back(static_cast<char>((acumulado >> 8) & 0xFF));
            r.push_back(static_cast<char>(acumulado & 0xFF));
            acumulado = 0;
            posicion = 0;
        }
    }
    if (posicion != 0) throw ErrorValor("La clave guardada no está bien codificada en Base64.");
    return r;
}

std::string cifrar(std::string_view texto) {
    if (texto.empty()) return std::string();
#ifdef _WIN32
    const auto entrada = _blob(texto);
    _BLOB dentro = entrada.first;
    _BLOB salida{};
    const std::wstring descripcion = ancho(producto::NOMBRE);
    // Flag 1: the platform may never prompt the user. No machine-wide flag,
    // so only the current Windows user can unprotect the result.
    if (BIB.proteger == nullptr ||
        BIB.proteger(&dentro, descripcion.c_str(), nullptr, nullptr, nullptr, 1, &salida) == 0) {
        throw ErrorSistema(NO_CIFRADO);
    }
    return "dpapi:" + _base64(tomar(salida));
#else
    throw ErrorSistema(NO_CIFRADO);
#endif
}

std::string descifrar(std::string_view texto) {
    if (texto.empty()) return std::string();
    if (texto.starts_with("b64:")) return como_texto(_de_base64(texto.substr(4)));
    if (!texto.starts_with("dpapi:")) return std::string(texto);
#ifdef _WIN32
    const auto entrada = _blob(_de_base64(texto.substr(6)));
    _BLOB dentro = entrada.first;
    _BLOB salida{};
    if (BIB.desproteger == nullptr ||
        BIB.desproteger(&dentro, nullptr, nullptr, nullptr, nullptr, 1, &salida) == 0) {
        // Protected for another user or on another computer, or damaged.
        return std::string();
    }
    return como_texto(tomar(salida));
#else
    // Without the platform's protection a protected text cannot be read;
    // it is never handed back as if it were the secret.
    return std::string();
#endif
}

// ---- Computer ----

std::string nombre_equipo() {
    const std::string nombre = entorno::variable("COMPUTERNAME").value_or("equipo");
    std::size_t pos = 0;
    for (int i = 0; i < 60 && pos < nombre.size(); ++i) texto::siguiente(nombre, pos);
    return nombre.substr(0, pos);
}

}  // namespace sistema
