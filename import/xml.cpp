/*
 * Parses XML fed in chunks and reports it as events, and can also build a tree of elements from
 * such events. A caller asks Tokenizador::buffer for room, writes bytes there and reports them
 * with consumir, passing final as true with the last ones. The state behind it turns the input
 * into UTF-8 in one buffer that ends in a NUL, cuts it into tokens, resolves namespaces and calls
 * inicio, texto and fin. A token cut short by the end of a chunk stays in the buffer and is parsed
 * again from its start, so an element's events go out only once its whole tag has been read. Arbol
 * keeps a stack of open elements, hangs each new one under the innermost, and counts what it
 * stores against a limit.
 */
#include "import/xml.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>

// ORVELA_XML_PORTATIL turns the SIMD path off, as where SSE2 is absent (a
// test program builds it so on every machine).
#if defined(__SSE2__) && !defined(ORVELA_XML_PORTATIL)
#define ORVELA_XML_SSE2 1
#include <emmintrin.h>
#endif

#include "import/tipos.hpp"

namespace lector::xml {

// Joins namespace and local name with SEP between them. The names stored in an Elemento have this
// form when they are in a namespace, so the keys given to Elemento::atributo and Elemento::buscar
// must be built in the same way.
std::string nombre(std::string_view ns, std::string_view local) {
    std::string r;
    r.reserve(ns.size() + 1 + local.size());
    r.append(ns);
    r.push_back(SEP);
    r.append(local);
    return r;
}

namespace {

constexpr std::string_view NS_XMLNS = "http://www.w3.org/2000/xmlns/";

// Bytes go through this before they index a table or are compared with 0x80: where char is signed,
// a byte such as 0xC3 would otherwise be negative.
inline unsigned u(char c) { return static_cast<unsigned char>(c); }

// Byte classes. In text and in attribute values a byte of class 0 stands
// for itself; every other byte needs a look. Bytes from 0x80 start a UTF-8
// sequence; the NUL byte also marks the end of the data in the buffer.
enum : std::uint8_t { C_LIBRE = 0, C_ALTO, C_MALO, C_NUL, C_MENOR, C_AMP, C_CR, C_CORCHETE, C_BLANCO, C_COMILLA };

// One lookup per byte value. The scanning loops run while the class is C_LIBRE (or the flag is
// true) without testing for the end of the data; they stop there because the NUL after the data is
// neither free nor a name or space character in these tables.
struct Tablas {
    std::array<std::uint8_t, 256> texto{};
    std::array<std::uint8_t, 256> valor{};
    std::array<std::uint8_t, 256> marca{};  // comments and processing instructions
    std::array<bool, 256> inicio{};         // ASCII name start characters (no colon)
    std::array<bool, 256> nombre{};         // ASCII name characters (no colon)
    std::array<bool, 256> espacio{};
};

constexpr Tablas hacer_tablas() {
    Tablas t;
    for (unsigned c = 0; c < 256; ++c) {
        std::uint8_t clase = C_LIBRE;
        // Every byte from 0x80 gets the same class whatever it is; whether it starts a well-formed
        // sequence is decided later by secuencia.
        if (c >= 0x80) {
            clase = C_ALTO;
        } else if (c == 0) {
            clase = C_NUL;
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            clase = C_MALO;
        }
        t.texto[c] = t.valor[c] = t.marca[c] = clase;
        const bool letra = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        t.inicio[c] = letra;
        t.nombre[c] = letra || (c >= '0' && c <= '9') || c == '-' || c == '.';
        t.espacio[c] = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    t.texto['<'] = C_MENOR;
    t.texto['&'] = C_AMP;
    t.texto['\r'] = C_CR;
    t.texto[']'] = C_CORCHETE;
    t.valor['<'] = C_MENOR;
    t.valor['&'] = C_AMP;
    t.valor['\r'] = C_CR;
    // Tab and line feed stand for themselves in text but become a space in an attribute value, so
    // only this table singles them out.
    t.valor['\t'] = C_BLANCO;
    t.valor['\n'] = C_BLANCO;
    // Both quotes stop the scan, because the table cannot know which one opened the value; valor
    // compares the byte with the opening quote and steps over the other kind.
    t.valor['"'] = C_COMILLA;
    t.valor['\''] = C_COMILLA;
    t.marca['-'] = C_CORCHETE;  // comments end at "--"
    t.marca['?'] = C_CORCHETE;  // instructions end at "?>"
    return t;
}

constexpr Tablas T = hacer_tablas();

// The characters XML 1.0 allows. Surrogates (0xD800 to 0xDFFF), 0xFFFE, 0xFFFF and the control
// characters other than tab, line feed and carriage return fall in the gaps. Both raw sequences
// and numeric references are held to this test.
bool es_caracter(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Characters from 0x80 on that may start a name; the ASCII ones are in T.inicio. The gaps are
// deliberate exclusions of the standard: 0xD7 and 0xF7, the multiplication and division signs, are
// not name characters.
bool inicio_no_ascii(char32_t c) {
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool nombre_no_ascii(char32_t c) {
    return inicio_no_ascii(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The UTF-8 sequence at `p` (first byte from 0x80 on) of one XML character:
// its length, 0 when the bytes are no such sequence, -1 when it runs past
// `fin` (more bytes are needed).
int secuencia(const char* p, const char* fin, char32_t& cp) {
    // Decodes by hand: the first byte gives the length and its payload bits, and each continuation
    // byte adds six more. For C3 A9, n is 2 and c starts as 3, then becomes (3 << 6) | 0x29 =
    // 0xE9. `cp` is written only on success.
    const unsigned b0 = u(p[0]);
    int n;
    char32_t c;
    char32_t minimo;
    // Below 0xC2 stand the continuation bytes, which cannot start a sequence, and 0xC0 and 0xC1,
    // which could only start a two-byte form of an ASCII character.
    if (b0 < 0xC2) return 0;
    if (b0 < 0xE0) {
        n = 2;
        c = b0 & 0x1Fu;
        minimo = 0x80;
    } else if (b0 < 0xF0) {
        n = 3;
        c = b0 & 0x0Fu;
        minimo = 0x800;
    } else if (b0 < 0xF5) {
        n = 4;
        c = b0 & 0x07u;
        minimo = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < n; ++i) {
        // The end is tested byte by byte, after the bytes already present have been checked, so a
        // sequence that is wrong in its second byte gives 0 at once and does not wait for more
        // data.
        if (p + i >= fin) return -1;
        const unsigned b = u(p[i]);
        if ((b & 0xC0u) != 0x80u) return 0;
        c = (c << 6) | (b & 0x3Fu);
    }
    // `minimo` refuses forms longer than needed: E0 80 80 decodes to 0, below 0x800. es_caracter
    // then refuses surrogates written as three bytes, such as ED A0 80, which gives 0xD800.
    if (c < minimo || !es_caracter(c)) return 0;
    cp = c;
    return n;
}

// Appends the UTF-8 form of `c` at `d`; returns its length.
std::size_t poner_utf8(char32_t c, char* d) {
    // `d` must have room for four bytes. The value is taken as valid: callers pass what
    // es_caracter accepted or what a decoded input unit can hold. Example: 0x20AC takes the
    // three-byte branch and gives E2 82 AC.
    if (c < 0x80) {
        d[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        d[0] = static_cast<char>(0xC0 | (c >> 6));
        d[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        d[0] = static_cast<char>(0xE0 | (c >> 12));
        d[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        d[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    d[0] = static_cast<char>(0xF0 | (c >> 18));
    d[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    d[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    d[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Copies and compares of short names, without a call.
inline void copiar_corto(char* d, const char* s, std::size_t n) {
    // Eight bytes at a time through memcpy, which puts no alignment demand on either pointer, then
    // the rest one by one. It writes exactly `n` bytes, so the destination needs no slack.
    for (; n >= 8; n -= 8, d += 8, s += 8) std::memcpy(d, s, 8);
    for (; n > 0; --n) *d++ = *s++;
}

// Compares eight bytes per step as integers, loaded with memcpy because names start at arbitrary
// offsets in the buffer. Both sides must have at least `n` readable bytes; with `n` 0 the result
// is true.
inline bool iguales(const char* a, const char* b, std::size_t n) {
    for (; n >= 8; n -= 8, a += 8, b += 8) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
    }
    for (; n > 0; --n) {
        if (*a++ != *b++) return false;
    }
    return true;
}

inline bool iguales(std::string_view a, std::string_view b) {
    return a.size() == b.size() && iguales(a.data(), b.data(), a.size());
}

// Folds only the ASCII letters and takes no notice of the locale, which is enough for encoding
// names and for the reserved instruction target.
bool igual_sin_caja(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// Decides where input lands: with `indecisa` and `utf8` the caller writes straight into the parse
// buffer, with the others into the raw buffer, from which convertir makes UTF-8. The value changes
// only while consumir runs, so buffer and the consumir after it agree on the destination.
enum class Codificacion : std::uint8_t { indecisa, utf8, utf16le, utf16be, latin1, ascii };

// A qualified name in the buffer: its bytes and where its colon stands.
struct Qn {
    // Points into the parse buffer, so it holds good only until that buffer is compacted or
    // replaced; names that must outlive the tag are copied into `nombres`.
    const char* p = nullptr;
    std::uint32_t n = 0;
    // Zero can mean "no prefix" because a name has at least one byte before its colon. For "a:bc"
    // this is 1 and `n` is 4, so local() starts at offset 2 and is 2 bytes long.
    std::uint32_t dos_puntos = 0;  // 0: no prefix
    std::string_view texto() const { return std::string_view(p, n); }
    std::string_view prefijo() const { return std::string_view(p, dos_puntos); }
    std::string_view local() const {
        return dos_puntos == 0 ? texto() : std::string_view(p + dos_puntos + 1, n - dos_puntos - 1);
    }
};

// An attribute as written: its name and its value, either in the buffer or,
// once normalisation changed it, in the copy buffer.
struct Crudo {
    Qn nombre;
    const char* valor = nullptr;  // in the buffer; nullptr when in the copy
    // An offset and not a pointer, because the copy buffer may move while later attributes of the
    // same tag are added to it.
    std::size_t ini = 0;          // in the copy
    std::size_t n = 0;
    // This field and `enlace` are filled in by abrir, and only for tags that involve prefixes or
    // declarations. Slots are reused, so elsewhere they may hold what an earlier tag left.
    bool declaracion = false;
    std::int32_t enlace = -1;
};

// What one open element keeps: its name as written (in `nombres`), its
// namespace binding, and what to restore when it ends.
struct Nivel {
    // Offset into `nombres`. The names lie there in stack order, so closing an element frees its
    // name by setting the end back to this offset.
    std::uint32_t ini;
    std::uint32_t n;
    std::uint32_t local;  // offset of the local part from `ini`
    std::int32_t enlace;
    // The sizes of `enlaces` and `espacios` before this element's own declarations, together with
    // the default binding in force then. Cutting back to them takes the declarations of this
    // element out of scope.
    std::uint32_t enlaces;
    std::int32_t defecto;
    std::uint32_t espacios;
};

// The namespace of a name, as the events give it: the id, and the name's
// place in `espacios` (or the xml namespace).
struct Espacio {
    // The default value means no namespace: the id is SIN_ESPACIO and the URI is empty. `uri` is
    // an offset, since `espacios` may be reallocated as declarations are added.
    std::uint32_t id = SIN_ESPACIO;
    std::uint32_t uri = 0;
    std::uint32_t n_uri = 0;
    bool xml = false;
};

// A namespace binding: prefix (empty for the default namespace) and name,
// both in `espacios`.
struct Enlace {
    // The offsets are positions in `espacios`, where declarar writes the prefix and then the URI
    // right after it. A binding with `n_uri` 0 comes from xmlns="" and takes the default namespace
    // away.
    std::uint32_t prefijo;
    std::uint32_t n_prefijo;
    std::uint32_t uri;
    std::uint32_t n_uri;
    std::uint32_t id;
};

// A growing array of plain records, its slots reused from one tag to the
// next without being cleared.
template <class T>
class Lista {
public:
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T& operator[](std::size_t i) {
        assert(i < n_);
        return d_[i];
    }
    const T& operator[](std::size_t i) const {
        assert(i < n_);
        return d_[i];
    }
    T& back() {
        assert(n_ > 0);
        return d_[n_ - 1];
    }
    const T& back() const {
        assert(n_ > 0);
        return d_[n_ - 1];
    }
    T* data() { return d_.get(); }
    T* begin() { return d_.get(); }
    T* end() { return d_.get() + n_; }
    void clear() { n_ = 0; }
    // Growing only makes slots available; those between the old and the new size hold whatever was
    // there before, so the caller must assign them.
    void resize(std::size_t n) {
        while (cap_ < n) crecer();
        n_ = n;
    }
    // The slot returned may still carry the values of an earlier record, so the caller sets every
    // field it will read. The reference stays good until the list next grows.
    T& nuevo() {
        if (n_ == cap_) crecer();
        return d_[n_++];
    }
    void push_back(const T& x) { nuevo() = x; }
    void pop_back() {
        assert(n_ > 0);
        --n_;
    }

private:
    // Doubles the capacity, starting at 16, and moves only the first `n_` records. References and
    // data() pointers taken before are invalid afterwards.
    void crecer() {
        const std::size_t cap = std::max<std::size_t>(16, cap_ * 2);
        auto d = std::make_unique<T[]>(cap);
        std::copy(d_.get(), d_.get() + n_, d.get());
        d_ = std::move(d);
        cap_ = cap;
    }
    std::unique_ptr<T[]> d_;
    std::size_t n_ = 0;
    std::size_t cap_ = 0;
};

// Bindings are indexes from 0 up in `enlaces`; the negative values are special. -1 means no
// namespace, -2 the built-in xml prefix, and buscar returns -3 for a prefix nobody declared.
constexpr std::int32_t SIN_ENLACE = -1;
constexpr std::int32_t ENLACE_XML = -2;

}  // namespace

// The whole parser state. Between calls [pos, fin) holds the token that could not be finished, and
// `linea` and `columna` give the position of the first byte of the buffer, not that of `pos`. They
// advance only when descartar drops bytes, which spares the parser any counting as it goes.
struct Tokenizador::Estado {
    explicit Estado(Tokenizador& a) : yo(a) {}

    // Events go out through this reference, so the Tokenizador has to stay at the same address for
    // as long as its state lives.
    Tokenizador& yo;
    std::vector<std::string> registrados;

    // The document as UTF-8: bytes [pos, fin) wait to be parsed, followed by
    // a NUL byte.
    std::unique_ptr<char[]> buf;
    std::size_t cap = 0;
    std::size_t pos = 0;
    std::size_t fin = 0;
    // The input as it comes, for the encodings that are not UTF-8.
    std::unique_ptr<char[]> crudo;
    std::size_t cap_crudo = 0;
    std::size_t fin_crudo = 0;
    Codificacion cod = Codificacion::indecisa;
    // Set by convertir but raised by consumir only after the text converted before it has been
    // parsed, so that events and errors come in document order.
    bool error_codificacion = false;  // the input past the converted text is not in its encoding
    bool declaracion_vista = false;
    std::size_t espera = 0;  // no parse before the unparsed data reach this size
    std::size_t pedido = 0;  // the room the last `buffer` gave, which `consumir` may fill
    bool hay_raiz = false;
    bool final = false;

    // Lines and columns of what has been discarded from the buffer.
    std::uint64_t linea = 1;
    std::uint64_t columna = 0;
    // Whether the last discarded byte was a carriage return. A CR LF pair may be split by a
    // discard, and its line feed must not then count as a second line.
    bool cr_antes = false;

    // The names of the open elements as written, one after the other.
    std::unique_ptr<char[]> nombres;
    std::size_t cap_nombres = 0;
    std::size_t fin_nombres = 0;
    // Goes in step with `espacios_pila`: abrir adds to both, cerrar removes from both.
    Lista<Nivel> pila;
    Lista<Espacio> espacios_pila;  // per open element, its namespace
    std::string espacios;
    Lista<Enlace> enlaces;
    std::int32_t defecto = SIN_ENLACE;
    // Kept resolved so that a tag without prefixes needs no lookup. It must follow every change of
    // `defecto`, which happens in declarar and in cerrar.
    Espacio espacio_defecto;  // the namespace of unprefixed element names

    Lista<Crudo> crudos;
    std::string copia;
    Lista<Atributo> atributos;  // the first n_atributos are the tag's
    std::size_t n_atributos = 0;
    std::vector<std::uint32_t> orden;
    // The xml prefix has no record in `enlaces`, so its id is kept here: OTRO until
    // Tokenizador::espacio registers that namespace.
    std::uint32_t id_xml = OTRO;

    const char* fin_p = nullptr;  // buf + fin

    const char* ini() const { return buf.get(); }
    const char* end() const { return fin_p; }
    // Must follow every change of `fin` or of `buf`. The scanning loops end on this NUL, and code
    // that looks one byte ahead of the last character reads it too, which is why every allocation
    // leaves one byte more than the data need.
    void marcar_fin() {
        buf[fin] = '\0';
        fin_p = buf.get() + fin;
    }

    // ---- Errors and positions ----

    // The sum of the eight byte lanes of `x` (each at most 255): paired into
    // four 16-bit lanes first, so that the sum (at most 2040) never wraps.
    static std::uint64_t suma_de_carriles(std::uint64_t x) {
        constexpr std::uint64_t PARES = 0x00FF00FF00FF00FFull;
        // Example: lanes holding 3, 0, 0, 1, 0, 0, 0, 2 pair up as 3, 1, 0 and 2. The
        // multiplication adds all four pairs into the top 16 bits, and the shift brings down 6.
        const std::uint64_t y = (x & PARES) + ((x >> 8) & PARES);
        return (y * 0x0001000100010001ull) >> 48;
    }

    // The continuation bytes and the line feeds of [a, b), eight bytes at a
    // time: per byte lane, counters that are summed before they can overflow.
    static void cuentas(const char* a, const char* b, std::uint64_t& continuaciones, std::uint64_t& saltos) {
        constexpr std::uint64_t ALTOS = 0x8080808080808080ull;
        constexpr std::uint64_t BAJOS = 0x7F7F7F7F7F7F7F7Full;
        constexpr std::uint64_t UNOS = 0x0101010101010101ull;
#if defined(ORVELA_XML_SSE2)
        // Sixteen bytes at a time where the processor has the instructions
        // (every x86-64 one).
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i c0 = _mm_set1_epi8(static_cast<char>(0xC0));
        const __m128i c8 = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i cero = _mm_setzero_si128();
        while (b - a >= 16) {
            __m128i c = cero;
            __m128i s = cero;
            // A match yields 0xFF, that is -1, so subtracting it adds one to its lane. After 255
            // rounds a lane may hold 255, its maximum, and must be emptied into the totals before
            // the next round.
            for (int k = 0; k < 255 && b - a >= 16; ++k, a += 16) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
                c = _mm_sub_epi8(c, _mm_cmpeq_epi8(_mm_and_si128(x, c0), c8));
                s = _mm_sub_epi8(s, _mm_cmpeq_epi8(x, lf));
            }
            // The sum of differences against zero adds eight lanes into each 64-bit half; the two
            // halves are then added.
            const __m128i sc = _mm_sad_epu8(c, cero);
            const __m128i ss = _mm_sad_epu8(s, cero);
            continuaciones += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sc)) +
                              static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sc, sc)));
            saltos += static_cast<std::uint64_t>(_mm_cvtsi128_si64(ss)) +
                      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ss, ss)));
        }
#endif
        while (b - a >= 8) {
            std::uint64_t c = 0;
            std::uint64_t s = 0;
            for (int k = 0; k < 255 && b - a >= 8; ++k, a += 8) {
                std::uint64_t x;
                std::memcpy(&x, a, 8);
                // A continuation byte has bit 7 set and bit 6 clear. The shift brings bit 6 under
                // bit 7 of the same byte: 0xA9 (10101001) is counted, 0xC3 (11000011) is not.
                c += (x & ~(x << 1) & ALTOS) >> 7;
                const std::uint64_t y = x ^ (UNOS * '\n');  // zero where a line feed stands
                // For each byte of `y`, adding 0x7F to its low seven bits sets bit 7 unless they
                // are all zero, and the OR brings in the byte's own bit 7. Only a zero byte leaves
                // it clear. The sum is at most 0xFE, so nothing carries into the next lane.
                s += (~(((y & BAJOS) + BAJOS) | y) & ALTOS) >> 7;
            }
            continuaciones += suma_de_carriles(c);
            saltos += suma_de_carriles(s);
        }
        // The last bytes, fewer than eight, are counted singly.
        for (; a < b; ++a) {
            continuaciones += (u(*a) & 0xC0u) == 0x80u ? 1u : 0u;
            saltos += *a == '\n' ? 1u : 0u;
        }
    }

    // Adds the lines and columns of [a, b) to `l` and `c`; `cr` tells
    // whether the byte before `a` was a carriage return (whose line feed,
    // if it follows, ends no line of its own).
    static void contar(const char* a, const char* b, std::uint64_t& l, std::uint64_t& c, bool& cr) {
        // An empty range must leave `cr` as it was, since no byte has followed the carriage return
        // yet.
        if (a == b) return;
        const std::size_t largo = static_cast<std::size_t>(b - a);
        if (std::memchr(a, '\r', largo) == nullptr) {
            // The common case: line feeds only.
            std::uint64_t continuaciones = 0;
            std::uint64_t saltos = 0;
            cuentas(a, b, continuaciones, saltos);
            // No new line starts here: either there is no line feed, or the only one completes a
            // CR LF whose line was counted at the CR. The column then just grows by the
            // characters, which are the bytes less the continuation bytes, and less that line
            // feed.
            if (saltos == 0 || (saltos == 1 && cr && a[0] == '\n')) {
                c += static_cast<std::uint64_t>(b - a) - continuaciones - (cr && a[0] == '\n' ? 1u : 0u);
                cr = false;
                return;
            }
            if (cr && a[0] == '\n') --saltos;
            // At least one line feed is in the range, so the walk back stops at the last one. Only
            // what follows it counts for the column: "ab\ncdé" has 4 bytes after the line feed,
            // one of them a continuation, so the column becomes 3.
            const char* ultimo = b;
            while (ultimo[-1] != '\n') --ultimo;
            l += saltos;
            continuaciones = 0;
            saltos = 0;
            cuentas(ultimo, b, continuaciones, saltos);
            c = static_cast<std::uint64_t>(b - ultimo) - continuaciones;
            cr = false;
            return;
        }
        // With carriage returns present, each byte is looked at: CR ends a line, and so does LF,
        // except right after a CR. A lone CR therefore counts as a line end, and CR LF as one.
        for (const char* q = a; q < b; ++q) {
            if (*q == '\r') {
                ++l;
                c = 0;
                cr = true;
                continue;
            }
            if (*q == '\n') {
                if (!cr) ++l;
                c = 0;
            } else if ((u(*q) & 0xC0u) != 0x80u) {
                ++c;
            }
            cr = false;
        }
    }

    // Works out the position only when it is needed, by counting from the start of the buffer on
    // copies of the running totals. `p` must point into the parse buffer; it is clamped to the
    // data. Columns are counted in characters and shown from 1.
    [[noreturn]] void fallo(const char* p, const char* motivo) const {
        std::uint64_t l = linea;
        std::uint64_t c = columna;
        bool cr = cr_antes;
        const char* hasta = std::min(p, end());
        contar(ini(), std::max(ini(), hasta), l, c, cr);
        throw ErrorOrvela("XML mal formado en la línea " + std::to_string(l) + ", columna " + std::to_string(c + 1) +
                          ": " + motivo + ".");
    }

    // ---- Buffers ----

    void descartar() {
        if (pos == 0) return;
        // The count has to come before the move, while the bytes being dropped are still in place.
        contar(ini(), ini() + pos, linea, columna, cr_antes);
        if (fin > pos) std::memmove(buf.get(), buf.get() + pos, fin - pos);
        fin -= pos;
        pos = 0;
        marcar_fin();
    }

    // Room for `n` more bytes (and the NUL) after `fin`.
    void sitio(std::size_t n) {
        // Parsed bytes are dropped first, which often makes room without an allocation. Afterwards
        // `pos` is 0 and any pointer or view into the buffer is invalid, so callers take `buf` and
        // `fin` again.
        descartar();
        if (fin + n + 1 <= cap) return;
        // At least doubles, from 64 KiB up, so that many small requests copy each byte only a few
        // times on average.
        std::size_t nueva = std::max<std::size_t>(cap * 2, 64 * 1024);
        while (nueva < fin + n + 1) nueva *= 2;
        auto b = std::make_unique<char[]>(nueva);
        if (fin > 0) std::memcpy(b.get(), buf.get(), fin);
        buf = std::move(b);
        marcar_fin();
        cap = nueva;
    }

    void sitio_crudo(std::size_t n) {
        if (fin_crudo + n <= cap_crudo) return;
        std::size_t nueva = std::max<std::size_t>(cap_crudo * 2, 64 * 1024);
        while (nueva < fin_crudo + n) nueva *= 2;
        auto b = std::make_unique<char[]>(nueva);
        if (fin_crudo > 0) std::memcpy(b.get(), crudo.get(), fin_crudo);
        crudo = std::move(b);
        cap_crudo = nueva;
    }

    // Moves the bytes from `desde` on out of the buffer into the raw input,
    // to be converted from encoding `c`.
    void pasar_a_crudo(std::size_t desde, Codificacion c) {
        const std::size_t n = fin - desde;
        cod = c;
        if (n == 0) return;
        sitio_crudo(n);
        // The bytes taken out of the parse buffer come earlier in the document than raw input
        // still waiting, so they go in front of it.
        if (fin_crudo > 0) std::memmove(crudo.get() + n, crudo.get(), fin_crudo);
        std::memcpy(crudo.get(), buf.get() + desde, n);
        fin_crudo += n;
        fin = desde;
        marcar_fin();
    }

    // Converts the raw input into the buffer, as far as it goes; what is
    // left is an unfinished character (or input past an encoding error).
    void convertir() {
        if (error_codificacion) return;
        const std::size_t n = fin_crudo;
        // Enough for the worst case of each encoding: a Latin-1 byte becomes at most 2 bytes, two
        // bytes of UTF-16 at most 3, and a surrogate pair 4 from 4. The call may move the buffer,
        // so `d` is taken after it.
        sitio(n * 2 + 4);
        char* d = buf.get() + fin;
        const char* s = crudo.get();
        const char* const e = s + n;
        switch (cod) {
        case Codificacion::latin1:
            for (; s < e; ++s) d += poner_utf8(u(*s), d);
            break;
        case Codificacion::ascii:
            for (; s < e; ++s) {
                if (u(*s) >= 0x80) {
                    error_codificacion = true;
                    break;
                }
                *d++ = *s;
            }
            break;
        case Codificacion::utf16le:
        case Codificacion::utf16be: {
            const bool le = cod == Codificacion::utf16le;
            auto unidad = [le](const char* q) {
                return static_cast<char32_t>(le ? (u(q[0]) | (u(q[1]) << 8)) : ((u(q[0]) << 8) | u(q[1])));
            };
            while (e - s >= 2) {
                const char32_t a = unidad(s);
                if (a >= 0xD800 && a <= 0xDBFF) {
                    // The second half of a surrogate pair has not arrived. Both bytes of the first
                    // half stay in the raw input until the next call.
                    if (e - s < 4) break;
                    const char32_t b = unidad(s + 2);
                    if (b < 0xDC00 || b > 0xDFFF) {
                        error_codificacion = true;
                        break;
                    }
                    // Example: the units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    d += poner_utf8(0x10000 + ((a - 0xD800) << 10) + (b - 0xDC00), d);
                    s += 4;
                } else if (a >= 0xDC00 && a <= 0xDFFF) {
                    error_codificacion = true;
                    break;
                } else {
                    d += poner_utf8(a, d);
                    s += 2;
                }
            }
            break;
        }
        default:
            break;
        }
        fin = static_cast<std::size_t>(d - buf.get());
        marcar_fin();
        // Moves the unconverted bytes to the front so that the next input follows them. An odd
        // last byte of UTF-16 waits here in the same way.
        const std::size_t resto = static_cast<std::size_t>(e - s);
        if (resto > 0) std::memmove(crudo.get(), s, resto);
        fin_crudo = resto;
    }

    // ---- Encoding and declaration ----

    // Drops a byte order mark of `k` bytes at the start of the document.
    void saltar_bom(std::size_t k) {
        // Does not go through descartar, so the mark never counts as a column of the first line.
        std::memmove(buf.get(), buf.get() + k, fin - k);
        fin -= k;
        marcar_fin();
    }

    void empezar_en(Codificacion c) {
        pasar_a_crudo(0, c);
        convertir();
    }

    // Decides the encoding from the first bytes (the document has not
    // started yet: `pos` is 0); false while more are needed.
    bool decidir() {
        const std::size_t n = fin;
        const char* p = ini();
        // Two bytes tell the encodings apart. At the end of the input the decision is made with
        // what there is, so with `final` set this method never asks for more.
        if (n < 2 && !final) return false;
        cod = Codificacion::utf8;
        if (n < 2) return true;
        const unsigned a = u(p[0]);
        const unsigned b = u(p[1]);
        if (a == 0xFE && b == 0xFF) {
            saltar_bom(2);
            empezar_en(Codificacion::utf16be);
        } else if (a == 0xFF && b == 0xFE) {
            saltar_bom(2);
            empezar_en(Codificacion::utf16le);
        } else if (a == 0xEF && b == 0xBB) {
            // EF BB may be the start of a three-byte mark. The encoding goes back to undecided, so
            // that the next call comes here again with the third byte.
            if (n < 3 && !final) {
                cod = Codificacion::indecisa;
                return false;
            }
            if (n >= 3 && u(p[2]) == 0xBF) saltar_bom(3);
        } else if (a == 0) {
            // Without a mark, the zero byte tells the order: a document starts with an ASCII
            // character, which UTF-16 writes as 00 3C in big-endian and 3C 00 in little-endian
            // order when it is '<'.
            empezar_en(Codificacion::utf16be);
        } else if (b == 0) {
            empezar_en(Codificacion::utf16le);
        }
        return true;
    }

    // The XML declaration, when the document starts with one; false while
    // more bytes are needed.
    bool declaracion() {
        const char* p = ini() + pos;
        const char* e = end();
        constexpr std::string_view XML = "<?xml";
        const std::size_t n = static_cast<std::size_t>(e - p);
        // Fewer than six bytes cannot tell the declaration from an instruction whose target merely
        // begins with "xml". It waits only while the bytes so far agree with "<?xml"; "<a" is
        // enough to know there is no declaration.
        if (n < XML.size() + 1) {
            if (!final && std::string_view(p, n) == XML.substr(0, n)) return false;
            return true;
        }
        if (std::string_view(p, XML.size()) != XML) return true;
        const char sexto = p[XML.size()];
        if (!T.espacio[u(sexto)] && sexto != '?') return true;  // an instruction such as <?xml-stylesheet?>
        const char* cierre = nullptr;
        for (const char* q = p + XML.size(); q + 1 < e; ++q) {
            if (q[0] == '?' && q[1] == '>') {
                cierre = q;
                break;
            }
            // These bytes cannot occur in a declaration. Failing on them here keeps a document
            // without the closing "?>" from being read on to its end first.
            if (u(*q) >= 0x80 || *q == '\0' || *q == '<') fallo(q, "declaración XML no válida");
        }
        if (cierre == nullptr) {
            if (final) fallo(p, "declaración XML sin terminar");
            return false;
        }
        const Codificacion nueva = leer_declaracion(p, p + XML.size(), cierre);
        // Moves past the declaration before the encoding changes: it has been read already, and
        // only the bytes after it are to be converted.
        pos = static_cast<std::size_t>(cierre + 2 - ini());
        if (nueva != cod) {
            // What follows the declaration is converted from now on.
            pasar_a_crudo(pos, nueva);
            convertir();
        }
        return true;
    }

    // Checks the declaration between `q` and `e` (its "?>"); the encoding
    // the rest of the document is in.
    Codificacion leer_declaracion(const char* p, const char* q, const char* e) {
        // Pseudo-attributes: version, then optionally encoding, then
        // optionally standalone, each after white space.
        auto mal = [&](const char* donde) { fallo(donde, "declaración XML no válida"); };
        struct Par {
            std::string_view nombre;
            std::string_view valor;
        };
        // Reads the next name="value" and moves the shared `q` past it; false when only white
        // space is left. The views in `r` point into the buffer and stay good while the
        // declaration is read.
        auto par = [&](Par& r) -> bool {
            const char* s = q;
            while (q < e && T.espacio[u(*q)]) ++q;
            if (q == e) return false;
            // No white space was skipped, so the pair touches what stands before it, as in
            // version="1.0"encoding="UTF-8".
            if (q == s) mal(q);
            const char* n0 = q;
            while (q < e && (T.nombre[u(*q)])) ++q;
            r.nombre = std::string_view(n0, static_cast<std::size_t>(q - n0));
            while (q < e && T.espacio[u(*q)]) ++q;
            if (q == e || *q != '=') mal(q);
            ++q;
            while (q < e && T.espacio[u(*q)]) ++q;
            if (q == e || (*q != '"' && *q != '\'')) mal(q);
            const char comilla = *q++;
            const char* v0 = q;
            while (q < e && *q != comilla) ++q;
            if (q == e) mal(q);
            r.valor = std::string_view(v0, static_cast<std::size_t>(q - v0));
            ++q;
            return true;
        };
        Par a;
        if (!par(a) || a.nombre != "version") mal(p);
        {
            const std::string_view v = a.valor;
            // Takes "1." followed by one or more digits: "1.0" and "1.1" pass, "1." and "2.0" do
            // not.
            bool bien = v.size() > 2 && v.substr(0, 2) == "1.";
            for (std::size_t i = 2; bien && i < v.size(); ++i) bien = v[i] >= '0' && v[i] <= '9';
            if (!bien) mal(p);
        }
        std::string_view codificacion;
        // From here `hay` says that a pair has been read and not yet used. Each optional part
        // takes it only under its own name and then reads the next, so a pair that is unknown,
        // repeated or out of order is still pending at the end and is refused.
        bool hay = par(a);
        if (hay && a.nombre == "encoding") {
            const std::string_view v = a.valor;
            bool bien = !v.empty() && ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'));
            for (std::size_t i = 1; bien && i < v.size(); ++i) {
                const char c = v[i];
                bien = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
            }
            if (!bien) mal(p);
            codificacion = v;
            hay = par(a);
        }
        if (hay && a.nombre == "standalone") {
            if (a.valor != "yes" && a.valor != "no") mal(p);
            hay = par(a);
        }
        if (hay) mal(p);
        if (codificacion.empty()) return cod;
        const bool doble = cod == Codificacion::utf16le || cod == Codificacion::utf16be;
        // The name says nothing about byte order, so the order found from the first bytes is kept.
        // For the same reason the final return gives `cod` back unchanged.
        if (igual_sin_caja(codificacion, "UTF-16")) {
            if (!doble) fallo(p, "la codificación declarada no es la del documento");
        } else if (igual_sin_caja(codificacion, "UTF-16LE")) {
            if (cod != Codificacion::utf16le) fallo(p, "la codificación declarada no es la del documento");
        } else if (igual_sin_caja(codificacion, "UTF-16BE")) {
            if (cod != Codificacion::utf16be) fallo(p, "la codificación declarada no es la del documento");
        } else if (igual_sin_caja(codificacion, "UTF-8")) {
            if (doble) fallo(p, "la codificación declarada no es la del documento");
        } else if (igual_sin_caja(codificacion, "ISO-8859-1") || igual_sin_caja(codificacion, "US-ASCII")) {
            if (doble) fallo(p, "la codificación declarada no es la del documento");
            // Only these two names change the encoding; the caller then moves the rest of the
            // input to the raw buffer. The declaration itself needs no second reading, since it
            // has been found to be ASCII only.
            return igual_sin_caja(codificacion, "US-ASCII") ? Codificacion::ascii : Codificacion::latin1;
        } else {
            fallo(p, "codificación no admitida");
        }
        return cod;
    }

    // ---- Names ----

    // An NCName at `q`: past its end, or nullptr when it may go on past the data.
    const char* ncname(const char* q) {
        // A name is complete only when some byte after it has been seen. At the end of a chunk the
        // answer is therefore nullptr, even if the bytes so far make a valid name, and the caller
        // parses the token again later.
        const char* e = end();
        if (T.inicio[u(*q)]) {
            ++q;
        } else if (u(*q) >= 0x80) {
            char32_t c = 0;
            const int k = secuencia(q, e, c);
            if (k < 0) {
                if (final) fallo(q, "UTF-8 no válido");
                return nullptr;
            }
            if (k == 0) fallo(q, "UTF-8 no válido o carácter no permitido");
            if (!inicio_no_ascii(c)) fallo(q, "nombre no válido");
            q += k;
        } else {
            if (q == e && !final) return nullptr;
            fallo(q, "nombre no válido");
        }
        for (;;) {
            while (T.nombre[u(*q)]) ++q;
            // An ASCII byte that is not a name character ends the name, and so does the NUL after
            // the data. Which of the two it was is sorted out after the loop.
            if (u(*q) < 0x80) break;
            char32_t c = 0;
            const int k = secuencia(q, e, c);
            if (k < 0) {
                if (final) fallo(q, "UTF-8 no válido");
                return nullptr;
            }
            if (k == 0) fallo(q, "UTF-8 no válido o carácter no permitido");
            // A well-formed character that no name may contain simply ends it; the caller then
            // complains about finding it where it expects something else.
            if (!nombre_no_ascii(c)) break;
            q += k;
        }
        if (q == e && !final) return nullptr;
        return q;
    }

    // A qualified name (an NCName, or two joined by one colon).
    const char* qname(const char* q, Qn& n) {
        const char* s = q;
        q = ncname(q);
        if (q == nullptr) return nullptr;
        // Has to be set explicitly, because the Qn may belong to a reused slot.
        n.dos_puntos = 0;
        if (*q == ':') {
            n.dos_puntos = static_cast<std::uint32_t>(q - s);
            q = ncname(q + 1);
            if (q == nullptr) return nullptr;
            // A second colon would otherwise be left for the caller to trip over, with a less
            // fitting message.
            if (*q == ':') fallo(q, "nombre no válido");
        }
        n.p = s;
        n.n = static_cast<std::uint32_t>(q - s);
        return q;
    }

    // ---- References ----

    // The reference at `p` ('&'), decoded into `d` (up to 4 bytes): past its
    // ';', or nullptr when it may go on past the data.
    const char* referencia(const char* p, char* d, std::size_t& n) {
        const char* e = end();
        const char* q = p + 1;
        if (*q == '#') {
            ++q;
            const bool hex = *q == 'x';
            if (hex) ++q;
            char32_t v = 0;
            const char* cifras = q;
            for (;; ++q) {
                const char c = *q;
                unsigned k;
                if (c >= '0' && c <= '9') {
                    k = u(c) - '0';
                } else if (hex && c >= 'a' && c <= 'f') {
                    k = u(c) - 'a' + 10;
                } else if (hex && c >= 'A' && c <= 'F') {
                    k = u(c) - 'A' + 10;
                } else {
                    break;
                }
                v = v * (hex ? 16u : 10u) + k;
                // Tested after each digit, so `v` never exceeds 0x10FFFF before it is multiplied
                // by 16 and cannot wrap, however many digits there are. Example: "&#x41;" goes 4,
                // then 4 * 16 + 1 = 65, the letter A.
                if (v > 0x10FFFF) fallo(p, "referencia de carácter no válida");
            }
            if (q == e && !final) return nullptr;
            if (*q != ';' || q == cifras) fallo(p, "referencia de carácter mal formada");
            if (!es_caracter(v)) fallo(p, "referencia a un carácter que XML no permite");
            n = poner_utf8(v, d);
            return q + 1;
        }
        // The five predefined entities, the only ones there are.
        const char* s = q;
        while (T.nombre[u(*q)] && q - s <= 4) ++q;
        // The scan stops after five name characters, one more than the longest entity name has. A
        // longer name is thus refused at once, while a short one at the end of a chunk waits for
        // its ';'.
        if (q == e && !final) return nullptr;
        if (*q != ';' || q == s) fallo(p, "«&» que no empieza una referencia");
        const std::string_view nombre(s, static_cast<std::size_t>(q - s));
        char c;
        if (nombre == "lt") {
            c = '<';
        } else if (nombre == "gt") {
            c = '>';
        } else if (nombre == "amp") {
            c = '&';
        } else if (nombre == "apos") {
            c = '\'';
        } else if (nombre == "quot") {
            c = '"';
        } else {
            fallo(p, "referencia a una entidad no declarada");
        }
        // The character goes out as data and is not scanned again, so "&lt;" never opens a tag.
        d[0] = c;
        n = 1;
        return q + 1;
    }

    // ---- Text ----

    void emitir(const char* s, const char* p) {
        if (p > s) yo.texto(std::string_view(s, static_cast<std::size_t>(p - s)));
    }

    // Character data from `p`: up to the next '<', or to where more data are
    // needed.
    const char* texto(const char* p) {
        // Sends text in pieces: each run of plain bytes goes straight from the buffer, while
        // references and line ends go as pieces of their own. Receivers have to join them. [s, p)
        // is what has been scanned but not sent, and it is emitted before every return, since the
        // caller resumes at the returned position.
        const char* e = end();
        const char* s = p;
        for (;;) {
            while (T.texto[u(*p)] == C_LIBRE) ++p;
            switch (T.texto[u(*p)]) {
            case C_MENOR:
                emitir(s, p);
                return p;
            case C_AMP: {
                emitir(s, p);
                char d[4];
                std::size_t n = 0;
                const char* q = referencia(p, d, n);
                // The text before '&' has gone out already; returning the position of '&' makes
                // the next call start at the reference and repeat nothing.
                if (q == nullptr) return p;
                yo.texto(std::string_view(d, n));
                s = p = q;
                break;
            }
            case C_CR:
                emitir(s, p);
                // Whether a line feed follows is not known yet. The CR is left in the buffer,
                // because CR LF must give one line feed even when it is split between two chunks.
                if (p + 1 == e && !final) return p;
                yo.texto("\n");
                p += p[1] == '\n' ? 2 : 1;
                s = p;
                break;
            case C_CORCHETE:
                if (p[1] == ']') {
                    // "]]" at the end of the data may be the start of "]]>", which text must not
                    // contain, so both brackets wait.
                    if (p + 2 == e && !final) {
                        emitir(s, p);
                        return p;
                    }
                    if (p[2] == '>') fallo(p, "«]]>» en el texto");
                } else if (p + 1 == e && !final) {
                    emitir(s, p);
                    return p;
                }
                // Moves on by one bracket only, so that in "]]]>" the second one is examined as
                // well.
                ++p;
                break;
            case C_NUL:
                // Only the NUL at `end()` marks the end of the data; one before it belongs to the
                // document and is refused.
                if (p == e) {
                    emitir(s, p);
                    return p;
                }
                fallo(p, "carácter que XML no permite");
            case C_ALTO: {
                char32_t c = 0;
                const int k = secuencia(p, e, c);
                if (k < 0) {
                    if (final) fallo(p, "UTF-8 no válido");
                    emitir(s, p);
                    return p;
                }
                if (k == 0) fallo(p, "UTF-8 no válido o carácter que XML no permite");
                p += k;
                break;
            }
            default:
                fallo(p, "carácter que XML no permite");
            }
        }
    }

    // White space outside the root element, up to the next '<'.
    const char* fuera(const char* p) {
        while (T.espacio[u(*p)]) ++p;
        // Reaching the end is no error here: the next chunk may bring more, and consumir checks at
        // the end that a root was seen.
        if (*p == '<' || p == end()) return p;
        fallo(p, hay_raiz ? "contenido tras el elemento raíz" : "texto antes del elemento raíz");
    }

    // ---- Markup ----

    // Finds `a` followed by `b` from `p` on, every character before it
    // allowed in XML: the position of that `a`, or nullptr when more data
    // are needed.
    const char* caracteres_hasta(const char* p, char a, char b) {
        const char* e = end();
        for (;;) {
            while (T.marca[u(*p)] == C_LIBRE) ++p;
            const char c = *p;
            if (c == '-' || c == '?') {
                if (c == a) {
                    // The second character of the pair is not there yet. Without this test the NUL
                    // would be taken for a character that differs from `b`, and a "--" or "?>"
                    // split between two chunks would be missed.
                    if (p + 1 == e) {
                        if (final) fallo(p, "marca sin terminar");
                        return nullptr;
                    }
                    if (p[1] == b) return p;
                }
                ++p;
            } else if (c == '\0') {
                if (p != e) fallo(p, "carácter que XML no permite");
                if (final) fallo(p, "marca sin terminar");
                return nullptr;
            } else if (u(c) >= 0x80) {
                char32_t cp = 0;
                const int k = secuencia(p, e, cp);
                if (k < 0) {
                    if (final) fallo(p, "UTF-8 no válido");
                    return nullptr;
                }
                if (k == 0) fallo(p, "UTF-8 no válido o carácter que XML no permite");
                p += k;
            } else {
                fallo(p, "carácter que XML no permite");
            }
        }
    }

    // A comment from its "<!--": past its end, or nullptr.
    const char* comentario(const char* p) {
        // The search starts after all four characters of "<!--", so the dashes of the opening
        // cannot serve as the closing ones: "<!-->" is still an open comment.
        const char* q = caracteres_hasta(p + 4, '-', '-');
        if (q == nullptr) return nullptr;
        if (q + 2 == end()) {
            if (final) fallo(p, "comentario sin terminar");
            return nullptr;
        }
        // The first "--" has to be the one that closes the comment, so anything but '>' after it
        // is an error and the search does not go on.
        if (q[2] != '>') fallo(q, "«--» dentro de un comentario");
        return q + 3;
    }

    // A processing instruction from its "<?": past its end, or nullptr.
    const char* instruccion(const char* p) {
        const char* q = ncname(p + 2);
        if (q == nullptr) return nullptr;
        const std::string_view destino(p + 2, static_cast<std::size_t>(q - p - 2));
        // The real declaration was consumed before procesar runs. Here the target is refused in
        // any mix of cases, while longer names such as "xml-stylesheet" pass.
        if (igual_sin_caja(destino, "xml")) fallo(p, "declaración XML fuera del principio del documento");
        if (*q == '?') {
            if (q + 1 == end()) {
                if (final) fallo(p, "instrucción de proceso sin terminar");
                return nullptr;
            }
            if (q[1] == '>') return q + 2;
            fallo(q, "instrucción de proceso mal formada");
        }
        if (!T.espacio[u(*q)]) fallo(q, "instrucción de proceso mal formada");
        const char* r = caracteres_hasta(q, '?', '>');
        if (r == nullptr) return nullptr;
        return r + 2;
    }

    // A CDATA section from its "<![CDATA[": its text goes out as it comes.
    // Past its end, or where more data are needed (its start moved past
    // what went out, which `cdata_abierta` remembers).
    bool cdata_abierta = false;
    const char* cdata(const char* p) {
        // Much like texto, except that '<' and '&' are plain characters here and "]]>" ends the
        // section. What has been read is sent piece by piece, so a section need not fit in the
        // buffer as a whole.
        const char* e = end();
        const char* s = p;
        for (;;) {
            while (T.texto[u(*p)] == C_LIBRE || T.texto[u(*p)] == C_MENOR || T.texto[u(*p)] == C_AMP) ++p;
            switch (T.texto[u(*p)]) {
            case C_CR:
                emitir(s, p);
                if (p + 1 == e && !final) return p;
                yo.texto("\n");
                p += p[1] == '\n' ? 2 : 1;
                s = p;
                break;
            case C_CORCHETE:
                // Up to two bytes at the end of a chunk are held back, since "]" or "]]" may turn
                // out to be the start of the closing "]]>".
                if (e - p < 3 && !final) {
                    emitir(s, p);
                    return p;
                }
                if (p[1] == ']' && p[2] == '>') {
                    emitir(s, p);
                    cdata_abierta = false;
                    return p + 3;
                }
                ++p;
                break;
            case C_NUL:
                if (p == e) {
                    if (final) fallo(p, "sección CDATA sin terminar");
                    emitir(s, p);
                    return p;
                }
                fallo(p, "carácter que XML no permite");
            case C_ALTO: {
                char32_t c = 0;
                const int k = secuencia(p, e, c);
                if (k < 0) {
                    if (final) fallo(p, "UTF-8 no válido");
                    emitir(s, p);
                    return p;
                }
                if (k == 0) fallo(p, "UTF-8 no válido o carácter que XML no permite");
                p += k;
                break;
            }
            default:
                fallo(p, "carácter que XML no permite");
            }
        }
    }

    // An attribute value from its opening quote: past the closing quote, or
    // nullptr.
    const char* valor(const char* q, Crudo& a) {
        // A value without references, tabs or line ends is given as a view of the buffer. From the
        // first change on it is built in `copia`, with [s, q) as the part not copied yet. For
        // "x&amp;y", "x", "&" and "y" are appended in turn and `n` becomes 3. A nullptr leaves a
        // partial copy behind, which etiqueta clears when it starts over.
        const char* e = end();
        const char comilla = *q++;
        const char* s = q;
        bool copiado = false;
        auto copiar = [&](const char* hasta) {
            if (!copiado) {
                copiado = true;
                a.ini = copia.size();
            }
            copia.append(s, static_cast<std::size_t>(hasta - s));
        };
        for (;;) {
            while (T.valor[u(*q)] == C_LIBRE) ++q;
            switch (T.valor[u(*q)]) {
            case C_COMILLA:
                if (*q == comilla) {
                    if (copiado) {
                        copiar(q);
                        a.valor = nullptr;
                        a.n = copia.size() - a.ini;
                    } else {
                        a.valor = s;
                        a.n = static_cast<std::size_t>(q - s);
                    }
                    return q + 1;
                }
                ++q;
                break;
            case C_MENOR:
                fallo(q, "«<» en el valor de un atributo");
            case C_AMP: {
                copiar(q);
                char d[4];
                std::size_t n = 0;
                const char* r = referencia(q, d, n);
                if (r == nullptr) return nullptr;
                // A decoded character is added as it is, so "&#10;" puts a line feed into the
                // value, where a line feed written directly becomes a space.
                copia.append(d, n);
                s = q = r;
                break;
            }
            case C_BLANCO:
                copiar(q);
                copia.push_back(' ');
                s = ++q;
                break;
            case C_CR:
                copiar(q);
                // Waits for the next byte, since CR LF must become one space and not two.
                if (q + 1 == e && !final) return nullptr;
                copia.push_back(' ');
                q += q[1] == '\n' ? 2 : 1;
                s = q;
                break;
            case C_NUL:
                if (q == e) {
                    if (final) fallo(q, "valor de atributo sin terminar");
                    return nullptr;
                }
                fallo(q, "carácter que XML no permite");
            case C_ALTO: {
                char32_t c = 0;
                const int k = secuencia(q, e, c);
                if (k < 0) {
                    if (final) fallo(q, "UTF-8 no válido");
                    return nullptr;
                }
                if (k == 0) fallo(q, "UTF-8 no válido o carácter que XML no permite");
                q += k;
                break;
            }
            default:
                fallo(q, "carácter que XML no permite");
            }
        }
    }

    // A view into `copia` is lost when that string grows, so views are taken only after every
    // value of the tag has been read, which is when etiqueta calls abrir.
    std::string_view valor_de(const Crudo& a) const {
        return a.valor != nullptr ? std::string_view(a.valor, a.n) : std::string_view(copia).substr(a.ini, a.n);
    }

    // ---- Namespaces ----

    std::int32_t buscar(std::string_view prefijo) const {
        if (prefijo == "xml") return ENLACE_XML;
        // Searches from the newest binding back, so that an inner declaration hides an outer one
        // with the same prefix.
        for (std::size_t i = enlaces.size(); i-- > 0;) {
            const Enlace& x = enlaces[i];
            if (x.n_prefijo == prefijo.size() && std::string_view(espacios).substr(x.prefijo, x.n_prefijo) == prefijo) {
                return static_cast<std::int32_t>(i);
            }
        }
        return SIN_ENLACE - 2;  // unbound
    }

    Espacio espacio_de(std::int32_t enlace) const {
        Espacio r;
        if (enlace == ENLACE_XML) {
            r.id = id_xml;
            r.xml = true;
        } else if (enlace >= 0) {
            const Enlace& x = enlaces[static_cast<std::size_t>(enlace)];
            // An empty URI leaves the result as "no namespace", which is the effect of xmlns="".
            if (x.n_uri > 0) {
                r.id = x.id;
                r.uri = x.uri;
                r.n_uri = x.n_uri;
            }
        }
        return r;
    }

    // Turns offsets into views for an event. They point into `espacios` and wherever `local` lies,
    // so the receiver must copy what it wants to keep beyond the event.
    Nombre nombre_en(const Espacio& e, std::string_view local) const {
        Nombre r;
        r.ns = e.id;
        r.uri = e.xml ? NS_XML : std::string_view(espacios.data() + e.uri, e.n_uri);
        r.local = local;
        return r;
    }

    Nombre resuelto(std::int32_t enlace, std::string_view local) const {
        Nombre r;
        r.local = local;
        if (enlace == ENLACE_XML) {
            r.ns = id_xml;
            r.uri = NS_XML;
        } else if (enlace >= 0) {
            const Enlace& x = enlaces[static_cast<std::size_t>(enlace)];
            if (x.n_uri > 0) {
                r.ns = x.id;
                r.uri = std::string_view(espacios).substr(x.uri, x.n_uri);
            }
        }
        return r;
    }

    // Adds one binding to the scope of the element being opened. abrir has saved the old sizes by
    // then, so cerrar can undo what is added here. `p` is the start of the tag and serves only for
    // error positions.
    void declarar(const char* p, const Crudo& a) {
        const std::string_view prefijo = a.nombre.dos_puntos == 0 ? std::string_view() : a.nombre.local();
        const std::string_view uri = valor_de(a);
        if (prefijo == "xmlns") fallo(p, "el prefijo xmlns no se puede declarar");
        // Only the default namespace can be taken away with an empty value: xmlns="" passes,
        // xmlns:a="" does not.
        if (!prefijo.empty() && uri.empty()) fallo(p, "un prefijo no se puede declarar vacío");
        if (uri == NS_XMLNS) fallo(p, "espacio de nombres reservado");
        if (prefijo == "xml") {
            if (uri != NS_XML) fallo(p, "el prefijo xml no se puede declarar con otro espacio de nombres");
            return;  // bound already
        }
        if (uri == NS_XML) fallo(p, "espacio de nombres reservado");
        Enlace x;
        x.prefijo = static_cast<std::uint32_t>(espacios.size());
        x.n_prefijo = static_cast<std::uint32_t>(prefijo.size());
        espacios.append(prefijo);
        x.uri = static_cast<std::uint32_t>(espacios.size());
        x.n_uri = static_cast<std::uint32_t>(uri.size());
        espacios.append(uri);
        x.id = OTRO;
        // Ids are positions in `registrados` plus one; an unregistered URI gets OTRO. The id is
        // fixed when the declaration is read, so a namespace registered later does not change
        // bindings that already exist.
        for (std::size_t i = 0; i < registrados.size(); ++i) {
            if (registrados[i] == uri) x.id = static_cast<std::uint32_t>(i + 1);
        }
        enlaces.push_back(x);
        if (prefijo.empty()) {
            defecto = static_cast<std::int32_t>(enlaces.size() - 1);
            espacio_defecto = espacio_de(defecto);
        }
    }

    // Whether two attributes of one tag are the same once resolved.
    int comparar(const Crudo& a, const Crudo& b) const {
        // Gives a total order, as std::sort needs, and 0 only for a real repetition. Declarations
        // come before ordinary attributes and are compared by the prefix they declare.
        if (a.declaracion != b.declaracion) return a.declaracion ? -1 : 1;
        if (a.declaracion) {
            const std::string_view x = a.nombre.dos_puntos == 0 ? std::string_view() : a.nombre.local();
            const std::string_view y = b.nombre.dos_puntos == 0 ? std::string_view() : b.nombre.local();
            return x.compare(y);
        }
        // Compares resolved names: a:x and b:x are the same attribute when both prefixes are bound
        // to one URI. The URIs are compared, not the ids, because all unregistered namespaces
        // share the id OTRO.
        const Nombre x = resuelto(a.enlace, a.nombre.local());
        const Nombre y = resuelto(b.enlace, b.nombre.local());
        if (const int c = x.local.compare(y.local); c != 0) return c;
        if (x.uri.empty() != y.uri.empty()) return x.uri.empty() ? -1 : 1;
        return x.uri.compare(y.uri);
    }

    void sin_repetidos(const char* p) {
        const std::size_t n = crudos.size();
        if (n < 2) return;
        // Up to 16 attributes are compared pair by pair, at most 120 comparisons. Beyond that the
        // indexes are sorted, which puts equal names next to each other and keeps tags with very
        // many attributes from taking quadratic time.
        if (n <= 16) {
            for (std::size_t i = 1; i < n; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (comparar(crudos[i], crudos[j]) == 0) fallo(p, "atributo repetido");
                }
            }
            return;
        }
        orden.resize(n);
        for (std::size_t i = 0; i < n; ++i) orden[i] = static_cast<std::uint32_t>(i);
        std::sort(orden.begin(), orden.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return comparar(crudos[x], crudos[y]) < 0; });
        for (std::size_t i = 1; i < n; ++i) {
            if (comparar(crudos[orden[i - 1]], crudos[orden[i]]) == 0) fallo(p, "atributo repetido");
        }
    }

    static bool es_declaracion(const Qn& n) {
        if (n.dos_puntos == 0) return n.texto() == "xmlns";
        return n.prefijo() == "xmlns";
    }

    // ---- Elements ----

    void abrir(const char* p, const Qn& n, bool vacio, bool con_prefijos) {
        // Tested before anything is pushed, so the stacks still match when the limit is hit.
        if (pila.size() >= MAX_PROFUNDIDAD) danado();
        Nivel& v = pila.nuevo();
        Espacio& ev = espacios_pila.nuevo();
        // Saved before any declaration of this tag is handled; later the sizes would already
        // include the element's own bindings and cerrar would leave them in force.
        v.enlaces = static_cast<std::uint32_t>(enlaces.size());
        v.defecto = defecto;
        v.espacios = static_cast<std::uint32_t>(espacios.size());
        const std::size_t k = crudos.size();
        if (!con_prefijos) {
            // The common case: no namespace declaration and no prefix.
            v.enlace = defecto;
            ev = espacio_defecto;
            // Grown but never shrunk here, so size() may exceed the tag's count; `n_atributos` is
            // the number to use.
            if (atributos.size() < k) atributos.resize(k);
            for (std::size_t i = 0; i < k; ++i) {
                atributos[i].nombre = Nombre{SIN_ESPACIO, {}, crudos[i].nombre.texto()};
                atributos[i].valor = valor_de(crudos[i]);
            }
            n_atributos = k;
            if (k == 2) {
                const std::string_view x = atributos[0].nombre.local;
                const std::string_view y = atributos[1].nombre.local;
                // Cheap tests first: length and first byte settle most pairs. Reading x[0] relies
                // on names having at least one byte, which ncname sees to.
                if (x.size() == y.size() && x[0] == y[0] && iguales(x, y)) fallo(p, "atributo repetido");
            } else if (k > 2) {
                sin_repetidos_locales(p);
            }
        } else {
            // All declarations are handled before any prefix is looked up, because a tag may use a
            // prefix that it declares itself, even further on, as in <a:x a:y="1" xmlns:a="u">.
            for (Crudo& a : crudos) {
                a.declaracion = es_declaracion(a.nombre);
                if (a.declaracion) declarar(p, a);
            }
            if (n.dos_puntos != 0) {
                v.enlace = buscar(n.prefijo());
                if (v.enlace < SIN_ENLACE && v.enlace != ENLACE_XML) fallo(p, "prefijo no declarado");
            } else {
                v.enlace = defecto;
            }
            ev = espacio_de(v.enlace);
            for (Crudo& a : crudos) {
                if (a.declaracion) continue;
                if (a.nombre.dos_puntos != 0) {
                    a.enlace = buscar(a.nombre.prefijo());
                    if (a.enlace < SIN_ENLACE && a.enlace != ENLACE_XML) fallo(p, "prefijo no declarado");
                } else {
                    // The default namespace applies to elements only; an attribute without a
                    // prefix is in no namespace.
                    a.enlace = SIN_ENLACE;
                }
            }
            sin_repetidos(p);
            atributos.clear();
            for (const Crudo& a : crudos) {
                if (!a.declaracion) atributos.push_back(Atributo{resuelto(a.enlace, a.nombre.local()), valor_de(a)});
            }
            n_atributos = atributos.size();
        }
        // The name is copied because the buffer may drop the start tag long before the end tag
        // comes. The prefix is kept too, since the end tag must repeat the name exactly as
        // written.
        v.ini = static_cast<std::uint32_t>(fin_nombres);
        v.n = n.n;
        v.local = n.dos_puntos == 0 ? 0 : n.dos_puntos + 1;
        if (fin_nombres + n.n > cap_nombres) {
            const std::size_t nueva = std::max<std::size_t>(1024, 2 * (fin_nombres + n.n));
            auto b = std::make_unique<char[]>(nueva);
            if (fin_nombres > 0) std::memcpy(b.get(), nombres.get(), fin_nombres);
            nombres = std::move(b);
            cap_nombres = nueva;
        }
        copiar_corto(nombres.get() + fin_nombres, n.p, n.n);
        fin_nombres += n.n;
        hay_raiz = true;
        // Sent last, when the tag has been checked and the stacks are complete. The views handed
        // over point into the buffer, `copia` and `espacios`, all of which are reused for later
        // tags.
        yo.inicio(nombre_en(ev, n.local()), atributos.data(), n_atributos);
        // An empty element gives its fin right after its inicio, so receivers see no difference
        // between <a/> and <a></a>.
        if (vacio) cerrar();
    }

    // Repeated names among attributes in no namespace.
    void sin_repetidos_locales(const char* p) {
        // The counterpart of sin_repetidos for tags without prefixes: the names need no resolving,
        // so their bytes are compared directly.
        const std::size_t n = n_atributos;
        if (n <= 16) {
            for (std::size_t i = 1; i < n; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    const std::string_view x = atributos[i].nombre.local;
                    const std::string_view y = atributos[j].nombre.local;
                    if (x.size() == y.size() && x[0] == y[0] && iguales(x, y)) fallo(p, "atributo repetido");
                }
            }
            return;
        }
        orden.resize(n);
        for (std::size_t i = 0; i < n; ++i) orden[i] = static_cast<std::uint32_t>(i);
        std::sort(orden.begin(), orden.end(), [&](std::uint32_t x, std::uint32_t y) {
            return atributos[x].nombre.local < atributos[y].nombre.local;
        });
        for (std::size_t i = 1; i < n; ++i) {
            if (atributos[orden[i - 1]].nombre.local == atributos[orden[i]].nombre.local) fallo(p, "atributo repetido");
        }
    }

    void cerrar() {
        const Nivel& v = pila.back();
        // The event goes out before anything is cut back, since its views point into `nombres` and
        // `espacios`.
        yo.fin(nombre_en(espacios_pila.back(), std::string_view(nombres.get() + v.ini + v.local, v.n - v.local)));
        fin_nombres = v.ini;
        // The sizes differ only if the element declared namespaces. Otherwise the default cannot
        // have changed and need not be worked out again.
        if (v.enlaces != enlaces.size()) {
            enlaces.resize(v.enlaces);
            espacios.resize(v.espacios);
            defecto = v.defecto;
            espacio_defecto = espacio_de(defecto);
        }
        pila.pop_back();
        espacios_pila.pop_back();
    }

    // A start tag from its '<': past it, or nullptr.
    const char* etiqueta(const char* p) {
        const char* e = end();
        Qn n;
        const char* q = qname(p + 1, n);
        if (q == nullptr) return nullptr;
        // A tag that was cut short is read again from its '<', so what an earlier try collected is
        // thrown away. Nothing has been sent by then: events start in abrir, once the whole tag is
        // there.
        crudos.clear();
        copia.clear();
        bool vacio = false;
        bool con_prefijos = n.dos_puntos != 0;
        for (;;) {
            const char* antes = q;
            while (T.espacio[u(*q)]) ++q;
            if (*q == '>') {
                ++q;
                break;
            }
            if (*q == '/') {
                if (q + 1 == e) {
                    if (final) fallo(p, "etiqueta sin terminar");
                    return nullptr;
                }
                if (q[1] != '>') fallo(q, "etiqueta mal formada");
                q += 2;
                vacio = true;
                break;
            }
            if (q == e) {
                if (final) fallo(p, "etiqueta sin terminar");
                return nullptr;
            }
            // No white space stood before this attribute, as in <a b="1"c="2">.
            if (q == antes) fallo(q, "etiqueta mal formada");
            Crudo& a = crudos.nuevo();
            q = qname(q, a.nombre);
            if (q == nullptr) return nullptr;
            // Tells abrir which way to go. A plain "xmlns" has no colon but still declares a
            // namespace, so it counts as well.
            con_prefijos = con_prefijos || a.nombre.dos_puntos != 0 || a.nombre.texto() == "xmlns";
            while (T.espacio[u(*q)]) ++q;
            if (*q != '=') {
                if (q == e && !final) return nullptr;
                fallo(q, "falta «=» tras el nombre de un atributo");
            }
            ++q;
            while (T.espacio[u(*q)]) ++q;
            if (*q != '"' && *q != '\'') {
                if (q == e && !final) return nullptr;
                fallo(q, "falta el valor de un atributo");
            }
            q = valor(q, a);
            if (q == nullptr) return nullptr;
        }
        abrir(p, n, vacio, con_prefijos);
        return q;
    }

    // An end tag from its "</": past it, or nullptr.
    const char* etiqueta_fin(const char* p) {
        const char* e = end();
        if (!pila.empty()) {
            // The common case: the open element's name, checked when it
            // started, then '>'.
            const Nivel& v = pila.back();
            const char* q = p + 2;
            // Needs more than `v.n` bytes after "</", so that the '>' is within the data. If it
            // does not match, nothing is decided yet: the name may be followed by white space, be
            // incomplete or be wrong, and the general way below tells which.
            if (static_cast<std::size_t>(e - q) > v.n && q[v.n] == '>' && iguales(q, nombres.get() + v.ini, v.n)) {
                cerrar();
                return q + v.n + 1;
            }
        }
        Qn n;
        const char* q = qname(p + 2, n);
        if (q == nullptr) return nullptr;
        while (T.espacio[u(*q)]) ++q;
        if (*q != '>') {
            if (q == e && !final) return nullptr;
            fallo(q, "etiqueta de cierre mal formada");
        }
        if (pila.empty()) fallo(p, "etiqueta de cierre sin elemento abierto");
        const Nivel& v = pila.back();
        // Names are compared as written: </b:x> does not close <a:x>, even with both prefixes
        // bound to the same namespace.
        if (std::string_view(nombres.get() + v.ini, v.n) != n.texto()) fallo(p, "etiqueta de cierre que no corresponde");
        cerrar();
        return q + 1;
    }

    // Whether the data at `p` start with `s`; -1 while they might (more
    // data needed).
    int empieza(const char* p, std::string_view s) const {
        const std::size_t n = static_cast<std::size_t>(end() - p);
        if (n >= s.size()) return std::string_view(p, s.size()) == s ? 1 : 0;
        // Too few bytes to tell, but those present agree. With `final` set no more will come, so
        // the answer is then a plain no.
        if (!final && std::string_view(p, n) == s.substr(0, n)) return -1;
        return 0;
    }

    // Markup from its '<': past it, or nullptr when more data are needed.
    const char* marca(const char* p) {
        const char* e = end();
        if (p + 1 == e) {
            if (final) fallo(p, "marca sin terminar");
            return nullptr;
        }
        const bool dentro = !pila.empty();
        switch (p[1]) {
        case '/':
            if (!dentro) fallo(p, hay_raiz ? "contenido tras el elemento raíz" : "etiqueta de cierre sin elemento abierto");
            return etiqueta_fin(p);
        case '?':
            return instruccion(p);
        case '!': {
            const int c = empieza(p, "<!--");
            if (c < 0) return nullptr;
            if (c > 0) return comentario(p);
            if (dentro) {
                const int d = empieza(p, "<![CDATA[");
                if (d < 0) return nullptr;
                if (d > 0) {
                    // Set before the call, as cdata clears it on finding the end. If it stays set,
                    // the position returned is where to resume, and procesar goes on from there.
                    cdata_abierta = true;
                    return cdata(p + 9);
                }
            } else if (!hay_raiz) {
                const int d = empieza(p, "<!DOCTYPE");
                if (d < 0) return nullptr;
                // No document type is accepted: spreadsheet programs never
                // write one, and one in a package part can only be there to
                // declare entities.
                if (d > 0) danado();
            }
            fallo(p, "marca no válida");
        }
        default:
            if (!dentro && hay_raiz) fallo(p, "contenido tras el elemento raíz");
            return etiqueta(p);
        }
    }

    // ---- The parse ----

    void procesar() {
        // Taken from `pos` anew on each call, since the buffer may have moved since the last one.
        // Each turn handles one stretch of text or one piece of markup, until something is
        // incomplete.
        const char* p = ini() + pos;
        for (;;) {
            if (cdata_abierta) {
                p = cdata(p);
                if (cdata_abierta) break;
                continue;
            }
            if (*p != '<') {
                p = pila.empty() ? fuera(p) : texto(p);
                if (*p != '<') break;
            }
            const char* q = marca(p);
            // `p` still points to the '<' of the unfinished markup, and so `pos` will: the next
            // chunk is added behind it and the markup is parsed again in full.
            if (q == nullptr) break;
            p = q;
        }
        pos = static_cast<std::size_t>(p - ini());
    }

    void consumir(std::size_t n, bool es_final) {
        final = es_final;
        // Must test the same condition as Tokenizador::buffer, which chose where the caller wrote
        // these bytes. They are already in place, so for UTF-8 only the end has to move.
        if (cod == Codificacion::indecisa || cod == Codificacion::utf8) {
            fin += n;
            marcar_fin();
        } else {
            fin_crudo += n;
            convertir();
        }
        // An unfinished token is parsed again from its start: while it is
        // long, that waits until its data have doubled, so that a long token
        // fed in small chunks costs no more than twice its length.
        if (!final && fin - pos < espera) {
            if (fin - pos > MAX_TOKEN) danado();
            return;
        }
        // With no decision yet the bytes simply stay in the buffer. At the end of the input
        // decidir always decides, so this return is not taken then.
        if (cod == Codificacion::indecisa && !decidir()) return;
        if (!declaracion_vista) {
            if (!declaracion()) {
                if (fin - pos > MAX_TOKEN) danado();
                // Example: with 100 KiB left unparsed, the next parse waits for 200 KiB. Up to 64
                // KiB there is no waiting, and each call parses.
                espera = fin - pos > 64 * 1024 ? 2 * (fin - pos) : 0;
                return;
            }
            declaracion_vista = true;
        }
        procesar();
        if (error_codificacion) fallo(end(), "carácter que no es de la codificación del documento");
        if (fin - pos > MAX_TOKEN) danado();
        espera = fin - pos > 64 * 1024 ? 2 * (fin - pos) : 0;
        if (final) {
            // At the end nothing may be left over. Raw bytes here are half a UTF-16 character; the
            // tests after it find an unfinished token, an element still open and a document
            // without a root.
            if (fin_crudo > 0) fallo(end(), "carácter incompleto al final del documento");
            if (pos != fin) fallo(ini() + pos, "documento incompleto");
            if (!pila.empty()) fallo(end(), "elemento sin cerrar al final del documento");
            if (!hay_raiz) fallo(end(), "no hay ningún elemento");
        }
    }
};

// ---- Tokenizador ----

Tokenizador::Tokenizador() : e_(std::make_unique<Estado>(*this)) {}

// Defined here because destroying `e_` needs the full definition of Estado.
Tokenizador::~Tokenizador() = default;

// Returns an id from 1 up, the same one for a URI registered before. Register namespaces before
// feeding the document: a binding gets its id when its declaration is parsed.
std::uint32_t Tokenizador::espacio(std::string_view uri) {
    auto& r = e_->registrados;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i] == uri) return static_cast<std::uint32_t>(i + 1);
    }
    r.emplace_back(uri);
    if (uri == NS_XML) e_->id_xml = static_cast<std::uint32_t>(r.size());
    return static_cast<std::uint32_t>(r.size());
}

// Returns where to write up to `n` bytes. Making room may move or compact the storage, so pointers
// from earlier calls are not to be used any more. Each call is to be followed by consumir with the
// number of bytes actually written.
char* Tokenizador::buffer(std::size_t n) {
    Estado& e = *e_;
    e.pedido = n;
    if (e.cod == Codificacion::indecisa || e.cod == Codificacion::utf8) {
        e.sitio(n);
        return e.buf.get() + e.fin;
    }
    e.sitio_crudo(n);
    return e.crudo.get() + e.fin_crudo;
}

void Tokenizador::consumir(std::size_t n, bool final) {
    // Never more bytes than the last buffer had room for.
    assert(n <= e_->pedido);
    e_->pedido = 0;
    // A caller may end the document without ever asking for a buffer. The state needs one all the
    // same, if only to hold the closing NUL.
    if (!e_->buf) e_->sitio(0);
    e_->consumir(n, final);
}

// ---- Elemento ----

std::optional<std::string_view> Elemento::atributo(std::string_view n) const {
    // Searches in document order. Names are compared whole, so an attribute in a namespace is
    // found only under the joined form that `nombre` builds, one without a namespace under its
    // local name.
    for (const auto& [k, v] : atributos) {
        if (k == n) return std::string_view(v);
    }
    return std::nullopt;
}

// Looks at direct children only and returns the first match, or nullptr. The pointer refers to an
// element stored in `hijos` and is good only while that list is left unchanged.
const Elemento* Elemento::buscar(std::string_view n) const {
    for (const Elemento& h : hijos) {
        if (h.nombre == n) return &h;
    }
    return nullptr;
}

// ---- Arbol ----

namespace {

std::string nombre_de(const Nombre& n) {
    return n.uri.empty() ? std::string(n.local) : nombre(n.uri, n.local);
}

}  // namespace

// The total only grows: it stands for all that the tree has stored so far, so a small document
// that expands into a big tree runs into `tope_`.
void Arbol::gastar(std::size_t n) {
    gastado_ += n;
    if (gastado_ > tope_) danado();
}

void Arbol::inicio(const Nombre& n, const Atributo* atributos, std::size_t k) {
    Elemento* e;
    if (pila_.empty()) {
        // The tokenizer reports one root only.
        e = &raiz_;
        hay_raiz_ = true;
    } else {
        // `pila_` holds plain pointers to elements stored in their parents' lists. A list grows
        // only while its owner is innermost, when all earlier children are closed and off the
        // stack, so growth cannot leave a stale pointer in `pila_`.
        pila_.back()->hijos.emplace_back();
        e = &pila_.back()->hijos.back();
    }
    e->nombre = nombre_de(n);
    // Counts the size of the records as well as the characters, so that many tiny elements also
    // use up the limit.
    std::size_t coste = sizeof(Elemento) + e->nombre.size();
    for (std::size_t i = 0; i < k; ++i) {
        e->atributos.emplace_back(nombre_de(atributos[i].nombre), atributos[i].valor);
        coste += sizeof(std::pair<std::string, std::string>) + e->atributos.back().first.size() +
                 atributos[i].valor.size();
    }
    gastar(coste);
    pila_.push_back(e);
}

void Arbol::fin(const Nombre&) { pila_.pop_back(); }

void Arbol::texto(std::string_view s) {
    // Needs an open element. The tokenizer sends text and CDATA only from inside the root, so the
    // stack is not empty here.
    Elemento* e = pila_.back();
    // Keeps only the text before the first child: for <a>x<b/>y</a> the text of a is "x".
    // Indentation after child elements is dropped in this way too.
    if (!e->hijos.empty()) return;
    gastar(s.size());
    // `texto` stays unset for an element that received no text. Later pieces of the same run are
    // appended, since the tokenizer splits text at references and line ends.
    if (!e->texto) e->texto.emplace();
    e->texto->append(s);
}

Elemento Arbol::raiz() {
    // The flag is set when the root starts, not when it ends. That the document is complete is
    // checked by consumir with `final` set, so that call has to come first. The tree is moved out,
    // so take it once.
    if (!hay_raiz_) throw ErrorOrvela("XML mal formado: no hay ningún elemento.");
    return std::move(raiz_);
}

}  // namespace lector::xml
