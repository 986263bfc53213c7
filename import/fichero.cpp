#include "import/fichero.hpp"

#include <algorithm>
#include <cerrno>

#include "common/errores.hpp"
#include "common/ficheros.hpp"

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

[[noreturn]] void fallo_sistema(DWORD codigo) {
    const bool no_existe = codigo == ERROR_FILE_NOT_FOUND || codigo == ERROR_PATH_NOT_FOUND;
    throw ErrorFichero(no_existe, false, errores::del_sistema(static_cast<int>(codigo)));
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
        // A name that Windows refuses, or that names a device, is never
        // opened: refused as the reader refuses a file it does not read.
        if (auto m = ficheros::_rechazo_de_nombre(ruta)) {
            m->front() = static_cast<char>(m->front() - 'A' + 'a');
            m->pop_back();
            throw ErrorFichero(false, true, *m);
        }
        std::wstring w;
        if (!ruta.empty()) {
            try {
                w = ficheros::sistema(ruta).wstring();
            } catch (const std::exception&) {
                fallo_sistema(ERROR_INVALID_NAME);
            }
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
    throw ErrorFichero(codigo == ENOENT, false, errores::del_sistema(codigo));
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

// Loops because one read may give less than asked, then cuts the buffer to what arrived. The size
// bound is checked on opening, so a file over it is refused even when a few bytes are wanted.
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
    // The extra byte lets the end be found without growing the buffer: a file of 100 bytes gets
    // 101, reads fill 100 and the next returns 0. It also gives the doubling below a start other
    // than zero when the reported size is 0.
    r.resize(static_cast<std::size_t>(f.tamano()) + 1);
    std::size_t hay = 0;
    for (;;) {
        if (hay == r.size()) {
            // A full buffer of MAX_FICHERO + 1 bytes proves that the file has outgrown the bound;
            // a file of exactly MAX_FICHERO leaves one byte free and passes.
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
    // On success the descriptor owns the handle, and closing it closes both. _O_BINARY turns off
    // the translation of line breaks.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        // f has already let go of the handle, so it must be closed here.
        CloseHandle(h);
        fallo_sistema(ERROR_TOO_MANY_OPEN_FILES);
    }
    return fd;
#else
    return f.soltar();
#endif
}

}  // namespace lector
