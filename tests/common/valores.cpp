/*
 * Checks how loosely typed JSON values are judged empty, turned into text, written, read and
 * converted to integers. Text and JSON output are two separate forms, so true is "True" in one and
 * "true" in the other, while reals look the same in both as long as they are finite. Reading and
 * conversion report bad input through two error types: ErrorValor for a value that cannot be read,
 * ErrorTipo for a kind that can never be converted. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errores.hpp"
#include "common/valores.hpp"

TEST(Valores, VaciosSonLosSeis) {
    for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
        EXPECT_TRUE(valores::vacio(v)) << valores::escribir(v);
    }
    // Emptiness looks at the value itself, not its contents: a single blank, an array holding 0
    // and an object holding null all count as filled.
    for (const Json& v : {Json(true), Json(1), Json(-0.5), Json("no"), Json(" "), Json::array({0}),
                          Json{{"a", nullptr}}}) {
        EXPECT_FALSE(valores::vacio(v)) << valores::escribir(v);
    }
}

// Pins the shortest digits that read back as the same double. Plain notation runs from 0.0001 up
// to just below 1e16 and gains ".0" for whole values; outside that range the exponent has at least
// two digits, as in "1e-05".
TEST(Valores, FormaDeTextoDeLosReales) {
    const std::pair<double, const char*> casos[] = {
        {5.0, "5.0"},       {2.5, "2.5"},         {-0.0, "-0.0"},       {0.1, "0.1"},
        {1e16, "1e+16"},    {1e-5, "1e-05"},      {0.0001, "0.0001"},   {123456789012345678.0, "1.2345678901234568e+17"},
        {9999999999999998.0, "9999999999999998.0"}, {1.5e-7, "1.5e-07"}, {1e100, "1e+100"}, {612345678.0, "612345678.0"},
        {-1234.5, "-1234.5"}, {1e22, "1e+22"}, {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& [x, esperado] : casos) EXPECT_EQ(valores::real_a_texto(x), esperado);
    EXPECT_EQ(valores::real_a_texto(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(valores::real_a_texto(std::nan("")), "nan");
}

TEST(Valores, FormaDeTextoDeCadaClase) {
    EXPECT_EQ(valores::texto_de(Json("Mérida")), "Mérida");
    EXPECT_EQ(valores::texto_de(Json(-42)), "-42");
    // The largest unsigned 64-bit value, beyond the signed range, must not wrap to a negative
    // number.
    EXPECT_EQ(valores::texto_de(Json(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(valores::texto_de(Json(true)), "True");
    EXPECT_EQ(valores::texto_de(Json(false)), "False");
    EXPECT_EQ(valores::texto_de(Json(30.0)), "30.0");
    EXPECT_EQ(valores::texto_de(Json::array({1, "a"})), "[1, \"a\"]");
}

TEST(Valores, EscritorJson) {
    // Members must come out in insertion order, which is why "b" is added before "a".
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = Json::array({"ñ", 2.5, nullptr, true});
    v["c"] = "comilla \" barra \\ salto \n tab \t control \x01 fin";
    v["vacío"] = Json::object();
    EXPECT_EQ(valores::escribir(v),
              "{\"b\": 1, \"a\": [\"ñ\", 2.5, null, true], "
              "\"c\": \"comilla \\\" barra \\\\ salto \\n tab \\t control \\u0001 fin\", \"vacío\": {}}");
    EXPECT_EQ(valores::escribir(Json::array()), "[]");
    EXPECT_EQ(valores::escribir(Json(1e16)), "1e+16");
    // Values JSON cannot hold: non-finite reals go out as their text, integers
    // beyond 64 bits as number tokens.
    EXPECT_EQ(valores::escribir(Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity()})),
              "[\"nan\", \"inf\", \"-inf\"]");
    // Such an integer travels as its digits but is written without quotes, so it stays a number
    // for the reader.
    const Json grande = valores::entero_grande("-123456789012345678901234567890");
    EXPECT_EQ(valores::escribir(Json::array({grande, 1})), "[-123456789012345678901234567890, 1]");
    EXPECT_EQ(valores::texto_de(grande), "-123456789012345678901234567890");
    EXPECT_EQ(valores::digitos_entero_grande(grande), "-123456789012345678901234567890");
    // A plain text made of digits must not be mistaken for a big integer.
    EXPECT_FALSE(valores::digitos_entero_grande(Json("123")).has_value());
    EXPECT_FALSE(valores::vacio(grande));
    // Bytes that are not UTF-8 never reach a reply as such.
    EXPECT_EQ(valores::escribir(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Valores, LecturaJson) {
    EXPECT_EQ(valores::leer("{\"x\": [1, 2]}")["x"][1], 2);
    EXPECT_THROW(valores::leer("{x}"), ErrorValor);
    // A byte order mark ahead of valid JSON is refused, not skipped.
    EXPECT_THROW(valores::leer("\xEF\xBB\xBF{}"), ErrorValor);
    EXPECT_FALSE(valores::leer_o_nada("oscuro").has_value());
    // A repeated member keeps its first place and its last value.
    const Json d = valores::leer("{\"a\": 1, \"b\": 2, \"a\": 3}");
    EXPECT_EQ(valores::escribir(d), "{\"a\": 3, \"b\": 2}");
}

TEST(Valores, ConversionAEntero) {
    EXPECT_EQ(valores::a_entero(Json(7)), 7);
    // Reals are cut towards zero, so 2.9 gives 2 and -0.5 gives 0.
    EXPECT_EQ(valores::a_entero(Json(2.9)), 2);
    EXPECT_EQ(valores::a_entero(Json(-0.5)), 0);
    EXPECT_EQ(valores::a_entero(Json(true)), 1);
    EXPECT_EQ(valores::a_entero(Json(" -20 ")), -20);
    EXPECT_EQ(valores::a_entero(Json("+5")), 5);
    EXPECT_EQ(valores::a_entero(Json("\xD9\xA3")), 3);  // ARABIC-INDIC DIGIT THREE
    EXPECT_EQ(valores::a_entero(Json("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
    // Text must be a whole integer: "20.5" is refused although the real 2.9 is accepted, and
    // 9223372036854775808 is one past the signed 64-bit maximum.
    for (const char* malo : {"20.5", "veinte", "", " ", "+", "9223372036854775808", "1 2"}) {
        EXPECT_THROW(valores::a_entero(Json(malo)), ErrorValor) << malo;
    }
    EXPECT_THROW(valores::a_entero(Json(1e300)), ErrorValor);
    EXPECT_THROW(valores::a_entero(Json(18446744073709551615ULL)), ErrorValor);
    // Null, arrays and objects are the wrong kind of value, hence ErrorTipo.
    for (const Json& v : {Json(nullptr), Json::array({1}), Json::object()}) {
        EXPECT_THROW(valores::a_entero(v), ErrorTipo);
    }
}
