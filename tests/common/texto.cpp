/*
 * Checks the text helpers: folding for searches, trimming, digit handling, LIKE escaping and UTF-8
 * validation. Folding has a general routine and a quicker one, and the two wrappers below let the
 * tests feed both the same input and demand the same output. Fixed examples pin what the result
 * must be; the exhaustive and random runs then pin that the two routines agree. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <random>

#include "common/texto.hpp"
#include "storage/db.hpp"

namespace {

// Folds through plegar into a fresh string, so that no earlier output can leak into a comparison.
std::string plegado(std::string_view s) {
    std::string r;
    texto::plegar(s, r);
    return r;
}

// Same wrapper for plegar_completo, the reference side of the comparisons.
std::string completo(std::string_view s) {
    std::string r;
    texto::plegar_completo(s, r);
    return r;
}

}  // namespace

TEST(Plano, Ejemplos) {
    const std::pair<const char*, const char*> casos[] = {
        {"Mérida", "merida"},
        {"ya plano", "ya plano"},
        {"MARÍA JOSÉ", "maria jose"},
        {"Ñandú", "nandu"},
        {"Açores", "acores"},
        {"\xEF\xAC\x81" "esta", "fiesta"},       // LATIN SMALL LIGATURE FI
        {"m\xC2\xB2", "m2"},                      // SUPERSCRIPT TWO
        {"\xE2\x91\xA0", "1"},                    // CIRCLED DIGIT ONE
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "ab"},       // FULLWIDTH A B
        {"İstanbul", "istanbul"},
        {"ΣΑΣ", "σας"},                           // final sigma
        {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
        {"Σ", "σ"},
        {"ẞ", "ß"},
        {"Ⅻ", "xii"},                             // ROMAN NUMERAL TWELVE
        {"한국", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xAE\xE1\x86\xA8"},  // Hangul decomposes to jamo of class 0
        {"50%_a\\b", "50%_a\\b"},
        {"", ""},
    };
    for (const auto& [entrada, salida] : casos) {
        EXPECT_EQ(plegado(entrada), salida) << entrada;
        EXPECT_EQ(completo(entrada), salida) << entrada;
    }
}

// Null has no plain form at all, while numbers and booleans take their JSON spelling: true is
// "true" here, not "True" as in valores::texto_de.
TEST(Plano, ValoresSinTexto) {
    EXPECT_FALSE(db::plano(Json(nullptr)).has_value());
    EXPECT_EQ(db::plano(Json(42)).value(), "42");
    EXPECT_EQ(db::plano(Json(2.5)).value(), "2.5");
    EXPECT_EQ(db::plano(Json(1e16)).value(), "1e+16");
    EXPECT_EQ(db::plano(Json(true)).value(), "true");
}

TEST(Plano, ElCaminoRapidoDaLoMismoQueElCompleto) {
    // Every character of one and two bytes, alone and between letters.
    for (char32_t cp = 1; cp < 0x800; ++cp) {
        std::string s;
        texto::anadir(s, cp);
        ASSERT_EQ(plegado(s), completo(s)) << std::hex << static_cast<unsigned>(cp);
        // Letters on both sides matter because folding can depend on the neighbours, as the final
        // sigma does.
        const std::string rodeado = "Ab" + s + "Cd";
        ASSERT_EQ(plegado(rodeado), completo(rodeado)) << std::hex << static_cast<unsigned>(cp);
    }
    // Every ASCII byte, at every offset of the eight-byte steps.
    std::string ascii;
    for (int b = 1; b < 128; ++b) ascii.push_back(static_cast<char>(b));
    for (std::size_t desde = 0; desde < 8; ++desde) {
        // The Q prefix shifts the ASCII run by 0 to 7 bytes; the two-byte Ñ puts the second run
        // one further offset along (127 + 2 = 129, or 1 modulo 8).
        const std::string s = std::string(desde, 'Q') + ascii + "Ñ" + ascii;
        ASSERT_EQ(plegado(s), completo(s)) << desde;
    }
    // Random mixtures, with invalid bytes among them.
    std::mt19937 azar(7);
    // The characters @, [, ` and { sit just outside A-Z and a-z, where a wrong range check would
    // show.
    const char32_t muestra[] = {'A', 'Z', 'z', '@', '[', '`', '{', ' ', 'A', 'b', 'C', 0xC1, 0xF1, 0x3A3, 0x3B1, 0x301, 0x130, 0xFB01, 0x2460, 0x1F600};
    for (int n = 0; n < 2000; ++n) {
        std::string s;
        const int largo = static_cast<int>(azar() % 40);
        for (int i = 0; i < largo; ++i) {
            // 0xFF cannot occur in UTF-8, so about one step in twenty breaks the encoding.
            if (azar() % 20 == 0) s.push_back(static_cast<char>(0xFF));
            else texto::anadir(s, muestra[azar() % std::size(muestra)]);
        }
        ASSERT_EQ(plegado(s), completo(s));
    }
}

TEST(Texto, EspaciosYDigitosUnicode) {
    EXPECT_EQ(texto::recortar("\xC2\xA0\t hola mundo \xE3\x80\x80\n"), "hola mundo");
    EXPECT_EQ(texto::recortar(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // ZERO WIDTH SPACE is not white space
    EXPECT_TRUE(texto::en_blanco(" \xE2\x80\xAF\r"));
    // The literal is split because a is a hexadecimal digit and would otherwise extend the \x1C
    // escape.
    EXPECT_EQ(texto::recortar("\x1C" "a\x1F"), "\x1C" "a\x1F");
    EXPECT_EQ(texto::recortar_amplio("\x1C" "a\x1F"), "a");
    // Digits of other scripts are kept as they are, not turned into ASCII; the signs and blanks
    // go.
    EXPECT_EQ(texto::solo_digitos("(+34) 6\xD9\xA1\xD9\xA2-345"), "346\xD9\xA1\xD9\xA2" "345");
    EXPECT_EQ(texto::valor_digito(0x1D7D8), 0);  // MATHEMATICAL DOUBLE-STRUCK DIGIT ZERO
    EXPECT_EQ(texto::valor_digito(0x1D7E1), 9);
    EXPECT_EQ(texto::valor_digito(0x0967), 1);   // DEVANAGARI DIGIT ONE
    EXPECT_EQ(texto::valor_digito(0xB2), -1);    // SUPERSCRIPT TWO is not a decimal digit
}

// The backslash is doubled too, since it is the escape character itself.
TEST(Texto, EscapeLike) {
    EXPECT_EQ(texto::escapar_like("50%_a\\b"), "50\\%\\_a\\\\b");
    EXPECT_EQ(texto::escapar_like("normal"), "normal");
}

TEST(Texto, Utf8) {
    EXPECT_TRUE(texto::utf8_valido("añ€😀"));
    EXPECT_FALSE(texto::utf8_valido("\xC0\xAF"));        // overlong
    EXPECT_FALSE(texto::utf8_valido("\xED\xA0\x80"));    // surrogate
    EXPECT_FALSE(texto::utf8_valido("\xE2\x82"));        // truncated
    EXPECT_TRUE(texto::utf8_valido("\xEF\xBF\xBD"));     // a genuine U+FFFD
}
