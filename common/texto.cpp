/*
 * Decodes, trims, classifies and folds UTF-8 text, with character properties taken from the
 * unicode module. Most functions walk the text with siguiente, which turns a bad byte into U+FFFD
 * and still advances, so damaged input neither throws nor stalls a loop. For folding, plegar
 * handles ASCII and two-byte characters through a table built on first use, and falls back to
 * plegar_completo for anything else. That path decomposes the text, drops its combining marks and
 * then lower-cases the whole sequence, because the capital sigma depends on its neighbours.
 */
#include "common/texto.hpp"

#include "common/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <array>
#include <vector>

namespace texto {

// Decodes the character at `pos` and moves `pos` past it; the caller must ensure pos < s.size().
// On any error it moves one byte, so decoding resumes at the next byte and a good character after
// a broken one is not lost.
char32_t siguiente(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t largo;
    char32_t cp;
    char32_t minimo;
    if ((b0 & 0xE0) == 0xC0) {
        largo = 2;
        cp = b0 & 0x1F;
        // The smallest value that needs this length. It exposes overlong forms: C0 80 decodes to
        // 0, below 0x80, and is refused.
        minimo = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        largo = 3;
        cp = b0 & 0x0F;
        minimo = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        largo = 4;
        cp = b0 & 0x07;
        minimo = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text is an error, checked before its continuation bytes
    // are read.
    if (pos + largo > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < largo; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 and then to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Surrogates and values past U+10FFFF fit the bit pattern but are not characters in UTF-8.
    if (cp < minimo || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += largo;
    return cp;
}

// Writes the shortest form and does not check `cp`: U+20AC gives E2 82 AC. Values from siguiente
// are in range already.
void anadir(std::string& destino, char32_t cp) {
    if (cp < 0x80) {
        destino.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        destino.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        destino.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        destino.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        destino.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        destino.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        destino.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        destino.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        destino.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        destino.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool utf8_valido(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t antes = pos;
        const char32_t cp = siguiente(s, pos);
        // A genuine U+FFFD takes three bytes; a replacement for a bad byte takes one.
        if (cp == 0xFFFD && pos - antes != 3) return false;
    }
    return true;
}

std::string utf8_reparado(std::string_view s) {
    if (utf8_valido(s)) return std::string(s);
    std::string r;
    // Replacing a bad byte turns one byte into three, so the result can outgrow this reserve; the
    // string then grows as usual.
    r.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) anadir(r, siguiente(s, pos));
    return r;
}

bool es_espacio(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Adds the separators U+001C to U+001F, which es_espacio does not count as blanks.
bool es_espacio_amplio(char32_t cp) {
    return es_espacio(cp) || (cp >= 0x1C && cp <= 0x1F);
}

bool es_digito(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9';
    return unicode::categoria(cp) == unicode::Categoria::Nd;
}

int valor_digito(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') ? static_cast<int>(cp - '0') : -1;
    if (!es_digito(cp)) return -1;
    // Decimal digits are encoded in runs of ten, from zero to nine.
    char32_t inicio = cp;
    while (inicio > 0 && es_digito(inicio - 1)) --inicio;
    // Adjacent runs merge in the walk back, and the remainder separates them. U+0665 is 5 past
    // U+0660 and gives 5; U+1D7D8 is 10 past U+1D7CE and gives 0.
    return static_cast<int>((cp - inicio) % 10);
}

namespace {

// Walks forward through the whole text, since siguiente cannot decode backwards, and notes where
// the first non-blank starts and the last one ends. In "  ab " these are 2 and 4, so two bytes
// from offset 2 are kept.
template <bool (*Espacio)(char32_t)>
std::string_view recortar_vista_con(std::string_view s) {
    std::size_t pos = 0;
    // The text's size stands for "no non-blank seen yet"; no character can start there. With `fin`
    // at 0, a text of blanks alone ends up empty.
    std::size_t inicio = s.size();
    std::size_t fin = 0;
    while (pos < s.size()) {
        const std::size_t antes = pos;
        const char32_t cp = siguiente(s, pos);
        if (!Espacio(cp)) {
            if (inicio == s.size()) inicio = antes;
            fin = pos;
        }
    }
    if (inicio >= fin) return {};
    return s.substr(inicio, fin - inicio);
}

template <bool (*Espacio)(char32_t)>
std::string recortar_con(std::string_view s) {
    return std::string(recortar_vista_con<Espacio>(s));
}

}  // namespace

std::string recortar(std::string_view s) { return recortar_con<es_espacio>(s); }

std::string recortar_amplio(std::string_view s) { return recortar_con<es_espacio_amplio>(s); }

// Returns a view into the caller's text, valid only while that text lives unchanged.
std::string_view recortar_amplio_vista(std::string_view s) {
    // Most cells have neither leading nor trailing blanks: check the ends first.
    if (s.empty()) return s;
    const auto a = static_cast<unsigned char>(s.front());
    const auto z = static_cast<unsigned char>(s.back());
    // A printable ASCII byte at each end is a whole non-blank character. A byte from 0x80 up may
    // belong to a blank such as U+00A0, so it needs the full walk.
    if (a > 0x20 && a < 0x80 && z > 0x20 && z < 0x80) return s;
    return recortar_vista_con<es_espacio_amplio>(s);
}

bool es_letra_o_numero(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    using enum unicode::Categoria;
    switch (unicode::categoria(cp)) {
        case Lu: case Ll: case Lt: case Lm: case Lo: case Nd: case Nl: case No:
            return true;
        default:
            return false;
    }
}

// True for an empty text. A bad byte reads as U+FFFD, which is no blank, and makes it false.
bool en_blanco(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (!es_espacio(siguiente(s, pos))) return false;
    }
    return true;
}

std::string solo_digitos(std::string_view s) {
    std::string r;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t antes = pos;
        const char32_t cp = siguiente(s, pos);
        // Copies the original bytes, so digits of other scripts stay in their script; valor_digito
        // gives their values.
        if (es_digito(cp)) r.append(s.substr(antes, pos - antes));
    }
    return r;
}

// Puts a backslash before LIKE's wildcards and before the backslash itself: "50%_a" becomes
// "50\%\_a". The query must name the backslash in its ESCAPE clause for this to work.
std::string escapar_like(std::string_view s) {
    std::string r;
    r.reserve(s.size() + 4);
    for (const char ch : s) {
        if (ch == '\\' || ch == '%' || ch == '_') r.push_back('\\');
        r.push_back(ch);
    }
    return r;
}

std::string minusculas_ascii(std::string_view s) {
    std::string r(s);
    for (char& ch : r) {
        // Bytes of multi-byte characters lie outside this range and stay as they are.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return r;
}

}  // namespace texto

// ---- Folding ----

namespace texto {

namespace {

constexpr char32_t SIGMA_MAYUSCULA = 0x3A3;

bool es_cased(char32_t cp) {
    using enum unicode::Categoria;
    const auto cat = unicode::categoria(cp);
    return cat == Lu || cat == Ll || cat == Lt;
}

// Characters that the final-sigma search looks through: marks, modifiers, format characters and
// the word-internal punctuation listed here, such as the apostrophe.
bool es_case_ignorable(char32_t cp) {
    switch (cp) {
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
        case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
        case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            break;
    }
    using enum unicode::Categoria;
    const auto cat = unicode::categoria(cp);
    return cat == Mn || cat == Me || cat == Cf || cat == Lm || cat == Sk;
}

// NFKD of one character with the combining marks dropped, appended to `destino`.
void descomponer(char32_t cp, std::vector<char32_t>& destino) {
    char32_t buf[unicode::MAX_DESCOMPOSICION];
    const std::size_t n = unicode::descomponer(cp, buf);
    for (std::size_t i = 0; i < n; ++i) {
        // A combining class of zero marks a base character or a mark that does not reorder; the
        // rest are dropped, so "é" leaves "e".
        if (unicode::clase_combinacion(buf[i]) == 0) destino.push_back(buf[i]);
    }
}

// Full lower-case mapping of one character outside the context-dependent sigma.
void minuscula(char32_t cp, std::string& salida) {
    // Matters for minusculas, which does not decompose. In folding, NFKD has already split this
    // letter and its dot has been dropped.
    if (cp == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a combining dot
        salida.push_back('i');
        anadir(salida, 0x307);
        return;
    }
    anadir(salida, unicode::minuscula(cp));
}

void minusculas_con_contexto(const std::vector<char32_t>& cps, std::string& salida) {
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp != SIGMA_MAYUSCULA) {
            minuscula(cp, salida);
            continue;
        }
        // Final sigma: a cased letter before it (skipping case-ignorable
        // characters) and none after it.
        std::size_t j = i;
        // Stays false when the text starts here or holds nothing but ignorable characters before
        // the sigma.
        bool final = false;
        while (j > 0) {
            --j;
            if (!es_case_ignorable(cps[j])) {
                final = es_cased(cps[j]);
                break;
            }
        }
        if (final) {
            // Reaching the end without finding a letter leaves `final` true, so "ΟΔΟΣ" ends in
            // U+03C2. In "ΑΣ'Α" the search skips the apostrophe, finds a letter and gives U+03C3.
            for (std::size_t k = i + 1; k < cps.size(); ++k) {
                if (!es_case_ignorable(cps[k])) {
                    final = !es_cased(cps[k]);
                    break;
                }
            }
        }
        anadir(salida, final ? 0x3C2 : 0x3C3);
    }
}

// Folded form of every two-byte character (U+0080 to U+07FF), computed once.
struct Tabla2 {
    // The longest folded form of a two-byte character.
    static constexpr std::size_t MAX_LARGO = 8;
    struct Entrada {
        std::array<char, MAX_LARGO> bytes;
        unsigned char largo;
    };
    // Indexed directly by code point. The first 0x80 entries stay empty, because plegar handles
    // ASCII before it looks here.
    std::array<Entrada, 0x800> entradas{};
    Tabla2() {
        std::vector<char32_t> cps;
        std::string s;
        for (char32_t cp = 0x80; cp < 0x800; ++cp) {
            cps.clear();
            s.clear();
            descomponer(cp, cps);
            minusculas_con_contexto(cps, s);
            auto& e = entradas[cp];
            // Checked before the copy, which would otherwise write past the entry's fixed array.
            if (s.size() > MAX_LARGO) throw std::logic_error("Forma plegada demasiado larga.");
            e.largo = static_cast<unsigned char>(s.size());
            std::copy(s.begin(), s.end(), e.bytes.begin());
        }
    }
};

const Tabla2& tabla2() {
    // Built at the first call, and the language makes that safe when several threads arrive
    // together.
    static const Tabla2 t;
    return t;
}

}  // namespace

// Lower-cases without decomposing, so accents stay, unlike in the folding functions.
std::string minusculas(std::string_view s) {
    std::vector<char32_t> cps;
    cps.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) cps.push_back(siguiente(s, pos));
    std::string r;
    r.reserve(s.size());
    minusculas_con_contexto(cps, r);
    return r;
}

// Appends to `salida` without clearing it. The whole text is decomposed first, because a sigma may
// need to look at characters far from it.
void plegar_completo(std::string_view s, std::string& salida) {
    std::vector<char32_t> cps;
    cps.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) descomponer(siguiente(s, pos), cps);
    minusculas_con_contexto(cps, salida);
}

// Appends the folded form after what `salida` already holds. `s` must not be a view of `salida`,
// since the reserve may move that buffer.
void plegar(std::string_view s, std::string& salida) {
    // Fast path: ASCII folds to its own lower case, eight bytes at a time,
    // and every two-byte character has a fixed folded form, except the
    // capital sigma, whose lower case depends on its neighbours. Anything
    // else sends the whole text through the general path.
    const Tabla2& t = tabla2();
    const std::size_t inicio = salida.size();
    const std::size_t n = s.size();
    const char* const origen = s.data();
    salida.reserve(inicio + n);
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t palabra;
            // memcpy reads eight bytes at any alignment; a cast pointer would not be valid for
            // that.
            std::memcpy(&palabra, origen + i, 8);
            // A high bit in any of the eight bytes means a character that is not ASCII, so the
            // word goes on to the byte-wise steps.
            if ((palabra & 0x8080808080808080ULL) == 0) {
                // Bytes from 'A' to 'Z' get bit 0x20; no byte carries into the next.
                const std::uint64_t desde_a = palabra + 0x3F3F3F3F3F3F3F3FULL;  // >= 0x80 from 'A' up
                const std::uint64_t tras_z = palabra + 0x2525252525252525ULL;   // >= 0x80 from '[' up
                // 'A' (0x41) gives 0x80 and 0x66, so its high bit survives and, shifted right by
                // two, becomes 0x20: 'a'. '[' (0x5B) gives 0x9A and 0x80, and the second cancels
                // the first.
                palabra |= (desde_a & ~tras_z & 0x8080808080808080ULL) >> 2;
                char bytes[8];
                std::memcpy(bytes, &palabra, 8);
                salida.append(bytes, 8);
                i += 8;
                continue;
            }
        }
        const auto b = static_cast<unsigned char>(origen[i]);
        if (b < 0x80) {
            salida.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
            ++i;
            continue;
        }
        // Lead bytes C0 and C1 would be overlong forms of ASCII and reach the table's empty
        // entries; they go to the general path, which replaces them.
        if ((b & 0xE0) == 0xC0 && i + 1 < n && b >= 0xC2) {
            const auto b1 = static_cast<unsigned char>(origen[i + 1]);
            if ((b1 & 0xC0) == 0x80) {
                const char32_t cp = (static_cast<char32_t>(b & 0x1F) << 6) | (b1 & 0x3F);
                if (cp != SIGMA_MAYUSCULA) {
                    const auto& e = t.entradas[cp];
                    // C3 89 gives index 0xC9 and appends "e". A combining mark such as U+0301 has
                    // length 0 and adds nothing.
                    salida.append(e.bytes.data(), e.largo);
                    i += 2;
                    continue;
                }
            }
        }
        // Removes what this call appended but keeps the caller's earlier text, then starts again
        // from the beginning, as a sigma needs the characters before it.
        salida.resize(inicio);
        plegar_completo(s, salida);
        return;
    }
}

// Changes the first character alone and copies the remaining bytes unchanged, bad ones included; a
// bad first byte becomes U+FFFD.
std::string con_mayuscula(std::string_view s) {
    if (s.empty()) return std::string();
    std::size_t pos = 0;
    const char32_t primero = siguiente(s, pos);
    std::string r;
    anadir(r, unicode::mayuscula(primero));
    r.append(s.substr(pos));
    return r;
}

}  // namespace texto
