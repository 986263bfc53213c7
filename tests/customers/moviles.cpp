#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "customers/moviles.hpp"

namespace {

struct Caso {
    Json valor;
    std::string texto;                 // como_texto
    std::optional<std::string> movil;  // normalizar
    bool valido;
};

const std::optional<std::string> NADA = std::nullopt;

}  // namespace

TEST(Moviles, NormalizacionDeCadaForma) {
    const double inf = std::numeric_limits<double>::infinity();
    const Caso casos[] = {
        // Nothing to read.
        {nullptr, "", NADA, false},
        {true, "", NADA, false},
        {false, "", NADA, false},
        {std::nan(""), "", NADA, false},
        {inf, "", NADA, false},
        {-inf, "", NADA, false},
        {"", "", NADA, false},
        {" \t\u00a0\u3000 ", "", NADA, false},
        {"desconocido", "desconocido", NADA, false},
        // Integers and reals.
        {612345678, "612345678", "34612345678", true},
        {612345678.0, "612345678", "34612345678", true},
        {34612345678.0, "34612345678", "34612345678", true},
        {-612345678, "-612345678", "34612345678", true},
        {-5.7, "-5", "5", false},
        {-0.0, "0", "0", false},
        {0.5, "0", "0", false},
        {1e23, "100000000000000000000000", "100000000000000000000000", false},
        // Spaces, symbols and prefixes: kept as typed, only trimmed.
        {"  612 34 56 78\n", "612 34 56 78", "34612345678", true},
        {"+34 612 345 678", "+34 612 345 678", "34612345678", true},
        {"(+34) 612-345-678", "(+34) 612-345-678", "34612345678", true},
        {"34612345678", "34612345678", "34612345678", true},
        {"0034 712 345 678", "0034 712 345 678", "34712345678", true},
        {"tel. 612345678", "tel. 612345678", "34612345678", true},
        // Scientific notation, converted exactly and cut toward zero.
        {"6.12345678E+08", "612345678", "34612345678", true},
        {"3.4612345678E+10", "34612345678", "34612345678", true},
        {"6.123456789E8", "612345678", "34612345678", true},
        {" 6.12345678e8 ", "612345678", "34612345678", true},
        {"612345678E0", "612345678", "34612345678", true},
        {"6123456780e-1", "612345678", "34612345678", true},
        {"-6.12345678E8", "-612345678", "34612345678", true},
        {"5E-3", "0", "0", false},
        {"-5E-3", "0", "0", false},
        // An exponent beyond the digits written after the point would make
        // up digits (a spreadsheet's "6.12E+08" for 612345678): the text
        // goes on unchanged.
        {"6.12E+08", "6.12E+08", "61208", false},
        {"6.1E8", "6.1E8", "618", false},
        {"-6.1E8", "-6.1E8", "618", false},
        {"6.1234567E+08", "6.1234567E+08", "6123456708", false},
        {"6E8", "6E8", "68", false},
        {"0E999999999", "0E999999999", "0999999999", false},
        // Not scientific notation: the text goes on unchanged.
        {"6.E8", "6.E8", "68", false},
        {".5E8", ".5E8", "58", false},
        {"6.1E", "6.1E", "61", false},
        {"6.1E+", "6.1E+", "61", false},
        {"6.1 E8", "6.1 E8", "618", false},
        {"1E999999999", "1E999999999", "1999999999", false},
        {"1E400", "1E400", "1400", false},
        // Points and zeros.
        {"612345678.0", "612345678", "34612345678", true},
        {"612345678.00", "612345678", "34612345678", true},
        {"612345678.5", "612345678.5", "6123456785", false},
        {"+34612345678.0", "+34612345678.0", "346123456780", false},
        {"612345678.", "612345678.", "34612345678", true},
        // Invalid numbers keep every digit, prefixes included.
        {"912345678", "912345678", "912345678", false},
        {"34912345678", "34912345678", "34912345678", false},
        {"0034912345678", "0034912345678", "0034912345678", false},
        {"+33 612345678", "+33 612345678", "33612345678", false},
        {"346123456789", "346123456789", "346123456789", false},
        {"61234567", "61234567", "61234567", false},
        {"3434612345678", "3434612345678", "3434612345678", false},
        {"2024-05-06", "2024-05-06", "20240506", false},
        // Digits of other scripts count and stay as written, except where a
        // number is converted exactly.
        {"\u0666\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668",
         "\u0666\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668",
         "\u0666\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", false},
        {"34 6\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", "34 6\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668",
         "346\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", true},
        {"\u0666.\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668E8", "612345678", "34612345678", true},
        {"\u0666.\u0661\u0662E8", "\u0666.\u0661\u0662E8", "\u0666\u0661\u06628", false},
        {"\u0666\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668.00", "\u0666\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668",
         "\u0666\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", false},
        // A list or a record from a request body: its JSON text.
        {Json::array({612345678}), "[612345678]", "34612345678", true},
        {Json{{"movil", "612 345 678"}}, "{\"movil\": \"612 345 678\"}", "34612345678", true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(valores::escribir(c.valor));
        EXPECT_EQ(moviles::como_texto(c.valor), c.texto);
        const auto [movil, valido] = moviles::normalizar(c.valor);
        EXPECT_EQ(movil, c.movil);
        EXPECT_EQ(valido, c.valido);
    }
}

TEST(Moviles, ExponentesEnormesNoSeConviertenYTerminanPronto) {
    // The bound is on the integer produced, so a long mantissa with a small
    // exponent still converts, while a huge exponent never builds its digits.
    const std::string largo(300, '1');
    EXPECT_EQ(moviles::como_texto(Json(largo + ".22E2")), largo + "22");
    const std::string enorme = "9." + std::string(100000, '9') + "E99999999999999999999999999";
    EXPECT_EQ(moviles::como_texto(Json(enorme)), enorme);
    EXPECT_EQ(moviles::como_texto(Json(1.7976931348623157e308)).size(), 309u);
}
