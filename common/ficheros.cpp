/*
 * Turns UTF-8 path text into the form the platform takes and asks the system about entries through
 * it. On Windows the text is widened and, when long, given the long prefix inside sistema, and
 * names from the system come back through estrecho; elsewhere the bytes pass unchanged. Queries
 * such as estado, nombres and en_uso catch exceptions and report failure in their result, while
 * renombrar throws. The file operations do not check names themselves, so a caller that wants
 * Windows' rules applied must call comprobar_nombre first.
 */
#include "common/ficheros.hpp"

#include <array>
#include <cerrno>

#include "common/errores.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ficheros {

fs::path camino(std::string_view s) {
#ifdef _WIN32
    // The char8_t string tells the library that the bytes are UTF-8; a plain char string would be
    // read in the process's code page and garble accented names.
    return fs::path(std::u8string(s.begin(), s.end()));
#else
    return fs::path(std::string(s));
#endif
}

std::string texto_camino(const fs::path& p) {
#ifdef _WIN32
    // u8string gives UTF-8 whatever the code page is, but as char8_t, so the bytes are copied one
    // by one into an ordinary string.
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
#else
    return p.string();
#endif
}

namespace {

// ---- Windows' rules for names ----

bool es_separador(char c) { return c == '\\' || c == '/'; }

// Changes ASCII letters alone and ignores the locale, so bytes of multi-byte characters pass
// through intact.
char minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares byte by byte. Accented letters must match exactly, which is enough for the reserved
// names, all of them ASCII.
bool igual_sin_caso(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (minuscula(a[i]) != minuscula(b[i])) return false;
    }
    return true;
}

bool empieza_sin_caso(std::string_view s, std::string_view prefijo) {
    return s.size() >= prefijo.size() && igual_sin_caso(s.substr(0, prefijo.size()), prefijo);
}

// Whether `c` (one component) names a device wherever it stands: the part
// before its first dot, blanks at its end dropped, is a reserved name.
bool es_dispositivo(std::string_view c) {
    // With no dot, find gives npos and substr keeps the whole component. "nul.tar.gz" leaves
    // "nul", and "con .txt" leaves "con " and then "con".
    std::string_view base = c.substr(0, c.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (const std::string_view n : {"con", "prn", "aux", "nul"}) {
        if (igual_sin_caso(base, n)) return true;
    }
    if (!empieza_sin_caso(base, "com") && !empieza_sin_caso(base, "lpt")) return false;
    // The prefix test above guarantees three bytes, so substr cannot throw. "COM7" leaves "7" and
    // is a device; "COM10" leaves "10" and "com" leaves nothing, so both are ordinary names.
    const std::string_view cifra = base.substr(3);
    if (cifra.size() == 1) return cifra[0] >= '0' && cifra[0] <= '9';
    // The superscript digits one, two and three, in UTF-8.
    return cifra == "\xC2\xB9" || cifra == "\xC2\xB2" || cifra == "\xC2\xB3";
}

bool caracter_prohibido(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this conversion.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) return true;
    for (const char p : {'<', '>', ':', '"', '|', '?', '*'}) {
        if (c == p) return true;
    }
    return false;
}

std::string rechazo(std::string_view nombre, const char* porque) {
    return "El nombre «" + std::string(nombre) + "» no es válido en Windows: " + porque;
}

#ifdef _WIN32

// ---- UTF-16 ----

std::wstring ancho(std::string_view s) { return camino(s).wstring(); }

std::string estrecho(const std::wstring& w) { return texto_camino(fs::path(w)); }

// Must be read straight after the call that failed: another system call may replace the thread's
// last error.
std::error_code ultimo_error() { return std::error_code(static_cast<int>(GetLastError()), std::system_category()); }

// substr cuts at the end of `s`, so a text shorter than the prefix compares unequal instead of
// failing.
bool empieza(std::wstring_view s, std::wstring_view p) { return s.substr(0, p.size()) == p; }

// The absolute, normal form of `w` as the system's full-path function gives
// it; `w` itself when the system cannot give one.
std::wstring completa(const std::wstring& w) {
    if (w.empty()) return w;
    std::wstring r(w.size() + MAX_PATH, L'\0');
    // The current folder can change between two calls and make the result longer again, so the
    // size is retried a few times, not without end.
    for (int intento = 0; intento < 4; ++intento) {
        const DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(r.size()), r.data(), nullptr);
        if (n == 0) return w;
        // On success the count leaves out the final null and is below the buffer's size; when the
        // buffer is too small it is the size needed, null included.
        if (n < r.size()) {
            r.resize(n);
            return r;
        }
        r.resize(n + 1);
    }
    return w;
}

// Measures the absolute form but returns `w` itself when that is short, so a short relative path
// stays relative. The prefix goes on the completed form because Windows does not resolve "/", "."
// or ".." behind \\?\.
std::wstring larga(const std::wstring& w, std::size_t limite) {
    // Already in the long form, or a device: the system takes it as it is.
    if (empieza(w, L"\\\\?\\") || empieza(w, L"\\\\.\\") || empieza(w, L"//?/") || empieza(w, L"//./")) return w;
    const std::wstring c = completa(w);
    if (c.size() < limite) return w;
    // Both leading backslashes are replaced: \\srv\datos\a becomes \\?\UNC\srv\datos\a.
    if (empieza(c, L"\\\\")) return L"\\\\?\\UNC\\" + c.substr(2);
    if (c.size() >= 3 && c[1] == L':' && c[2] == L'\\') return L"\\\\?\\" + c;
    return w;
}

// Owns one system handle and closes it on leaving scope, by return or exception. Copying is barred
// because two owners would close the same handle twice.
class Manija {
public:
    explicit Manija(HANDLE h) : h_(h) {}
    ~Manija() {
        if (valida()) CloseHandle(h_);
    }
    Manija(const Manija&) = delete;
    Manija& operator=(const Manija&) = delete;
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
    bool valida() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// Sharing everything keeps our own opening from clashing with access others already have. A
// refusal for sharing then comes from what the other program does not allow.
constexpr DWORD COMPARTIR_TODO = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The entry itself, links followed, opened only to read its attributes (which
// no other program's sharing refuses).
Manija abrir_atributos(std::string_view ruta) {
    // The backup flag is what lets CreateFileW open a folder; without it estado and mismo_fichero
    // would fail on folders.
    return Manija(CreateFileW(sistema(ruta).c_str(), FILE_READ_ATTRIBUTES, COMPARTIR_TODO, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

long long nanosegundos(FILETIME t) {
    // The high half is widened before the shift; shifting it as 32 bits would lose it.
    const long long pasos = static_cast<long long>(static_cast<unsigned long long>(t.dwHighDateTime) << 32 |
                                                   t.dwLowDateTime);
    // A time 10,000,000 steps past the subtracted constant gives 1,000,000,000 ns, one second
    // after the start of 1970; earlier times come out negative.
    return (pasos - 116444736000000000LL) * 100;  // from 1601-01-01 in steps of 100 ns
}

Tipo tipo_de(DWORD atributos) {
    // The folder bit is tested first, so an entry that carries it is a folder whatever its other
    // bits say.
    if ((atributos & FILE_ATTRIBUTE_DIRECTORY) != 0) return Tipo::carpeta;
    if ((atributos & FILE_ATTRIBUTE_DEVICE) != 0) return Tipo::otro;
    return Tipo::fichero;
}

// The first code comes from opening a file that another program does not share, the second from
// reading a range that it has locked.
bool es_retencion(DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; }

#else

std::error_code ultimo_error() { return std::error_code(errno, std::generic_category()); }

Tipo tipo_de(mode_t m) {
    if (S_ISREG(m)) return Tipo::fichero;
    if (S_ISDIR(m)) return Tipo::carpeta;
    return Tipo::otro;
}

#endif

}  // namespace

// ---- Paths ----

std::string _forma_larga(std::string_view ruta, std::size_t limite) {
#ifdef _WIN32
    return estrecho(larga(ancho(ruta), limite));
#else
    static_cast<void>(limite);
    return std::string(ruta);
#endif
}

fs::path sistema(std::string_view ruta) {
#ifdef _WIN32
    return fs::path(larga(ancho(ruta), LIMITE_CORTO));
#else
    return fs::path(std::string(ruta));
#endif
}

std::string texto_sistema(std::string_view ruta) {
#ifdef _WIN32
    return _forma_larga(ruta);
#else
    return std::string(ruta);
#endif
}

// ---- Names ----

std::optional<std::string> _rechazo_de_nombre(std::string_view ruta) {
    // A view that is eaten from the front as parts are recognised; `ruta` stays whole for the
    // message.
    std::string_view resto = ruta;
    // Either slash is accepted in the prefix, so //?/ is treated like \\?\.
    if (resto.size() >= 4 && es_separador(resto[0]) && es_separador(resto[1]) && es_separador(resto[3])) {
        if (resto[2] == '.') {
            return "La ruta «" + std::string(ruta) + "» nombra un dispositivo de Windows, no un fichero ni una carpeta.";
        }
        // The long form: what follows is a drive path or a network path.
        if (resto[2] == '?') {
            resto.remove_prefix(4);
            // Drops "UNC\" as well: \\?\UNC\srv\datos goes on as srv\datos. A component that
            // merely begins with those letters, such as "uncial", is kept.
            if (empieza_sin_caso(resto, "UNC") && resto.size() > 3 && es_separador(resto[3])) resto.remove_prefix(4);
        }
    }
    // The drive is removed at the start alone, so its colon is not refused, while the one in
    // "a\C:" is. "C:con" leaves "con" and is refused as a device.
    const bool unidad = resto.size() >= 2 && resto[1] == ':' &&
                        ((resto[0] >= 'a' && resto[0] <= 'z') || (resto[0] >= 'A' && resto[0] <= 'Z'));
    if (unidad) resto.remove_prefix(2);
    while (!resto.empty()) {
        std::size_t fin = 0;
        while (fin < resto.size() && !es_separador(resto[fin])) ++fin;
        const std::string_view c = resto.substr(0, fin);
        // Takes the separator along with the component; the last component has none. Something is
        // removed in each round, so the loop ends.
        resto.remove_prefix(fin < resto.size() ? fin + 1 : fin);
        // Empty pieces come from leading or doubled separators. "." and ".." must leave here,
        // since the test for a final dot would refuse them.
        if (c.empty() || c == "." || c == "..") continue;
        for (const char ch : c) {
            if (caracter_prohibido(ch)) {
                return rechazo(c, "no puede llevar ninguno de los caracteres < > : \" | ? * ni caracteres de control.");
            }
        }
        // This comes before the device test, so "nul " is refused for its blank and "nul .txt" as
        // a device. back() is valid because empty components were skipped above.
        if (c.back() == '.' || c.back() == ' ') return rechazo(c, "no puede terminar en un punto ni en un espacio.");
        if (es_dispositivo(c)) return rechazo(c, "es el nombre de un dispositivo del sistema.");
    }
    return std::nullopt;
}

void comprobar_nombre(std::string_view ruta) {
#ifdef _WIN32
    if (auto m = _rechazo_de_nombre(ruta)) throw ErrorValor(*m);
#else
    static_cast<void>(ruta);
#endif
}

// ---- Files held by another program ----

std::optional<std::string> en_uso(std::string_view ruta, bool escribir) {
#ifdef _WIN32
    // sistema throws for text that is not UTF-8; the handler below turns that into "not held".
    try {
        // OPEN_EXISTING keeps the question from creating the file. Asking for write access too
        // reveals a program that lets others read but not write.
        const Manija h(CreateFileW(sistema(ruta).c_str(), GENERIC_READ | (escribir ? GENERIC_WRITE : 0), COMPARTIR_TODO,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valida()) {
            const DWORD e = GetLastError();
            if (es_retencion(e)) return errores::del_sistema(static_cast<int>(e));
            return std::nullopt;
        }
        // A program may also lock a part of the file: the first bytes are
        // what every reader of it needs.
        std::array<char, 512> bytes;
        DWORD leidos = 0;
        // Only disk files are read: reading from a pipe or a console could wait for input.
        if (GetFileType(h.get()) == FILE_TYPE_DISK &&
            !ReadFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &leidos, nullptr)) {
            const DWORD e = GetLastError();
            if (es_retencion(e)) return errores::del_sistema(static_cast<int>(e));
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
#else
    static_cast<void>(ruta);
    static_cast<void>(escribir);
    return std::nullopt;
#endif
}

// ---- Errors ----

ErrorFicheros::ErrorFicheros(const std::string& que, std::string_view ruta, std::error_code ec)
    : fs::filesystem_error(que, ec), texto_(que + ": " + errores::texto(ec) + " (" + std::string(ruta) + ")") {}

// ---- Entries ----

Estado estado(std::string_view ruta) {
    // Starts as `ninguno` with zeros, which is what the early returns below hand back.
    Estado r;
    try {
#ifdef _WIN32
        WIN32_FILE_ATTRIBUTE_DATA d;
        if (!GetFileAttributesExW(sistema(ruta).c_str(), GetFileExInfoStandard, &d)) return r;
        // The attributes call describes the link itself, so the target must be opened to learn its
        // type, size and time.
        if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link: what it points to.
            const Manija h = abrir_atributos(ruta);
            BY_HANDLE_FILE_INFORMATION info;
            // A link whose target cannot be opened leaves `r` untouched, so it reads as `ninguno`
            // although existe gives true for it.
            if (!h.valida() || !GetFileInformationByHandle(h.get(), &info)) return r;
            d.dwFileAttributes = info.dwFileAttributes;
            d.nFileSizeHigh = info.nFileSizeHigh;
            d.nFileSizeLow = info.nFileSizeLow;
            d.ftLastWriteTime = info.ftLastWriteTime;
        }
        r.tipo = tipo_de(d.dwFileAttributes);
        // Joins two 32-bit halves: high 1 and low 0 make 4,294,967,296 bytes.
        r.tamano = static_cast<std::uint64_t>(d.nFileSizeHigh) << 32 | d.nFileSizeLow;
        r.cambio_ns = nanosegundos(d.ftLastWriteTime);
#else
        struct stat st {};
        if (::stat(std::string(ruta).c_str(), &st) != 0) return r;
        r.tipo = tipo_de(st.st_mode);
        r.tamano = static_cast<std::uint64_t>(st.st_size);
        r.cambio_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    } catch (const std::exception&) {
        // A fresh value, so that an exception part of the way through cannot return half-filled
        // fields.
        return Estado{};
    }
    return r;
}

bool existe(std::string_view ruta) {
    try {
#ifdef _WIN32
        return GetFileAttributesW(sistema(ruta).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
        struct stat st {};
        // lstat looks at the link and not its target, so a broken link still counts as existing.
        return ::lstat(std::string(ruta).c_str(), &st) == 0;
#endif
    } catch (const std::exception&) {
        return false;
    }
}

bool borrar(std::string_view ruta) {
    try {
#ifdef _WIN32
        if (DeleteFileW(sistema(ruta).c_str())) return true;
        const DWORD e = GetLastError();
        // A missing file or parent folder already gives the caller what it wanted. Other failures,
        // a held file among them, return false.
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
#else
        return ::unlink(std::string(ruta).c_str()) == 0 || errno == ENOENT;
#endif
    } catch (const std::exception&) {
        return false;
    }
}

void renombrar(std::string_view de, std::string_view a) {
#ifdef _WIN32
    // Copying is not allowed in the flags, so a move to another volume fails instead of turning
    // into a copy that could stop halfway.
    if (!MoveFileExW(sistema(de).c_str(), sistema(a).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        throw ErrorFicheros("No se puede cambiar el nombre del fichero", de, ultimo_error());
    }
#else
    if (::rename(std::string(de).c_str(), std::string(a).c_str()) != 0) {
        throw ErrorFicheros("No se puede cambiar el nombre del fichero", de, ultimo_error());
    }
#endif
}

std::optional<std::vector<std::string>> nombres(std::string_view carpeta) {
    std::vector<std::string> r;
    try {
#ifdef _WIN32
        // The standard library's listing takes the folder's full path in a
        // buffer of MAX_PATH characters: a long path would list nothing.
        WIN32_FIND_DATAW d;
        // The pattern is joined after sistema has added any prefix, since "*" is not part of a
        // folder name. The basic level leaves out the short 8.3 names, which are not used.
        const HANDLE h = FindFirstFileExW((sistema(carpeta) / L"*").c_str(), FindExInfoBasic, &d,
                                          FindExSearchNameMatch, nullptr, 0);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        BOOL sigue = TRUE;
        for (; sigue; sigue = FindNextFileW(h, &d)) {
            const std::wstring n = d.cFileName;
            if (n != L"." && n != L"..") r.push_back(estrecho(n));
        }
        // Read before FindClose, which could replace the code that tells the normal end from a
        // failure.
        const DWORD e = GetLastError();
        FindClose(h);
        // A listing broken off by an error is dropped whole, so a caller cannot take a partial
        // list for a complete one.
        if (e != ERROR_NO_MORE_FILES) return std::nullopt;
#else
        std::error_code ec;
        fs::directory_iterator it(sistema(carpeta), ec);
        if (ec) return std::nullopt;
        // increment(ec) is used because ++ would throw. On an error it moves the iterator to the
        // end, so the loop stops and `ec` is checked below.
        for (const fs::directory_iterator fin; it != fin; it.increment(ec)) {
            r.push_back(it->path().filename().string());
        }
        if (ec) return std::nullopt;
#endif
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return r;
}

bool mismo_fichero(std::string_view a, std::string_view b) {
    try {
#ifdef _WIN32
        // Both handles stay open through the comparison: Windows could give a file's index to
        // another file once it is closed and deleted.
        const Manija ha = abrir_atributos(a);
        const Manija hb = abrir_atributos(b);
        BY_HANDLE_FILE_INFORMATION ia;
        BY_HANDLE_FILE_INFORMATION ib;
        if (!ha.valida() || !hb.valida() || !GetFileInformationByHandle(ha.get(), &ia) ||
            !GetFileInformationByHandle(hb.get(), &ib)) {
            return false;
        }
        return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
               ia.nFileIndexLow == ib.nFileIndexLow;
#else
        struct stat sa {};
        struct stat sb {};
        // Device and inode together identify a file, since inode numbers repeat across devices.
        // Two hard links to one file therefore count as the same.
        return ::stat(std::string(a).c_str(), &sa) == 0 && ::stat(std::string(b).c_str(), &sb) == 0 &&
               sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ficheros
