// The engine's Unicode tables against utf8proc, over every code point: each
// property on its own, then the text functions built on them against the same
// functions built on utf8proc. Built on Linux only, where utf8proc is at hand.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/texto.hpp"
#include "common/unicode.hpp"

namespace {

// One past U+10FFFF, the last code point, so a loop with `cp < LIMITE` visits 0 to 0x10FFFF,
// surrogates included.
constexpr char32_t LIMITE = 0x110000;

// Surrogates have no UTF-8 form. The property test still compares them as bare numbers; the test
// of the text functions skips them because it has to encode each character first.
bool es_sustituto(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Collects the code points where two answers differ; reports how many and the first few.
class Diferencias {
public:
    // `que` labels the report. One object gathers a whole comparison, so it has to outlive the
    // loop that feeds it.
    explicit Diferencias(std::string que) : que_(std::move(que)) {}
    // T must be a type that one of the `mostrar` overloads takes: a code point string, a byte
    // string or an int.
    template <typename T>
    void comparar(char32_t cp, const T& nuestro, const T& referencia) {
        if (nuestro == referencia) return;
        // The count goes up for each difference, but only the first ten are written out; a wrong
        // table could otherwise produce over a million lines.
        if (++total_ <= 10) ejemplos_ += "\n  U+" + hex(cp) + ": " + mostrar(nuestro) + " frente a " + mostrar(referencia);
    }
    // The report is made when the object goes out of scope. ADD_FAILURE does not stop the test, so
    // the remaining comparisons still run after one has failed.
    ~Diferencias() {
        if (total_ > 0) ADD_FAILURE() << que_ << ": " << total_ << " code points differ from utf8proc" << ejemplos_;
    }
    // A copy would report the same differences a second time when destroyed.
    Diferencias(const Diferencias&) = delete;
    Diferencias& operator=(const Diferencias&) = delete;

private:
    static std::string hex(std::uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04X", v);
        return buf;
    }
    static std::string mostrar(const std::u32string& s) {
        std::string r = "<";
        // `r` already holds "<", so a size above 1 means that an element has been written and a
        // blank is due: {0x41, 0x301} gives <0041 0301>.
        for (const char32_t c : s) r += (r.size() > 1 ? " " : "") + hex(c);
        return r + ">";
    }
    static std::string mostrar(const std::string& s) {
        std::string r = "\"";
        // The cast stops a byte such as 0xC3 from being sign-extended to FFFFFFC3. `hex` pads to
        // four digits, 00C3, and substr(2) keeps the last two.
        for (const char c : s) r += hex(static_cast<unsigned char>(c)).substr(2) + " ";
        return r + "\"";
    }
    static std::string mostrar(int v) { return std::to_string(v); }

    std::string que_;
    std::size_t total_ = 0;
    std::string ejemplos_;
};

// ---- The same functions on utf8proc ----

namespace ref {

utf8proc_category_t categoria(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

int clase(char32_t cp) { return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class; }

std::u32string descomposicion(char32_t cp) {
    utf8proc_int32_t buf[32];
    int limite = 0;
    // The return value is the length needed, which may exceed the buffer, hence the check below.
    // COMPAT asks for compatibility mappings too, so U+FB01 becomes "f" and "i".
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 32,
                                           static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
                                           &limite);
    // The marker is longer than one character and matches no real decomposition, so a failed call
    // shows up as a difference instead of passing unnoticed.
    if (n < 0 || n > 32) return U"(error)";
    std::u32string r;
    for (utf8proc_ssize_t i = 0; i < n; ++i) r.push_back(static_cast<char32_t>(buf[i]));
    return r;
}

char32_t minuscula(char32_t cp) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))); }

char32_t mayuscula(char32_t cp) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))); }

bool es_digito(char32_t cp) { return categoria(cp) == UTF8PROC_CATEGORY_ND; }

// Derives the value from position: decimal digits stand in runs of ten, from zero to nine.
// Anything that is not a digit gives -1.
int valor_digito(char32_t cp) {
    if (!es_digito(cp)) return -1;
    char32_t inicio = cp;
    while (inicio > 0 && es_digito(inicio - 1)) --inicio;
    // Runs may touch, so the distance is taken modulo 10. For U+1D7D9 the walk back stops at
    // U+1D7CE, a distance of 11, which gives 1.
    return static_cast<int>((cp - inicio) % 10);
}

bool es_letra_o_numero(char32_t cp) {
    switch (categoria(cp)) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Judged by general category alone, so modifier letters (LM) are not cased here;
// `es_case_ignorable` takes them instead.
bool es_cased(char32_t cp) {
    const auto c = categoria(cp);
    return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT;
}

// The punctuation that the final-sigma rule skips besides the categories below.
bool es_case_ignorable(char32_t cp) {
    constexpr char32_t PUNTUACION[] = {0x27, 0x2E, 0x3A, 0xB7, 0x387, 0x55F, 0x5F4, 0x2018, 0x2019,
                                       0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
    for (const char32_t p : PUNTUACION) {
        if (cp == p) return true;
    }
    const auto c = categoria(cp);
    return c == UTF8PROC_CATEGORY_MN || c == UTF8PROC_CATEGORY_ME || c == UTF8PROC_CATEGORY_CF ||
           c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_SK;
}

// Decodes with the engine's own `texto::siguiente`, which moves `pos` forward. The reference
// therefore checks the character rules and is no independent check of UTF-8 decoding.
std::vector<char32_t> decodificar(std::string_view s) {
    std::vector<char32_t> r;
    std::size_t pos = 0;
    while (pos < s.size()) r.push_back(texto::siguiente(s, pos));
    return r;
}

std::string minusculas_de(const std::vector<char32_t>& cps) {
    std::string r;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        // The lower case of U+0130 is two characters, "i" and U+0307 (bytes CC 87), which a
        // mapping from one code point to one cannot return.
        if (cp == 0x130) {
            r += "i\xCC\x87";
        } else if (cp != 0x3A3) {
            texto::anadir(r, minuscula(cp));
        } else {
            // Final sigma: a cased letter before it and none after it, case-ignorable characters skipped.
            bool final = false;
            // Tests j and then decrements it, so the body sees i-1 down to 0 and does not run for
            // i = 0. With no cased letter found, `final` stays false.
            for (std::size_t j = i; j-- > 0;) {
                if (!es_case_ignorable(cps[j])) {
                    final = es_cased(cps[j]);
                    break;
                }
            }
            // Runs only if a cased letter came before. Reaching the end leaves `final` true: "AΣ"
            // and "AΣ." end in ς, while the sigma of "AΣA" becomes σ.
            for (std::size_t k = i + 1; final && k < cps.size(); ++k) {
                if (!es_case_ignorable(cps[k])) {
                    final = !es_cased(cps[k]);
                    break;
                }
            }
            texto::anadir(r, final ? 0x3C2 : 0x3C3);
        }
    }
    return r;
}

std::string minusculas(std::string_view s) { return minusculas_de(decodificar(s)); }

// Decomposes, drops the combining marks (class other than 0) and lowers what is left, so "É" gives
// "e". Lowering comes last and over the whole text because a sigma depends on its neighbours after
// the marks are gone.
std::string plegado(std::string_view s) {
    std::vector<char32_t> cps;
    for (const char32_t cp : decodificar(s)) {
        for (const char32_t d : descomposicion(cp)) {
            if (clase(d) == 0) cps.push_back(d);
        }
    }
    return minusculas_de(cps);
}

std::string con_mayuscula(std::string_view s) {
    if (s.empty()) return {};
    std::size_t pos = 0;
    std::string r;
    texto::anadir(r, mayuscula(texto::siguiente(s, pos)));
    // Only the first character changes; the remaining bytes are copied as they are, without
    // decoding.
    return r + std::string(s.substr(pos));
}

}  // namespace ref

// Wraps a single value so that every property, decomposition included, can be compared through one
// signature.
std::u32string uno(char32_t cp) { return std::u32string(1, cp); }

std::u32string descomposicion(char32_t cp) {
    char32_t buf[unicode::MAX_DESCOMPOSICION];
    return std::u32string(buf, unicode::descomponer(cp, buf));
}

std::string plegado(std::string_view s) {
    std::string r;
    texto::plegar(s, r);
    return r;
}

std::string plegado_completo(std::string_view s) {
    std::string r;
    texto::plegar_completo(s, r);
    return r;
}

}  // namespace

// The comparison means something only when utf8proc follows the Unicode
// version of the engine's tables: on a host with another version it would
// report every character added or changed between the two.
#define MISMA_VERSION_QUE_UTF8PROC()                                         \
    ASSERT_STREQ(utf8proc_unicode_version(), unicode::version())            \
        << "utf8proc and the engine's tables follow different Unicode versions: " \
           "the comparison needs a utf8proc of the tables' version"

TEST(Unicode, CadaPropiedadComoUtf8proc) {
    // A macro, not a function: ASSERT returns from the function it stands in, so here a version
    // mismatch ends the test itself before any comparison.
    MISMA_VERSION_QUE_UTF8PROC();
    using Propiedad = std::function<std::u32string(char32_t)>;
    const struct {
        const char* nombre;
        Propiedad nuestra;
        Propiedad referencia;
    } propiedades[] = {
        {"categoria", [](char32_t cp) { return uno(static_cast<char32_t>(unicode::categoria(cp))); },
         [](char32_t cp) { return uno(static_cast<char32_t>(ref::categoria(cp))); }},
        {"clase_combinacion", [](char32_t cp) { return uno(unicode::clase_combinacion(cp)); },
         [](char32_t cp) { return uno(static_cast<char32_t>(ref::clase(cp))); }},
        {"descomponer", descomposicion, ref::descomposicion},
        {"minuscula", [](char32_t cp) { return uno(unicode::minuscula(cp)); },
         [](char32_t cp) { return uno(ref::minuscula(cp)); }},
        {"mayuscula", [](char32_t cp) { return uno(unicode::mayuscula(cp)); },
         [](char32_t cp) { return uno(ref::mayuscula(cp)); }},
    };
    for (const auto& p : propiedades) {
        // A new collector for each property, so each one fails under its own name with its own
        // count.
        Diferencias d(p.nombre);
        for (char32_t cp = 0; cp < LIMITE; ++cp) d.comparar(cp, p.nuestra(cp), p.referencia(cp));
    }
}

TEST(Unicode, MasAllaDeU10FFFFNoHayCaracter) {
    // From the first value past the range up to the largest 32-bit one: a lookup must answer
    // "unassigned", class 0 and the character itself, without reading outside its tables.
    for (const char32_t cp : {char32_t{0x110000}, char32_t{0x1FFFFF}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
        const auto n = static_cast<std::uint32_t>(cp);
        EXPECT_EQ(unicode::categoria(cp), unicode::Categoria::Cn) << n;
        EXPECT_EQ(unicode::clase_combinacion(cp), 0) << n;
        EXPECT_EQ(static_cast<std::uint32_t>(unicode::minuscula(cp)), n);
        EXPECT_EQ(static_cast<std::uint32_t>(unicode::mayuscula(cp)), n);
        EXPECT_TRUE(descomposicion(cp) == uno(cp)) << n;
    }
}

// Every character, alone and beside a capital sigma (whose lower case depends
// on whether its neighbours are cased or case-ignorable), through the text
// functions and through the same functions on utf8proc.
TEST(Unicode, FuncionesDeTextoComoConUtf8proc) {
    MISMA_VERSION_QUE_UTF8PROC();
    using Funcion = std::function<std::string(std::string_view)>;
    // `plegar` and `plegar_completo` share one reference, so both must give the same result for
    // these texts.
    const struct {
        const char* nombre;
        Funcion nuestra;
        Funcion referencia;
    } funciones[] = {
        {"plegar", plegado, ref::plegado},
        {"plegar_completo", plegado_completo, ref::plegado},
        {"minusculas", texto::minusculas, ref::minusculas},
        {"con_mayuscula", texto::con_mayuscula, ref::con_mayuscula},
    };
    for (const auto& f : funciones) {
        Diferencias solo(std::string(f.nombre) + ", el carácter solo");
        Diferencias tras_mayuscula(std::string(f.nombre) + ", entre A y sigma");
        Diferencias ante_sigma(std::string(f.nombre) + ", ante sigma");
        for (char32_t cp = 0; cp < LIMITE; ++cp) {
            if (es_sustituto(cp)) continue;
            std::string c;
            texto::anadir(c, cp);
            solo.comparar(cp, f.nuestra(c), f.referencia(c));
            // CE A3 is a capital sigma. For `minusculas`, a cased or case-ignorable `c` makes it
            // final here, the latter because the "A" is seen through it; a blank does not.
            const std::string entre = "A" + c + "\xCE\xA3";
            tras_mayuscula.comparar(cp, f.nuestra(entre), f.referencia(entre));
            // Without the "A", only a cased `c` makes the sigma final. The two contexts together
            // tell cased characters from case-ignorable ones.
            const std::string ante = c + "\xCE\xA3";
            ante_sigma.comparar(cp, f.nuestra(ante), f.referencia(ante));
        }
    }
    Diferencias digito("es_digito"), valor("valor_digito"), letra("es_letra_o_numero");
    for (char32_t cp = 0; cp < LIMITE; ++cp) {
        digito.comparar(cp, static_cast<int>(texto::es_digito(cp)), static_cast<int>(ref::es_digito(cp)));
        // Characters that are not digits are compared too, so the engine must also answer -1 for
        // them.
        valor.comparar(cp, texto::valor_digito(cp), ref::valor_digito(cp));
        letra.comparar(cp, static_cast<int>(texto::es_letra_o_numero(cp)), static_cast<int>(ref::es_letra_o_numero(cp)));
    }
}
