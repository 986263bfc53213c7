#include "import/fichero.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lector {

namespace {

const char* const NO_NORMAL = "no es un fichero normal";
const char* const GRANDE = "es demasiado grande (más de 512 MiB)";

[[noreturn]] void rechazar(const char* motivo) { throw ErrorFichero(false, true, motivo); }

#ifdef _WIN32

std::string estrecho(const wchar_t* w, int n) {
    const int m = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    if (m <= 0) return {};
    std::string s(static_cast<std::size_t>(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), m, nullptr, nullptr);
    return s;
}

// The system's text for `codigo`, without the line break and the final stop.
std::string motivo_de(DWORD codigo) {
    wchar_t buf[512];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, codigo, 0,
                                   buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]), nullptr);
    std::string s = n > 0 ? estrecho(buf, static_cast<int>(n)) : std::string();
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) s = "error " + std::to_string(codigo);
    return s;
}

[[noreturn]] void fallo_sistema(DWORD codigo) {
    const bool no_existe = codigo == ERROR_FILE_NOT_FOUND || codigo == ERROR_PATH_NOT_FOUND;
    throw ErrorFichero(no_existe, false, motivo_de(codigo));
}

// The handle of an open file, closed when the holder ends. A member of its
// own, so that it is closed also when the opener refuses the file after
// opening it (a constructor that raises runs no destructor of its own class).
class Manija {
public:
    Manija() = default;
    ~Manija() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Manija(const Manija&) = delete;
    Manija& operator=(const Manija&) = delete;
    HANDLE h = INVALID_HANDLE_VALUE;
};

class Abierto {
public:
    explicit Abierto(const std::string& ruta) {
        if (ruta.find('\0') != std::string::npos) fallo_sistema(ERROR_FILE_NOT_FOUND);
        std::wstring w;
        if (!ruta.empty()) {
            const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ruta.data(),
                                              static_cast<int>(ruta.size()), nullptr, 0);
            if (n <= 0) fallo_sistema(ERROR_INVALID_NAME);
            w.resize(static_cast<std::size_t>(n));
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ruta.data(), static_cast<int>(ruta.size()), w.data(),
                                n);
        }
        h_.h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h_.h == INVALID_HANDLE_VALUE) fallo_sistema(GetLastError());
        if (GetFileType(h_.h) != FILE_TYPE_DISK) rechazar(NO_NORMAL);
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h_.h, &info)) fallo_sistema(GetLastError());
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) rechazar(NO_NORMAL);
        tamano_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (tamano_ > MAX_FICHERO) rechazar(GRANDE);
    }
    Abierto(const Abierto&) = delete;
    Abierto& operator=(const Abierto&) = delete;

    std::uint64_t tamano() const { return tamano_; }

    // Reads up to `n` bytes; 0 at the end of the file.
    std::size_t leer(char* destino, std::size_t n) {
        DWORD leidos = 0;
        const DWORD pedir = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        if (!ReadFile(h_.h, destino, pedir, &leidos, nullptr)) fallo_sistema(GetLastError());
        return leidos;
    }

    // Hands the handle over to the caller, who closes it.
    HANDLE soltar() {
        HANDLE h = h_.h;
        h_.h = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    Manija h_;
    std::uint64_t tamano_ = 0;
};

#else

[[noreturn]] void fallo_sistema(int codigo) {
    throw ErrorFichero(codigo == ENOENT, false, std::system_category().message(codigo));
}

// The descriptor of an open file, closed when the holder ends. A member of
// its own, so that it is closed also when the opener refuses the file after
// opening it (a constructor that raises runs no destructor of its own class).
class Manija {
public:
    Manija() = default;
    ~Manija() {
        if (fd >= 0) ::close(fd);
    }
    Manija(const Manija&) = delete;
    Manija& operator=(const Manija&) = delete;
    int fd = -1;
};

class Abierto {
public:
    explicit Abierto(const std::string& ruta) {
        // Such a path names no file (the system would read it cut short).
        if (ruta.find('\0') != std::string::npos) fallo_sistema(ENOENT);
        // Non-blocking, so that opening a FIFO without a writer returns at
        // once; the type is checked on the descriptor right after.
        do {
            fd_.fd = ::open(ruta.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        } while (fd_.fd < 0 && errno == EINTR);
        if (fd_.fd < 0) fallo_sistema(errno);
        struct stat st {};
        if (::fstat(fd_.fd, &st) != 0) fallo_sistema(errno);
        if (S_ISDIR(st.st_mode)) fallo_sistema(EISDIR);
        if (!S_ISREG(st.st_mode)) rechazar(NO_NORMAL);
        tamano_ = static_cast<std::uint64_t>(st.st_size);
        if (tamano_ > MAX_FICHERO) rechazar(GRANDE);
    }
    Abierto(const Abierto&) = delete;
    Abierto& operator=(const Abierto&) = delete;

    std::uint64_t tamano() const { return tamano_; }

    // Reads up to `n` bytes; 0 at the end of the file.
    std::size_t leer(char* destino, std::size_t n) {
        for (;;) {
            const ssize_t r = ::read(fd_.fd, destino, n);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno != EINTR) fallo_sistema(errno);
        }
    }

    // Hands the descriptor over to the caller, who closes it.
    int soltar() {
        const int fd = fd_.fd;
        fd_.fd = -1;
        return fd;
    }

private:
    Manija fd_;
    std::uint64_t tamano_ = 0;
};

#endif

}  // namespace

std::string _leer_inicio(const std::string& ruta, std::size_t n) {
    Abierto f(ruta);
    std::string r(n, '\0');
    std::size_t hay = 0;
    while (hay < n) {
        const std::size_t k = f.leer(r.data() + hay, n - hay);
        if (k == 0) break;
        hay += k;
    }
    r.resize(hay);
    return r;
}

std::string _leer_todo(const std::string& ruta) {
    Abierto f(ruta);
    // The size may change while the file is read: read to its end, but never
    // past the bound.
    std::string r;
    r.resize(static_cast<std::size_t>(f.tamano()) + 1);
    std::size_t hay = 0;
    for (;;) {
        if (hay == r.size()) {
            if (r.size() > MAX_FICHERO) rechazar(GRANDE);
            r.resize(std::min<std::size_t>(r.size() * 2, MAX_FICHERO + 1));
        }
        const std::size_t k = f.leer(r.data() + hay, r.size() - hay);
        if (k == 0) break;
        hay += k;
    }
    r.resize(hay);
    return r;
}

int _abrir_descriptor(const std::string& ruta) {
    Abierto f(ruta);
#ifdef _WIN32
    HANDLE h = f.soltar();
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        fallo_sistema(ERROR_TOO_MANY_OPEN_FILES);
    }
    return fd;
#else
    return f.soltar();
#endif
}

}  // namespace lector
