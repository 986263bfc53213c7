/*
 * Turns a delimited text file into records handed one at a time to a receiver. The bytes are read
 * whole, decoded to UTF-8 by byte order mark, validity or 8-bit fallback, and then split in a
 * single forward pass with the separator found in the decoded text. Fields are views into that
 * text, or into a side buffer when quotes had to be undone, so a receiver must copy what it wants
 * to keep after its call. An optional budget is charged for the large buffers, and the raw bytes
 * are released from it once a separate text has replaced them.
 */
#include "import/csv.hpp"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "common/memoria.hpp"
#include "common/texto.hpp"
#include "import/fichero.hpp"

namespace lector {

namespace {

const char* const NO_RECONOCIDO = "Formato no reconocido. Usa un fichero de Excel (.xlsx) o CSV.";

// Windows-1252 from 80 to 9F; 0 marks the five bytes that stand for nothing.
constexpr std::array<char16_t, 32> CP1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Strict conversion of UTF-16 with its byte order mark already removed: an odd length or an
// unpaired surrogate rejects the whole file instead of putting in a replacement character.
std::string desde_utf16(std::string_view b, bool little, Presupuesto* presupuesto) {
    if (b.size() % 2 != 0) throw ErrorLectura(NO_RECONOCIDO);
    // At most three bytes of UTF-8 for each two of UTF-16.
    const std::size_t maximo = b.size() + b.size() / 2;
    // Charged before the reserve, so a budget that refuses by throwing does so before the memory
    // is taken. The extra byte is the string's terminator.
    if (presupuesto != nullptr) presupuesto->cargar(memoria::bloque(maximo + 1));
    std::string r;
    r.reserve(maximo);
    auto unidad = [&](std::size_t i) -> char32_t {
        const auto x = static_cast<unsigned char>(b[i]);
        const auto y = static_cast<unsigned char>(b[i + 1]);
        return little ? static_cast<char32_t>(x | (y << 8)) : static_cast<char32_t>((x << 8) | y);
    };
    for (std::size_t i = 0; i < b.size(); i += 2) {
        char32_t u = unidad(i);
        if (u >= 0xDC00 && u <= 0xDFFF) throw ErrorLectura(NO_RECONOCIDO);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 2 >= b.size()) throw ErrorLectura(NO_RECONOCIDO);
            const char32_t v = unidad(i + 2);
            if (v < 0xDC00 || v > 0xDFFF) throw ErrorLectura(NO_RECONOCIDO);
            // Joins a surrogate pair: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600, in
            // hexadecimal. The extra step of i then skips the second half, which would be rejected
            // if met alone.
            u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
            i += 2;
        }
        texto::anadir(r, u);
    }
    return r;
}

// Each byte as one character: through the Windows-1252 table for 80 to 9F
// when `cp1252`, else as the code point of the same number (Latin-1).
std::string desde_8bits(const std::string& b, bool cp1252, Presupuesto* presupuesto) {
    // Each byte from 80 up takes two bytes of UTF-8, or three for a
    // character from U+0800 up.
    std::size_t extra = 0;
    // Sizes the output exactly before writing through a raw pointer, so this count must agree with
    // the branches of the second loop. In Windows-1252, byte 80 is U+20AC and adds two bytes,
    // while 83 is U+0192 and adds one.
    for (const char c : b) {
        const auto x = static_cast<unsigned char>(c);
        if (x >= 0x80) extra += (cp1252 && x < 0xA0 && CP1252[x - 0x80] >= 0x800) ? 2u : 1u;
    }
    if (presupuesto != nullptr) presupuesto->cargar(memoria::bloque(b.size() + extra + 1));
    std::string r(b.size() + extra, '\0');
    char* o = r.data();
    for (const char c : b) {
        const auto x = static_cast<unsigned char>(c);
        if (x < 0x80) {
            *o++ = c;
            continue;
        }
        // The zeros of the table are not reached here, because the caller passes `cp1252` as true
        // just when es_cp1252 found none of those bytes.
        const char32_t cp = (cp1252 && x < 0xA0) ? CP1252[x - 0x80] : x;
        if (cp < 0x800) {
            *o++ = static_cast<char>(0xC0 | (cp >> 6));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *o++ = static_cast<char>(0xE0 | (cp >> 12));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    r.resize(static_cast<std::size_t>(o - r.data()));
    return r;
}

// One undefined byte (81, 8D, 8F, 90 or 9D) decides for the whole text, which is then read as
// Latin-1 throughout.
bool es_cp1252(const std::string& b) {
    for (const char c : b) {
        const auto x = static_cast<unsigned char>(c);
        if (x >= 0x80 && x < 0xA0 && CP1252[x - 0x80] == 0) return false;
    }
    return true;
}

inline bool fin_de_linea(char c) { return c == '\r' || c == '\n'; }

// Past the line ending at `i` (CR LF counts once).
inline std::size_t tras_linea(std::string_view t, std::size_t i) {
    return (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ? i + 2 : i + 1;
}

// End of an unquoted run that starts at `i`: the next separator or line
// ending, or the end of the text.
inline std::size_t fin_sin_comillas(std::string_view t, std::size_t i, char sep) {
    // A quote inside the run is an ordinary character: 5" wide stays as written.
    const char* p = t.data();
    const std::size_t n = t.size();
    while (i < n) {
        const char c = p[i];
        if (c == sep || c == '\n' || c == '\r') break;
        ++i;
    }
    return i;
}

}  // namespace

// The order of the tests matters. FF and FE never occur in UTF-8, so the mark can be tested first;
// the 8-bit reading accepts any bytes and has to come last.
std::string _decodificar(std::string bytes, Presupuesto* presupuesto) {
    // The bytes go as soon as their text is made.
    auto soltar_bytes = [&] {
        // Uses the same formula as the charge in _filas_csv, on the capacity, and must run before
        // the swap empties the string.
        if (presupuesto != nullptr) presupuesto->descargar(memoria::bloque(bytes.capacity() + 1));
        std::string().swap(bytes);
    };
    if (bytes.size() >= 2) {
        const auto a = static_cast<unsigned char>(bytes[0]);
        const auto b = static_cast<unsigned char>(bytes[1]);
        if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) {
            std::string r = desde_utf16(std::string_view(bytes).substr(2), a == 0xFF, presupuesto);
            soltar_bytes();
            return r;
        }
    }
    if (texto::utf8_valido(bytes)) {
        // Left in place, the mark would become part of the first field. The buffer itself becomes
        // the text on this path, so its charge is kept.
        if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
        return bytes;
    }
    const bool cp1252 = es_cp1252(bytes);
    std::string r = desde_8bits(bytes, cp1252, presupuesto);
    soltar_bytes();
    return r;
}

void _registros(std::string_view t, char sep, const Receptor& receptor) {
    // A field is a run of the text itself, or of `propio` when its quotes had
    // to be undone; views are made once the record is complete.
    struct Trozo {
        // Offsets rather than views, because `propio` may reallocate while later fields of the
        // same record are appended to it.
        std::size_t inicio;
        std::size_t largo;
        bool propio;
    };
    std::vector<Trozo> trozos;
    std::string propio;
    Fila fila;
    const std::size_t n = t.size();
    const char* p = t.data();

    auto guardar = [&](std::size_t inicio, std::size_t largo, bool de_propio) {
        // Tested before the push, so a record of exactly MAX_CAMPOS fields passes and the next
        // field throws.
        if (trozos.size() >= MAX_CAMPOS) {
            throw ErrorLectura("El fichero tiene una fila con más de 16.384 columnas. Revisa el separador o divide el "
                               "fichero.");
        }
        trozos.push_back({inicio, largo, de_propio});
    };
    auto entregar = [&] {
        // Trimming applies to quoted fields too. Both buffers are cleared after the receiver
        // returns, which ends the life of the views into `propio`.
        fila.llenar(trozos.size(), [&](std::size_t k) {
            const Trozo& z = trozos[k];
            const std::string_view v =
                z.propio ? std::string_view(propio).substr(z.inicio, z.largo) : t.substr(z.inicio, z.largo);
            return texto::recortar_amplio_vista(v);
        });
        receptor(fila);
        trozos.clear();
        propio.clear();
    };

    std::size_t i = 0;
    // A final line ending opens no further record, and an empty text delivers none.
    while (i < n) {
        // Start of a record.
        if (fin_de_linea(p[i])) {
            i = tras_linea(t, i);
            entregar();
            continue;
        }
        for (;;) {
            // Start of a field.
            if (i == n) {
                guardar(i, 0, false);
                break;
            }
            const char c = p[i];
            if (c == sep) {
                guardar(i, 0, false);
                ++i;
                continue;
            }
            if (fin_de_linea(c)) {
                guardar(i, 0, false);
                i = tras_linea(t, i);
                break;
            }
            if (c != '"') {
                const std::size_t j = fin_sin_comillas(t, i, sep);
                guardar(i, j - i, false);
                i = j;
                if (i == n) break;
                if (p[i] == sep) {
                    ++i;
                    continue;
                }
                i = tras_linea(t, i);
                break;
            }
            // A quoted field: verbatim runs up to each quote.
            bool de_propio = false;
            std::size_t inicio_propio = 0;
            std::size_t tramo = i + 1;
            // The first copy marks where this field starts in `propio`, which the record's fields
            // share. A quoted field with nothing to undo never gets here and stays a view of the
            // text.
            auto a_propio = [&](std::size_t desde, std::size_t hasta) {
                if (!de_propio) {
                    de_propio = true;
                    inicio_propio = propio.size();
                }
                propio.append(p + desde, hasta - desde);
            };
            auto cerrar = [&](std::size_t hasta) {
                if (de_propio) {
                    a_propio(tramo, hasta);
                    guardar(inicio_propio, propio.size() - inicio_propio, true);
                } else {
                    guardar(tramo, hasta - tramo, false);
                }
            };
            bool sigue_registro = false;
            for (;;) {
                // `tramo` can equal n, as after a lone quote at the very end; the length is then
                // zero and the field closes empty.
                const void* q = std::memchr(p + tramo, '"', n - tramo);
                if (q == nullptr) {
                    // Never closed: the rest of the text is the field.
                    cerrar(n);
                    i = n;
                    break;
                }
                const auto k = static_cast<std::size_t>(static_cast<const char*>(q) - p);
                if (k + 1 == n) {
                    cerrar(k);
                    i = n;
                    break;
                }
                const char d = p[k + 1];
                if (d == '"') {
                    // Copies up to and including the first quote of the pair and resumes after the
                    // second, so "a""b" becomes a"b. Separators and line endings passed on the way
                    // are content.
                    a_propio(tramo, k + 1);
                    tramo = k + 2;
                    continue;
                }
                if (d == sep) {
                    cerrar(k);
                    // If the separator was the last character, i is now n and the outer loop adds
                    // the empty last field.
                    i = k + 2;
                    sigue_registro = true;
                    break;
                }
                if (fin_de_linea(d)) {
                    cerrar(k);
                    i = tras_linea(t, k + 1);
                    break;
                }
                // Text after the closing quote: appended, and the field goes
                // on unquoted.
                a_propio(tramo, k);
                const std::size_t j = fin_sin_comillas(t, k + 1, sep);
                propio.append(p + k + 1, j - (k + 1));
                guardar(inicio_propio, propio.size() - inicio_propio, true);
                i = j;
                if (i < n) {
                    if (p[i] == sep) {
                        ++i;
                        sigue_registro = true;
                    } else {
                        i = tras_linea(t, i);
                    }
                }
                break;
            }
            // Leaves the field loop at a line ending or the end of the text; after a separator the
            // same record goes on.
            if (!sigue_registro) break;
        }
        entregar();
    }
}

void _filas_csv(const std::string& ruta, const Receptor& receptor, Presupuesto* presupuesto) {
    std::string bytes;
    try {
        bytes = _leer_todo(ruta);
    } catch (const ErrorFichero& e) {
        // A refusal to open becomes a reading error with a message for the user; other file errors
        // pass through unchanged.
        if (e.rechazo()) throw ErrorLectura(std::string("No se puede abrir el fichero: ") + e.what() + ".");
        throw;
    }
    if (presupuesto != nullptr) presupuesto->cargar(memoria::bloque(bytes.capacity() + 1));
    // Must outlive the call below, as the fields handed to the receiver point into it.
    const std::string texto = _decodificar(std::move(bytes), presupuesto);
    _registros(texto, _separador(texto), receptor);
}

}  // namespace lector
