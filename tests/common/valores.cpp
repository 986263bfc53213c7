#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errores.hpp"
#include "common/texto.hpp"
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

// Texts are written by runs of bytes that need no escape; the result is the
// JSON library's own for every text built from pieces that need escapes,
// characters beyond ASCII and bytes that are not UTF-8, next to each other
// in every order (a text that is not UTF-8 as its repaired form).
TEST(Valores, TextosEscritosPorTramos) {
    const std::vector<std::string> piezas = {"a",  "Mérida", "\"", "\\", "\n", "\t", "\b", "\f", "\r", "\x01",
                                             "\x1f", "\x7f", "😀", "\xff", "\xc3", "\xe2\x82", "/", ""};
    std::uint32_t semilla = 7;
    auto azar = [&] { return (semilla = semilla * 1103515245u + 12345u) >> 16; };
    for (int caso = 0; caso < 3000; ++caso) {
        std::string t;
        const std::size_t n = azar() % 7;
        for (std::size_t i = 0; i < n; ++i) t += piezas[azar() % piezas.size()];
        const std::string esperado = Json(texto::utf8_reparado(t)).dump(-1, ' ', false);
        std::string escrito;
        valores::escribir_texto(escrito, t);
        ASSERT_EQ(escrito, esperado) << Json(t).dump(-1, ' ', true, Json::error_handler_t::replace);
        ASSERT_EQ(valores::escribir(Json(t)), esperado);
    }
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

TEST(Valores, LecturaComoLaDelLectorJsonConRegistrosYListasLargos) {
    // The program's reader builds records and lists its own way; what it
    // gives must be what the JSON library's own reading gives, also for
    // records long enough to be indexed by a hash and lists long enough to
    // be gathered in several blocks.
    std::string largo = "{";
    for (int i = 0; i < 300; ++i) largo += "\"k" + std::to_string(i % 170) + "\": " + std::to_string(i) + ", ";
    largo += "\"fin\": [" ;
    for (int i = 0; i < 100000; ++i) largo += (i > 0 ? ", " : "") + std::to_string(i % 7);
    largo += "]}";
    const std::string textos[] = {
        "{}", "[]", "null", "\"é\"", "-0.5e3", "18446744073709551615", "[[], {}, [{}], {\"a\": []}]",
        R"({"a": 1, "b": {"c": [true, false, null], "a": "x"}, "a": {"z": 1, "y": 2, "z": 3}})",
        R"({"x": "una cadena de más de quince letras", "x": "otra cadena de más de quince letras"})",
        largo,
    };
    for (const std::string& t : textos) {
        EXPECT_EQ(valores::escribir(valores::leer(t)), valores::escribir(Json::parse(t))) << t.substr(0, 60);
    }
    const Json l = valores::leer(largo);
    EXPECT_EQ(l.size(), 171u);
    EXPECT_EQ(l.begin().key(), "k0");
    EXPECT_EQ(l["k0"], 170);
    EXPECT_EQ(l["k169"], 169);
    EXPECT_EQ(l["fin"].size(), 100000u);
}

TEST(Valores, LecturaConTopeDeMemoria) {
    // Empty texts and records take far more memory than their bytes; numbers
    // take a slot each.
    struct Caso {
        std::string texto;
        std::size_t limite;
        bool excedido;
    };
    std::string textos = "[\"\"";
    std::string registros = "[{}";
    std::string numeros = "[1";
    for (int i = 1; i < 1000; ++i) {
        textos += ",\"\"";
        registros += ",{}";
        numeros += ",1";
    }
    textos += "]";
    registros += "]";
    numeros += "]";
    const Caso casos[] = {
        {textos, 40000, true},   {textos, 100000, false},   {registros, 40000, true},
        {registros, 100000, false}, {numeros, 40000, false}, {numeros, 10000, true},
    };
    for (const Caso& c : casos) {
        const valores::Lectura l = valores::leer_acotado(c.texto, c.limite);
        EXPECT_EQ(l.excedido, c.excedido) << c.texto.substr(0, 10) << " " << c.limite;
        EXPECT_EQ(l.valor.has_value(), !c.excedido) << c.texto.substr(0, 10) << " " << c.limite;
        if (l.valor) {
            EXPECT_EQ(l.valor->size(), 1000u);
        }
    }
    const valores::Lectura mala = valores::leer_acotado("{\"a\": ", 1000);
    EXPECT_FALSE(mala.valor.has_value());
    EXPECT_FALSE(mala.excedido);
    EXPECT_FALSE(mala.error.empty());
}

TEST(Valores, RegistroMiembroAMiembro) {
    // As the record's own insertion: a name set again keeps its first place
    // and takes the new value, whether the record is short or long, and
    // whether its first members came in a record given at the start.
    for (const std::size_t base : {std::size_t{0}, std::size_t{5}, std::size_t{40}}) {
        Json inicial = Json::object();
        for (std::size_t i = 0; i < base; ++i) inicial["b" + std::to_string(i)] = i;
        Json esperado = inicial;
        valores::Objeto o(inicial, 10);
        for (int i = 0; i < 200; ++i) {
            const std::string nombre = i % 3 == 0 ? "b" + std::to_string(i % 11) : "n" + std::to_string(i % 60);
            esperado[nombre] = i;
            o.poner(nombre, Json(i));
        }
        EXPECT_EQ(o.size(), esperado.size());
        EXPECT_EQ(valores::escribir(o.terminar()), valores::escribir(esperado)) << base;
        EXPECT_EQ(o.size(), 0u);
    }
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
