#include "import/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "common/errores.hpp"
#include "import/tipos.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lector::zip {

namespace {

// The zip reader's texts for the failures that are not the damaged-file
// error; those of a member's data name the member.
const char* const TEXTO_LECTURA = "No se puede leer el fichero: ";
const char* const TEXTO_FIN = "El fichero se ha acortado mientras se leía.";

std::string texto_crc(const std::string& miembro) {
    return "Los datos de «" + miembro + "» están dañados: no superan su comprobación (CRC).";
}

// What zlib's answer `r` says of the compressed data of `miembro`.
std::string texto_zlib(const std::string& miembro, int r) {
    if (r == Z_MEM_ERROR) return "No hay memoria para descomprimir «" + miembro + "».";
    if (r == Z_DATA_ERROR || r == Z_NEED_DICT) return "Los datos comprimidos de «" + miembro + "» están dañados.";
    return "No se pueden descomprimir los datos de «" + miembro + "» (error " + std::to_string(r) + " de zlib).";
}

constexpr std::uint32_t FIRMA_LOCAL = 0x04034b50;
constexpr std::uint32_t FIRMA_CENTRAL = 0x02014b50;
constexpr std::uint32_t FIRMA_FIN = 0x06054b50;
constexpr std::uint32_t FIRMA_LOCALIZADOR64 = 0x07064b50;
constexpr std::uint32_t FIRMA_FIN64 = 0x06064b50;

constexpr std::size_t LARGO_LOCAL = 30;
constexpr std::size_t LARGO_CENTRAL = 46;
constexpr std::size_t LARGO_FIN = 22;
constexpr std::size_t LARGO_LOCALIZADOR64 = 20;
constexpr std::size_t LARGO_FIN64 = 56;
constexpr std::size_t MAX_COMENTARIO = 0xffff;

constexpr std::uint16_t METODO_GUARDADO = 0;
constexpr std::uint16_t METODO_DEFLATE = 8;
constexpr std::uint16_t METODO_AES = 99;
constexpr std::uint16_t BANDERA_CIFRADO = 0x0001;
constexpr std::uint16_t BANDERA_UTF8 = 0x0800;
constexpr std::uint16_t CAMPO_ZIP64 = 0x0001;
constexpr std::uint16_t CAMPO_AES = 0x9901;
constexpr std::uint16_t CAMPO_RUTA_UNICODE = 0x7075;

// Compressed bytes are read from the file in chunks of this size.
constexpr std::size_t TROZO_COMPRIMIDO = 64 * 1024;

std::uint16_t u16(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t u32(const char* p) {
    return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}

std::uint64_t u64(const char* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Reads exactly `n` bytes at `desde`; a file that ends before is one that
// shrank after the directory was checked against its size.
void leer_exacto(Fuente& f, std::uint64_t desde, char* destino, std::size_t n) {
    while (n > 0) {
        const std::size_t k = f.leer(desde, destino, n);
        if (k == 0) throw ErrorOrvela(TEXTO_FIN);
        desde += k;
        destino += k;
        n -= k;
    }
}

std::string leer_trozo(Fuente& f, std::uint64_t desde, std::size_t n) {
    std::string r(n, '\0');
    leer_exacto(f, desde, r.data(), n);
    return r;
}

// ---- Names ----

// How a stored text reads: plain ASCII (printable, tab and line breaks),
// UTF-8, or anything else, which a name not marked as UTF-8 takes as code
// page 437.
enum class Codificacion { ascii, utf8, cp437 };

Codificacion codificacion(std::string_view s) {
    Codificacion r = Codificacion::ascii;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
        r = Codificacion::utf8;
        std::size_t siguen = 0;
        if ((c & 0xe0) == 0xc0) {
            siguen = 1;
        } else if ((c & 0xf0) == 0xe0) {
            siguen = 2;
        } else if ((c & 0xf8) == 0xf0) {
            siguen = 3;
        } else {
            return Codificacion::cp437;
        }
        if (i + siguen >= s.size()) return Codificacion::cp437;
        for (std::size_t j = 1; j <= siguen; ++j) {
            if ((static_cast<unsigned char>(s[i + j]) & 0xc0) != 0x80) return Codificacion::cp437;
        }
        i += siguen;
    }
    return r;
}

// Code page 437 as the zip format's original name encoding: the graphic
// symbols of the IBM PC for the control codes, then the upper half.
constexpr std::uint16_t CP437_BAJOS[32] = {0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
                                           0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a, 0x266b, 0x263c,
                                           0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
                                           0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc};
constexpr std::uint16_t CP437_ALTOS[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee,
    0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa,
    0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0};

std::string desde_cp437(std::string_view s) {
    std::string r;
    r.reserve(s.size() * 2);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        std::uint32_t u = c;
        if (c < 32) {
            u = CP437_BAJOS[c];
        } else if (c == 127) {
            u = 0x2302;
        } else if (c >= 128) {
            u = CP437_ALTOS[c - 128];
        }
        if (u < 0x80) {
            r.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            r.push_back(static_cast<char>(0xc0 | (u >> 6)));
            r.push_back(static_cast<char>(0x80 | (u & 0x3f)));
        } else {
            r.push_back(static_cast<char>(0xe0 | (u >> 12)));
            r.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3f)));
            r.push_back(static_cast<char>(0x80 | (u & 0x3f)));
        }
    }
    return r;
}

// ---- Extra fields ----

// The first field `id` of an extra block, or none. Raises the damaged-file
// error for a field that runs past the block; a tail of fewer than four
// bytes may only be zero padding.
std::optional<std::string_view> campo(std::string_view extra, std::uint16_t id) {
    std::optional<std::string_view> r;
    std::size_t i = 0;
    while (extra.size() - i >= 4) {
        const std::uint16_t c = u16(extra.data() + i);
        const std::size_t largo = u16(extra.data() + i + 2);
        if (largo > extra.size() - i - 4) danado();
        if (c == id && !r) r = extra.substr(i + 4, largo);
        i += 4 + largo;
    }
    for (; i < extra.size(); ++i) {
        if (extra[i] != '\0') danado();
    }
    return r;
}

// ---- The end records ----

struct Fin {
    std::uint64_t entradas = 0;
    std::uint64_t tamano = 0;  // directory size
    std::uint64_t inicio = 0;  // directory offset
    std::uint64_t limite = 0;  // where the directory must end by
};

// The end of central directory record, searched back from the end of the
// file over a possible comment: the last record whose comment reaches the
// end of the file exactly, else the last one that fits (bytes after the
// comment are tolerated). With a zip64 locator right before it, the zip64
// record gives the figures.
Fin leer_fin(Fuente& f) {
    const std::uint64_t tam = f.tamano();
    if (tam < LARGO_FIN) danado();
    const std::size_t cola =
        static_cast<std::size_t>(std::min<std::uint64_t>(tam, LARGO_FIN + MAX_COMENTARIO + LARGO_LOCALIZADOR64));
    const std::uint64_t base = tam - cola;
    const std::string b = leer_trozo(f, base, cola);
    std::optional<std::size_t> elegido;
    for (std::size_t i = cola - LARGO_FIN + 1; i-- > 0;) {
        if (u32(b.data() + i) != FIRMA_FIN) continue;
        const std::size_t comentario = u16(b.data() + i + 20);
        const std::size_t resto = cola - i - LARGO_FIN;
        if (comentario == resto) {
            elegido = i;
            break;
        }
        if (comentario < resto && !elegido) elegido = i;
    }
    if (!elegido) danado();
    const char* e = b.data() + *elegido;
    const std::uint64_t posicion = base + *elegido;
    Fin r;
    const std::uint16_t disco = u16(e + 4);
    const std::uint16_t disco_directorio = u16(e + 6);
    const std::uint16_t en_disco = u16(e + 8);
    const std::uint16_t total = u16(e + 10);
    if (*elegido >= LARGO_LOCALIZADOR64 && u32(e - LARGO_LOCALIZADOR64) == FIRMA_LOCALIZADOR64) {
        const char* l = e - LARGO_LOCALIZADOR64;
        const std::uint64_t pos64 = u64(l + 8);
        if (u32(l + 4) != 0) danado();
        const std::uint64_t localizador = posicion - LARGO_LOCALIZADOR64;
        if (pos64 > localizador || localizador - pos64 < LARGO_FIN64) danado();
        char r64[LARGO_FIN64];
        leer_exacto(f, pos64, r64, LARGO_FIN64);
        if (u32(r64) != FIRMA_FIN64) danado();
        r.entradas = u64(r64 + 32);
        // One disk only: the record's and the directory's.
        if (u32(r64 + 16) != 0 || u32(r64 + 20) != 0 || u64(r64 + 24) != r.entradas) danado();
        r.tamano = u64(r64 + 40);
        r.inicio = u64(r64 + 48);
        r.limite = pos64;
    } else {
        if (disco != 0 || disco_directorio != 0 || en_disco != total) danado();
        r.entradas = total;
        r.tamano = u32(e + 12);
        r.inicio = u32(e + 16);
        r.limite = posicion;
    }
    if (r.inicio > r.limite || r.tamano > r.limite - r.inicio) danado();
    return r;
}

// One directory entry at `p`, of which `n` bytes remain; `usados` gets its
// length.
Entrada leer_entrada(const char* p, std::size_t n, std::size_t& usados) {
    if (n < LARGO_CENTRAL || u32(p) != FIRMA_CENTRAL) danado();
    Entrada e;
    e.banderas = u16(p + 8);
    e.metodo = u16(p + 10);
    e.crc = u32(p + 16);
    e.comprimido = u32(p + 20);
    e.tamano = u32(p + 24);
    const std::size_t largo_nombre = u16(p + 28);
    const std::size_t largo_extra = u16(p + 30);
    const std::size_t largo_comentario = u16(p + 32);
    std::uint32_t disco = u16(p + 34);
    e.desplazamiento = u32(p + 42);
    usados = LARGO_CENTRAL + largo_nombre + largo_extra + largo_comentario;
    if (usados > n) danado();
    e.crudo.assign(p + LARGO_CENTRAL, largo_nombre);
    const std::string_view extra(p + LARGO_CENTRAL + largo_nombre, largo_extra);
    const std::string_view comentario(p + LARGO_CENTRAL + largo_nombre + largo_extra, largo_comentario);

    constexpr std::uint32_t MAX32 = 0xffffffff;
    if (e.tamano == MAX32 || e.comprimido == MAX32 || e.desplazamiento == MAX32) {
        const std::optional<std::string_view> z = campo(extra, CAMPO_ZIP64);
        if (!z) danado();
        std::size_t i = 0;
        const auto tomar = [&](std::uint64_t& v, std::size_t largo) {
            if (z->size() - i < largo) danado();
            v = largo == 8 ? u64(z->data() + i) : u32(z->data() + i);
            i += largo;
        };
        if (e.tamano == MAX32) tomar(e.tamano, 8);
        if (e.comprimido == MAX32) tomar(e.comprimido, 8);
        if (e.desplazamiento == MAX32) tomar(e.desplazamiento, 8);
        if (disco == 0xffff) {
            std::uint64_t d = 0;
            tomar(d, 4);
            disco = static_cast<std::uint32_t>(d);
        }
        if (i != z->size()) danado();
    } else {
        campo(extra, CAMPO_ZIP64);  // checks the block's layout
    }
    // Every member lies on the one disk there is.
    if (disco != 0) danado();
    // An AES-encrypted member carries its real method in a field of its own.
    if (e.metodo == METODO_AES && !campo(extra, CAMPO_AES)) danado();

    // A name marked as UTF-8 must be so; a Unicode path field whose check
    // value matches the stored name gives the name; a name neither marked
    // nor valid as UTF-8 is code page 437. A NUL byte in a stored name reads
    // as a blank, as the zip reader the engine used before read it.
    std::string escrito = e.crudo;
    std::replace(escrito.begin(), escrito.end(), '\0', ' ');
    const bool utf8 = (e.banderas & BANDERA_UTF8) != 0;
    if (utf8 && (codificacion(escrito) == Codificacion::cp437 || codificacion(comentario) == Codificacion::cp437)) {
        danado();
    }
    const std::optional<std::string_view> unicode = campo(extra, CAMPO_RUTA_UNICODE);
    if (unicode && unicode->size() >= 5 && unicode->front() == 1 &&
        u32(unicode->data() + 1) ==
            crc32(0, reinterpret_cast<const Bytef*>(e.crudo.data()), static_cast<uInt>(e.crudo.size())) &&
        codificacion(unicode->substr(5)) != Codificacion::cp437) {
        e.nombre.assign(unicode->substr(5));
    } else if (!utf8 && codificacion(escrito) == Codificacion::cp437) {
        e.nombre = desde_cp437(escrito);
    } else {
        e.nombre = std::move(escrito);
    }
    return e;
}

#ifdef _WIN32

class FuenteDescriptor : public Fuente {
public:
    explicit FuenteDescriptor(int fd) : fd_(fd) {
        h_ = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
        LARGE_INTEGER t;
        if (h_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(h_, &t)) {
            const DWORD codigo = GetLastError();
            _close(fd_);
            fallo(codigo);
        }
        tamano_ = static_cast<std::uint64_t>(t.QuadPart);
    }
    ~FuenteDescriptor() override { _close(fd_); }
    FuenteDescriptor(const FuenteDescriptor&) = delete;
    FuenteDescriptor& operator=(const FuenteDescriptor&) = delete;

    std::uint64_t tamano() const override { return tamano_; }

    std::size_t leer(std::uint64_t desde, char* destino, std::size_t n) override {
        OVERLAPPED o{};
        o.Offset = static_cast<DWORD>(desde & 0xffffffff);
        o.OffsetHigh = static_cast<DWORD>(desde >> 32);
        DWORD leidos = 0;
        const DWORD pedir = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        if (!ReadFile(h_, destino, pedir, &leidos, &o)) {
            const DWORD codigo = GetLastError();
            if (codigo == ERROR_HANDLE_EOF) return 0;
            fallo(codigo);
        }
        return leidos;
    }

private:
    [[noreturn]] static void fallo(DWORD codigo) {
        throw ErrorOrvela(TEXTO_LECTURA + std::system_category().message(static_cast<int>(codigo)));
    }

    int fd_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    std::uint64_t tamano_ = 0;
};

#else

class FuenteDescriptor : public Fuente {
public:
    explicit FuenteDescriptor(int fd) : fd_(fd) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            const int codigo = errno;
            ::close(fd_);
            fallo(codigo);
        }
        tamano_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~FuenteDescriptor() override { ::close(fd_); }
    FuenteDescriptor(const FuenteDescriptor&) = delete;
    FuenteDescriptor& operator=(const FuenteDescriptor&) = delete;

    std::uint64_t tamano() const override { return tamano_; }

    std::size_t leer(std::uint64_t desde, char* destino, std::size_t n) override {
        for (;;) {
            const ssize_t r = ::pread(fd_, destino, n, static_cast<off_t>(desde));
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno != EINTR) fallo(errno);
        }
    }

private:
    [[noreturn]] static void fallo(int codigo) {
        throw ErrorOrvela(TEXTO_LECTURA + std::system_category().message(codigo));
    }

    int fd_;
    std::uint64_t tamano_ = 0;
};

#endif

std::atomic<Abridor> abridor{&fuente_de_descriptor};

}  // namespace

std::unique_ptr<Fuente> fuente_de_descriptor(int descriptor) { return std::make_unique<FuenteDescriptor>(descriptor); }

Abridor cambiar_abridor(Abridor nuevo) { return abridor.exchange(nuevo); }

std::unique_ptr<Fuente> abrir_fuente(int descriptor) { return abridor.load()(descriptor); }

// ---- The archive ----

Archivo::Archivo(std::unique_ptr<Fuente> fuente) : fuente_(std::move(fuente)) {
    const Fin fin = leer_fin(*fuente_);
    // Every entry takes at least its fixed part, so the count is checked
    // against the size before anything is kept.
    if (fin.tamano > MAX_DIRECTORIO || fin.entradas > MAX_ENTRADAS) danado();
    if (fin.entradas * LARGO_CENTRAL > fin.tamano) danado();
    inicio_directorio_ = fin.inicio;
    const std::string d = leer_trozo(*fuente_, fin.inicio, static_cast<std::size_t>(fin.tamano));
    entradas_.reserve(static_cast<std::size_t>(fin.entradas));
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < fin.entradas; ++i) {
        std::size_t usados = 0;
        Entrada e = leer_entrada(d.data() + p, d.size() - p, usados);
        p += usados;
        // The local header and the data lie before the directory.
        if (e.desplazamiento > inicio_directorio_ || inicio_directorio_ - e.desplazamiento < LARGO_LOCAL ||
            e.comprimido > inicio_directorio_ - e.desplazamiento - LARGO_LOCAL) {
            danado();
        }
        entradas_.push_back(std::move(e));
    }
    if (p != d.size()) danado();
    // A name listed twice would read as the first copy here and as the last
    // elsewhere: the stored names and the names looked up are all distinct.
    std::unordered_set<std::string_view> crudos;
    std::unordered_set<std::string_view> nombres;
    crudos.reserve(entradas_.size());
    nombres.reserve(entradas_.size());
    for (const Entrada& e : entradas_) {
        if (!crudos.insert(e.crudo).second || !nombres.insert(e.nombre).second) danado();
    }
}

const Entrada* Archivo::buscar(std::string_view nombre) const {
    for (const Entrada& e : entradas_) {
        if (e.nombre == nombre) return &e;
    }
    return nullptr;
}

// ---- Members ----

struct Contenido::Inflado {
    z_stream z{};
};

Contenido::Contenido(Archivo& archivo, const Entrada& e)
    : fuente_(&archivo.fuente()), nombre_(e.nombre), tamano_(e.tamano), crc_esperado_(e.crc) {
    // A package member is stored or deflated and never encrypted.
    if ((e.banderas & BANDERA_CIFRADO) != 0 || e.metodo == METODO_AES) danado();
    if (e.metodo != METODO_GUARDADO && e.metodo != METODO_DEFLATE) danado();
    char l[LARGO_LOCAL];
    leer_exacto(*fuente_, e.desplazamiento, l, LARGO_LOCAL);
    const std::size_t largo_nombre = u16(l + 26);
    const std::size_t largo_extra = u16(l + 28);
    if (u32(l) != FIRMA_LOCAL || u16(l + 8) != e.metodo || largo_nombre != e.crudo.size()) danado();
    const std::uint64_t datos = e.desplazamiento + LARGO_LOCAL + largo_nombre + largo_extra;
    const std::uint64_t fin = archivo.fin_datos();
    if (datos > fin || e.comprimido > fin - datos) danado();
    if (largo_nombre > 0 && leer_trozo(*fuente_, e.desplazamiento + LARGO_LOCAL, largo_nombre) != e.crudo) danado();
    posicion_ = datos;
    quedan_ = e.comprimido;
    comprobar_crc_ = e.comprimido > 0;
    if (e.metodo == METODO_DEFLATE) {
        z_ = std::make_unique<Inflado>();
        if (inflateInit2(&z_->z, -MAX_WBITS) != Z_OK) {
            z_.reset();
            throw ErrorOrvela(texto_zlib(nombre_, Z_MEM_ERROR));
        }
        entrada_ = std::make_unique<char[]>(TROZO_COMPRIMIDO);
    }
}

Contenido::~Contenido() {
    if (z_) inflateEnd(&z_->z);
}

Contenido::Contenido(Contenido&& o) noexcept
    : fuente_(o.fuente_),
      nombre_(std::move(o.nombre_)),
      z_(std::move(o.z_)),
      entrada_(std::move(o.entrada_)),
      posicion_(o.posicion_),
      quedan_(o.quedan_),
      tamano_(o.tamano_),
      leido_(o.leido_),
      crc_esperado_(o.crc_esperado_),
      crc_(o.crc_),
      comprobar_crc_(o.comprobar_crc_),
      fin_(o.fin_),
      sobrante_(o.sobrante_),
      cerrado_(o.cerrado_) {}

// Up to `n` uncompressed bytes; fewer only when the data have ended. The
// data end where the deflate stream ends or, as the zip reader always took
// it, where the compressed bytes run out.
std::size_t Contenido::producir(char* destino, std::size_t n) {
    if (!z_) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, quedan_));
        leer_exacto(*fuente_, posicion_, destino, k);
        posicion_ += k;
        quedan_ -= k;
        if (quedan_ == 0) fin_ = true;
        return k;
    }
    z_stream& z = z_->z;
    z.next_out = reinterpret_cast<Bytef*>(destino);
    std::size_t hecho = 0;
    while (hecho < n && !fin_) {
        if (z.avail_in == 0 && quedan_ > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(TROZO_COMPRIMIDO, quedan_));
            leer_exacto(*fuente_, posicion_, entrada_.get(), k);
            posicion_ += k;
            quedan_ -= k;
            z.next_in = reinterpret_cast<Bytef*>(entrada_.get());
            z.avail_in = static_cast<uInt>(k);
        }
        const std::size_t pedir = std::min<std::size_t>(n - hecho, std::numeric_limits<uInt>::max());
        z.avail_out = static_cast<uInt>(pedir);
        const int r = inflate(&z, Z_NO_FLUSH);
        hecho += pedir - z.avail_out;
        if (r == Z_STREAM_END) {
            // The stream must end where its compressed bytes do: bytes left
            // after it are damage, not padding (checked with the end).
            sobrante_ = z.avail_in > 0 || quedan_ > 0;
            fin_ = true;
        } else if (r == Z_BUF_ERROR && z.avail_in == 0 && quedan_ == 0) {
            fin_ = true;
        } else if (r != Z_OK) {
            throw ErrorOrvela(texto_zlib(nombre_, r));
        }
    }
    return hecho;
}

void Contenido::terminar() {
    // A member without data is empty whatever its CRC says.
    if (comprobar_crc_ && crc_ != crc_esperado_) throw ErrorOrvela(texto_crc(nombre_));
    if (leido_ != tamano_ || sobrante_) danado();
    cerrado_ = true;
}

std::size_t Contenido::leer(char* destino, std::size_t n) {
    if (n == 0 || cerrado_) return 0;
    const std::uint64_t resto = tamano_ - leido_;
    const auto quiero = static_cast<std::size_t>(std::min<std::uint64_t>(n, resto));
    std::size_t k = 0;
    if (quiero > 0 && !fin_) k = producir(destino, quiero);
    // With room for one byte more than the rest, data past the declared
    // size show at once; that byte never leaves the reader.
    if (k == resto && n > resto && !fin_) {
        char uno;
        if (producir(&uno, 1) > 0) danado();
    }
    if (k > 0) {
        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(destino), k));
        leido_ += k;
        return k;
    }
    terminar();
    return 0;
}

}  // namespace lector::zip
