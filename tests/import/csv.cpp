// Text files: decoding, the separator detector, the record splitter, and
// files written by real programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/libro.hpp"
#include "import/csv.hpp"
#include "import/fichero.hpp"
#include "import/lector.hpp"

using namespace std::string_literals;
using Filas = std::vector<std::vector<std::string>>;

namespace {

const std::string FICHEROS = std::filesystem::path(__FILE__).parent_path().string() + apoyo::SEP + "ficheros";

Filas partir(const std::string& texto, char sep) {
    Filas r;
    lector::_registros(texto, sep, [&](const lector::Fila& f) {
        std::vector<std::string> fila;
        for (const auto& c : f) fila.emplace_back(std::get<std::string_view>(c));
        r.push_back(fila);
    });
    return r;
}

// A table as texts: headers first, then each row padded to the width.
Filas como_textos(const lector::Tabla& t) {
    Filas r{t.cabeceras};
    for (const auto& fila : t.filas) {
        std::vector<std::string> f;
        for (const auto& c : fila) f.emplace_back(std::get<std::string_view>(c));
        f.resize(t.cabeceras.size());
        r.push_back(f);
    }
    return r;
}

}  // namespace

TEST(Decodificar, EligeLaCodificacionDelFicheroEntero) {
    struct Caso {
        std::string bytes;
        std::string texto;
    };
    const std::vector<Caso> casos = {
        {"Nombre;M\xC3\xB3vil\n", "Nombre;Móvil\n"},
        {"\xEF\xBB\xBFNombre", "Nombre"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", "\uFEFFx"},              // one mark only
        {"\xC3\xB1", "ñ"},                                        // valid UTF-8 wins over Windows-1252 "Ã±"
        {"Precio \x80 5;caf\xE9", "Precio € 5;café"},             // Windows-1252
        {"\x80;caf\xE9;\x81", "\u0080;café;\u0081"},              // one undefined byte: all Latin-1
        {"\xED\xA0\x80", "í\u00A0€"},                             // a UTF-8 surrogate is not UTF-8
        {"\xFF\xFE" "A\x00\xF1\x00;\x00"s, "Añ;"},                 // UTF-16 LE
        {"\xFE\xFF\x00" "A\x00\xF1\x00;"s, "Añ;"},                 // UTF-16 BE
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\U0001F600"},               // surrogate pair
        {"\xFF\xFE", ""},
        {""s, ""s},
        {"a\x00" "b"s, "a\x00" "b"s},                             // NUL stays
    };
    for (const auto& c : casos) EXPECT_EQ(lector::_decodificar(c.bytes), c.texto) << c.bytes;
}

TEST(Decodificar, UnUtf16RotoNoSeLee) {
    for (const std::string& bytes : {"\xFF\xFE" "A"s, "\xFF\xFE\x3D\xD8"s, "\xFF\xFE\x00\xDE"s,
                                    "\xFE\xFF\xD8\x3D\x00" "A"s}) {
        EXPECT_EQ(apoyo::lectura_de([&] { lector::_decodificar(bytes); }),
                  "Formato no reconocido. Usa un fichero de Excel (.xlsx) o CSV.");
    }
}

TEST(Separador, ConsecuenciasDelDetector) {
    struct Caso {
        std::string texto;
        char sep;
    };
    std::string largo;  // 8400 characters of commas, then semicolons beyond the sample
    while (largo.size() < 8400) largo += "a,b\n";
    for (int i = 0; i < 1000; ++i) largo += "1;2;3;4\n";
    std::string treinta = "a;b,c,d\n";  // consistent only once 30 lines are in view
    for (int i = 2; i <= 30; ++i) treinta += i == 5 ? "c\n" : "a;b\n";
    std::string veinte = "a;b,c,d\n";
    for (int i = 2; i <= 20; ++i) veinte += i == 5 ? "c\n" : "a;b\n";
    const std::vector<Caso> casos = {
        {"Apellidos, Nombre;Móvil\nLópez, Ana;612345678\n", ','},  // both consistent: comma first
        {"Nombre,Móvil;x\n\"Ana\";1\n", ';'},                      // quoted fields decide
        {"\"López, Ana\";612\n\"Pérez, Luis\";613\n", ';'},         // quoted separators
        {"a;\"x, y\";\"z, w\"\nb;\"p, q\";\"r, s\"\n", ';'},
        {"x; \"a, b\";c,d\n", ';'},                                // a blank before the quote
        {"'a, b';'c, d'\n", ';'},                                  // single quotes count too
        {"\"a\";b,c-\"x\"-\n\"d\";e,f\n", ','},                   // the first pattern found rules, even
                                                                    // without a candidate
        {"a,b;c\n1,2;3\n", ','},
        {"a\tb;c\n1\t2;3\n", '\t'},
        {"a;b;c\n1;2;3\n", ';'},
        {"a\tb\n1\t2\n", '\t'},
        {"a;b\r1;2\r", ';'},                                        // CR only: one line for the detector
        {largo, ','},
        {treinta, ';'},
        {veinte, ','},                                              // undecided: the first line's commas
        {"a,b,c;d\n1\n2\n3\n", ','},                                // two commas, one semicolon
        {"a;b,c\n1\n2\n3\n", ';'},                                  // a tie: semicolon first
        {"a,b\tc\n1\n2\n3\n", ','},
        {"\na,b\n1\n2\n3\n", ';'},                                  // empty first line
        {"Nombre\nAna\nLuis\n", ';'},                               // one column
        {"\"Ana\"\n\"Luis\"\n", ';'},                               // quoted, no delimiter
        {"", ';'},
    };
    for (const auto& c : casos) EXPECT_EQ(lector::_separador(c.texto), c.sep) << c.texto.substr(0, 60);
    EXPECT_EQ(lector::_detectar("Nombre\nAna\nLuis\n"), std::nullopt);
    EXPECT_EQ(lector::_detectar(veinte), std::nullopt);
    EXPECT_EQ(lector::_detectar(treinta), ';');
}

TEST(Separador, LaMuestraSonLosPrimeros8192Caracteres) {
    std::string texto(9000, 'n');
    texto += "ñ";
    EXPECT_EQ(lector::_muestra(texto).size(), 8192u);
    std::string enes;
    for (int i = 0; i < 9000; ++i) enes += "ñ";
    EXPECT_EQ(lector::_muestra(enes).size(), 2u * 8192u);
    EXPECT_EQ(lector::_muestra("ab"), "ab");
}

TEST(Registros, EstadosDeLasComillas) {
    struct Caso {
        std::string texto;
        Filas filas;
    };
    const std::vector<Caso> casos = {
        {"a;b\n", {{"a", "b"}}},
        {"a;\n", {{"a", ""}}},
        {"a;", {{"a", ""}}},
        {"\n", {{}}},
        {"a\n\nb", {{"a"}, {}, {"b"}}},
        {"a\r\nb\rc\n", {{"a"}, {"b"}, {"c"}}},
        {"a;;b", {{"a", "", "b"}}},
        {";;", {{"", "", ""}}},
        {"\"a;b\";c\n", {{"a;b", "c"}}},
        {"\"a\r\nb\";c", {{"a\r\nb", "c"}}},
        {"\"a\"\"b\"", {{"a\"b"}}},
        {"\"a\"\"\"", {{"a\""}}},
        {"\"x\"\"", {{"x\""}}},
        {"\"b\"c\"d", {{"bc\"d"}}},
        {"\"b\"c\"d;e", {{"bc\"d", "e"}}},
        {"\"a\" ;b", {{"a", "b"}}},
        {" \"a;b\"", {{"\"a", "b\""}}},                // a blank before the quote: not quoted
        {"x\"y\";z", {{"x\"y\"", "z"}}},
        {"\"abc", {{"abc"}}},
        {"\"abc\ndef;g", {{"abc\ndef;g"}}},            // never closed: the rest of the text
        {"\"\"", {{""}}},
        {"\"\";x", {{"", "x"}}},
        {"a;\"b\"", {{"a", "b"}}},
        {"\"a\"\r\nb", {{"a"}, {"b"}}},
        {"a;\r\n", {{"a", ""}}},
        {"  Ana  ; Luis\t", {{"Ana", "Luis"}}},
        {"\u00A0Ana\u3000;\x1C", {{"Ana", ""}}},
        {"a\x00" "b;c"s, {{"a\x00" "b"s, "c"}}},
    };
    for (const auto& c : casos) EXPECT_EQ(partir(c.texto, ';'), c.filas) << c.texto;
    EXPECT_EQ(partir("a,b;c\n", ','), (Filas{{"a", "b;c"}}));
    EXPECT_EQ(partir("a\tb c\n", '\t'), (Filas{{"a", "b c"}}));
}

TEST(Registros, UnaFilaDeMasDe16384CamposNoSeLee) {
    std::string fila(16383, ';');  // 16384 fields
    EXPECT_EQ(partir(fila + "\n", ';').at(0).size(), 16384u);
    EXPECT_EQ(apoyo::lectura_de([&] { partir(fila + ";\n", ';'); }),
              "El fichero tiene una fila con más de 16.384 columnas. Revisa el separador o divide el fichero.");
    const std::string dir = apoyo::nueva_carpeta("ancho");
    apoyo::escribir(dir + apoyo::SEP + "ancho.csv", "a;b\n" + std::string(20000, ';') + "\n");
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(dir + apoyo::SEP + "ancho.csv"); }),
              "El fichero tiene una fila con más de 16.384 columnas. Revisa el separador o divide el fichero.");
}

// Files written by LibreOffice Calc and by Python's csv module (made by
// ficheros/hacer_csv.sh): every one of them holds the same customer sheet.
TEST(FicherosReales, DanLaTablaDeClientes) {
    const Filas esperada = {
        {"Nombre", "Apellidos", "Móvil", "Población", "Notas"},
        {"José", "Núñez García", "612345678", "Logroño", "Cliente \"VIP\"; desde 2020"},
        {"María Ángeles", "Pérez", "+34 699 111 222", "A Coruña", "Dos\nlíneas"},
        {"Íñigo", "Urquijo", "699000111", "Vitoria-Gasteiz", ""},
        {"Begoña", "Muñoz", "6.5", "Cádiz", "€ 30, pagado"},
    };
    for (const char* nombre : {"calc_punto_y_coma_utf8.csv", "calc_coma_cp1252.csv", "calc_tab_utf16.txt",
                               "python_excel_bom.csv", "python_todo_entre_comillas.csv"}) {
        const std::string ruta = FICHEROS + apoyo::SEP + nombre;
        const lector::Tabla t = lector::leer(ruta);
        EXPECT_EQ(como_textos(t), esperada) << nombre;
        EXPECT_EQ(t.total, 4) << nombre;
        EXPECT_EQ(lector::hojas(ruta), std::vector<std::optional<std::string>>{"CSV"}) << nombre;
    }
}

TEST(FilasCsv, UnFalloDelFicheroTrasLaPruebaLlegaTalCual) {
    // Only the probe turns such failures into messages for the user.
    const std::string d = apoyo::nueva_carpeta("tras");
    try {
        lector::_filas_csv(d + apoyo::SEP + "se_fue.csv", [](const lector::Fila&) {});
        ADD_FAILURE() << "sin error";
    } catch (const lector::ErrorLectura&) {
        ADD_FAILURE() << "ErrorLectura";
    } catch (const lector::ErrorFichero& e) {
        EXPECT_EQ(std::string(e.what()), std::system_category().message(ENOENT));
    }
}
