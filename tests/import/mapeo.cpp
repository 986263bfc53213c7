// The pure half of the import: folding of headers, the proposed mapping,
// its validation, the conversions of cells and the row record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errores.hpp"
#include "import/importar.hpp"

using importar::Celda;
using lector::Fecha;
using Textos = std::vector<std::string>;

namespace {

// Each maker fixes the kind of cell a literal becomes: text, 64-bit integer or double. The kind
// matters because n(612) and r(612.0) both read as "612" yet are different cells, and some tests
// below compare the cell itself rather than its text.
Celda t(const char* s) { return std::string(s); }
Celda n(std::int64_t v) { return v; }
Celda r(double v) { return v; }

// An accepted mapping gives the empty text, so one table can hold accepted and refused mappings
// side by side. Only ErrorValor is turned into text; an exception of another kind escapes and
// fails the test.
std::string error_de_mapeo(const Json& m) {
    try {
        importar::_validar_mapeo(m);
    } catch (const ErrorValor& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Mapeo, PliegaLasCabeceras) {
    // Punctuation turns into a space, runs of blanks shrink to one and the ends are trimmed, so
    // "C.P." gives "c p" and "¿?" gives nothing. Accented, ordinal and full-width letters become
    // their plain ASCII letter, but "ß" has none and vanishes without leaving a space: "strae".
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"  Fecha   de NACIMIENTO ", "fecha de nacimiento"},
        {"C.P.", "c p"},
        {"Código_Postal", "codigo postal"},
        {"Nº de móvil", "no de movil"},
        {"e-mail", "e mail"},
        {"ÑANDÚ", "nandu"},
        {"\xEF\xBC\xB4\xEF\xBD\x85\xEF\xBD\x8C", "tel"},  // full-width Tel
        {"straße", "strae"},
        {"¿?", ""},
        {"Tel\t\n2", "tel 2"},
    };
    for (const auto& [entrada, esperado] : casos) EXPECT_EQ(importar::_normalizar(entrada), esperado) << entrada;
}

TEST(Mapeo, ProponeDesdeLasCabeceras) {
    // In each case a field is proposed for one column at most; a further candidate falls back to
    // "libre:" plus its own header, trimmed but otherwise as written. Position does not decide
    // alone: "Teléfono" takes the mobile when no better header exists, but gives it up to a
    // "Móvil" that stands after it. An empty header yields a bare "libre:", a name that
    // _validar_mapeo refuses in the next test.
    const std::vector<std::pair<Textos, Textos>> casos = {
        {{"Teléfono", "Móvil", "Email"}, {"libre:Teléfono", "movil", "libre:Email"}},
        {{"Nombre", "Apellidos", "Móvil", "Teléfono"}, {"nombre", "apellidos", "movil", "libre:Teléfono"}},
        {{"Teléfono", "Nombre y apellidos", "C.P.", "Población"}, {"movil", "nombre_completo", "cp", "poblacion"}},
        {{"WhatsApp", "Teléfono fijo", "Notas"}, {"movil", "libre:Teléfono fijo", "notas"}},
        {{"Móvil", "Móvil 2"}, {"movil", "libre:Móvil 2"}},
        {{"Nombre", "Nombre"}, {"nombre", "libre:Nombre"}},
        {{"Nombre", "Nombre", "Tel.", "Tlf 2"}, {"nombre", "libre:Nombre", "movil", "libre:Tlf 2"}},
        {{"Razón social", "Nombre completo", "CP", "Código postal"}, {"nombre_completo", "nombre", "cp", "libre:Código postal"}},
        {{"Apellidos, Nombre", "Nombre"}, {"nombre_completo", "nombre"}},
        {{"Nombre e apellidos"}, {"apellidos"}},
        {{"Consentimiento SMS", "Teléfono"}, {"movil", "libre:Teléfono"}},
        {{"F. Nac.", "Cumpleaños", "Observaciones", "Categoría", "RGPD"},
         {"fecha_nacimiento", "libre:Cumpleaños", "notas", "etiquetas", "consentimiento"}},
        {{"  Color favorito "}, {"libre:Color favorito"}},
        {{""}, {"libre:"}},
        {{"Columna 2"}, {"libre:Columna 2"}},
        {{"Provincia", "Localidad", "Etiquetas", "Acepta publicidad", "cp"},
         {"provincia", "poblacion", "etiquetas", "consentimiento", "cp"}},
        {{"Capital", "Apellido y nombre", "Telefonos"}, {"libre:Capital", "nombre_completo", "movil"}},
        {{}, {}},
    };
    for (const auto& [cabeceras, esperado] : casos) {
        EXPECT_EQ(importar::proponer_mapeo(cabeceras), esperado) << ::testing::PrintToString(cabeceras);
    }
}

TEST(Mapeo, RechazaEnOrden) {
    const std::string desconocido = "Campo desconocido en la asignación de columnas: ";
    const std::string sin_movil = "Asigna la columna del móvil: es imprescindible para enviar SMS.";
    // Unknown names are reported before a missing mobile: "Color" with "ignorar" has both problems
    // and gets the first message. Names must match exactly, so " movil" is unknown, and "libre:"
    // needs a name that is not blank, while "libre" alone is accepted. Repeating "movil" is
    // allowed. Braces build an array of names; the parentheses of the last case build a plain
    // text, which is refused for its shape.
    const std::vector<std::pair<Json, std::string>> casos = {
        {Json{"movil"}, ""},
        {Json{"libre", "movil"}, ""},
        {Json{"libre:Color", "movil", "movil", "ignorar"}, ""},
        {Json{"libre:", "movil"}, desconocido + "libre:."},
        {Json{"libre:  ", "movil"}, desconocido + "libre:  ."},
        {Json{"Nombre", "movil"}, desconocido + "Nombre."},
        {Json{" movil"}, desconocido + " movil."},
        {Json::array(), sin_movil},
        {Json{"nombre"}, sin_movil},
        {Json{"Color", "ignorar"}, desconocido + "Color."},
        {Json{"movil", 3}, desconocido + "3."},
        {Json("movil"), "La asignación de columnas no es válida."},
    };
    for (const auto& [m, esperado] : casos) EXPECT_EQ(error_de_mapeo(m), esperado) << m.dump();
    // An accepted mapping comes back as a list of texts in column order, with nothing dropped or
    // rewritten.
    EXPECT_EQ(importar::_validar_mapeo(Json{"libre:x", "movil"}), (Textos{"libre:x", "movil"}));
}

TEST(Celdas, Texto) {
    // A double with a whole value is written as an integer with all its digits and no exponent, so
    // a mobile or postcode stored as a number reads like typed text. That is why 1e23 shows the
    // exact value of its nearest double, 99999999999999991611392, and -0.0 loses its sign. Other
    // doubles keep the short form, such as 1.5e-05, and EnteroGrande keeps its digits untouched.
    const std::vector<std::pair<Celda, std::string>> casos = {
        {t(""), ""},
        {t("  abc "), "abc"},
        {r(612.0), "612"},
        {n(612), "612"},
        {n(-7), "-7"},
        {r(1.5), "1.5"},
        {r(1.5e-05), "1.5e-05"},
        {r(600123456.0), "600123456"},
        {r(1e20), "100000000000000000000"},
        {r(1e23), "99999999999999991611392"},
        {r(-0.0), "0"},
        {Fecha{2024, 1, 31}, "2024-01-31"},
        {n(8001), "8001"},
        {r(8001.0), "8001"},
        {lector::EnteroGrande{"123456789012345678901234"}, "123456789012345678901234"},
        {r(std::numeric_limits<double>::infinity()), "inf"},
    };
    for (const auto& [v, esperado] : casos) EXPECT_EQ(importar::_texto(v), esperado) << esperado;
}

TEST(Celdas, FechaDeNacimiento) {
    const std::optional<std::string> ninguna;
    // Day comes first, and its separators may be mixed; year first is read only with dashes. The
    // date must exist in the calendar: 29/02/2024 passes and 29/02/2023 does not. Two-digit years,
    // year zero and a trailing time are refused. A number is not taken for a date, even 20240131.
    // A refusal is an empty result, not an exception.
    const std::vector<std::pair<Celda, std::optional<std::string>>> casos = {
        {t("31/01/2024"), "2024-01-31"},
        {t("1.2.2024"), "2024-02-01"},
        {t("1/2.2024"), "2024-02-01"},
        {t("2024-1-31"), "2024-01-31"},
        {t("31-1-2024"), "2024-01-31"},
        {t(" 05/06/1990 "), "1990-06-05"},
        {t("29/02/2024"), "2024-02-29"},
        {t("29/02/2023"), ninguna},
        {t("31/02/2024"), ninguna},
        {t("00/01/2024"), ninguna},
        {t("0000-01-01"), ninguna},
        {t("2024/01/31"), ninguna},
        {t("1/2/24"), ninguna},
        {t("2024-01-31 00:00"), ninguna},
        {t("12/13/2024"), ninguna},  // month-first is read day-first
        {n(20240131), ninguna},
        {r(31.5), ninguna},
        {Fecha{1990, 6, 5}, "1990-06-05"},
    };
    for (const auto& [v, esperado] : casos) EXPECT_EQ(importar::_fecha(v), esperado) << importar::_texto(v);
}

TEST(Celdas, Consentimiento) {
    const std::optional<std::string> nada;
    // There are three outcomes, and the empty one means that the cell does not say. The whole text
    // has to match, after ignoring case, accents and closing punctuation: "ok!" is a yes, but "no
    // acepta" is neither a no nor a yes, although it contains a word of each kind. Numbers count
    // through their value, so 1.0 is a yes and 0.5 says nothing.
    const std::vector<std::pair<Celda, std::optional<std::string>>> casos = {
        {t("Sí"), "si"},    {t("SI."), "si"},    {t("X"), "si"},  {t("Acepta"), "si"}, {t("ok!"), "si"},
        {t("yes"), "si"},   {t("VERDADERO"), "si"}, {n(1), "si"}, {r(1.0), "si"},      {t("No"), "no"},
        {t("N"), "no"},     {t("falso"), "no"},  {n(0), "no"},    {t(""), nada},       {t("no acepta"), nada},
        {t("quizá"), nada}, {r(0.5), nada},
    };
    for (const auto& [v, esperado] : casos) EXPECT_EQ(importar::_consentimiento(v), esperado) << importar::_texto(v);
}

TEST(Registro, ConvierteUnaFila) {
    // One row exercises every kind of target. The tags "vip; clientes | , nuevo" split at three
    // different separators, and the blank piece between "|" and "," is dropped.
    const auto reg = importar::_registro(
        {t("Ana María López"), n(612), t("8001"), t("vip; clientes | , nuevo"), t("Sí"), t("azul"), t("x"), t("31/02/2024")},
        {"nombre_completo", "movil", "cp", "etiquetas", "consentimiento", "libre: Color ", "libre", "fecha_nacimiento"});
    EXPECT_EQ(reg.campo("nombre"), "Ana");
    EXPECT_EQ(reg.campo("apellidos"), "María López");
    EXPECT_EQ(reg.campo("cp"), "08001");
    // An impossible date leaves the field unset and does not spoil the rest of the row.
    EXPECT_EQ(reg.campo("fecha_nacimiento"), std::nullopt);
    // The name after "libre:" is trimmed, so "libre: Color " is stored as "Color". The column
    // mapped to plain "libre" held "x" and leaves no trace.
    EXPECT_EQ(reg.extra, (std::vector<std::pair<std::string, std::string>>{{"Color", "azul"}}));
    EXPECT_EQ(reg.etiquetas, (Textos{"vip", "clientes", "nuevo"}));
    EXPECT_EQ(reg.consentimiento, "si");
    // The mobile is kept as the cell it came in, here still an integer, not as text.
    EXPECT_EQ(reg.movil_crudo, std::optional<Celda>(n(612)));
    for (const auto c : {"poblacion", "provincia", "notas"}) EXPECT_EQ(reg.campo(c), std::nullopt) << c;
}

TEST(Registro, ColumnasRepetidasYFilasCortas) {
    // The cases are filled by position, so the order of these members matters. `ancho` is the
    // width of the table and may exceed the cells in `fila`: it decides whether a missing cell
    // counts as an empty text or as no cell at all.
    struct Caso {
        std::vector<Celda> fila;
        Textos mapeo;
        std::size_t ancho;
        std::optional<std::string> nombre, apellidos, consentimiento;
        std::optional<Celda> movil;
    };
    // Two rules for repeated columns meet here. Names keep their last non-empty value, while
    // mobile and consent take their last column even when it is empty: in the first case "Pérez"
    // replaces "Ana", but the "si" is lost to the empty cell after it. A full name is cut at its
    // first run of blanks, and a single word sets only the first name, leaving any surname alone.
    const std::vector<Caso> casos = {
        // The later non-empty value wins; an empty later cell leaves it.
        {{t("Ana"), t(""), t("Pérez"), t("si"), t("")}, {"nombre", "nombre", "nombre_completo", "consentimiento", "consentimiento"},
         5, "Pérez", std::nullopt, std::nullopt, std::nullopt},
        {{t("Ana Pérez Gil"), t("Luisa")}, {"nombre_completo", "nombre"}, 2, "Luisa", "Pérez Gil", std::nullopt, std::nullopt},
        {{t("Ana \t  Pérez  Gil")}, {"nombre_completo"}, 1, "Ana", "Pérez  Gil", std::nullopt, std::nullopt},
        // The last mobile column gives the raw value, even when empty.
        {{t("612 34 56 78"), t("")}, {"movil", "movil"}, 2, std::nullopt, std::nullopt, std::nullopt, t("")},
        // Cells beyond the mapping take no part.
        {{t("a"), t("b"), t("c")}, {"nombre", "movil"}, 3, "a", std::nullopt, std::nullopt, t("b")},
        // A row shorter than the mapping and the table: no mobile beyond the mapping's reach ...
        {{t("a")}, {"nombre", "movil"}, 1, "a", std::nullopt, std::nullopt, std::nullopt},
        // ... but inside the table's width the missing cells are empty texts.
        {{t("a"), t("612345678"), t("si")}, {"nombre", "movil", "consentimiento", "movil", "consentimiento"}, 5, "a",
         std::nullopt, std::nullopt, t("")},
        {{t("612345678"), t("si")}, {"movil", "consentimiento", "nombre"}, 3, std::nullopt, std::nullopt, "si",
         t("612345678")},
        // Runs of empty cells (a table holds them as one): an empty mobile or
        // consent cell inside a run is still the last one's value ...
        {{t("si"), t("612345678"), t(""), t(""), t(""), t("Ana")},
         {"consentimiento", "movil", "ignorar", "consentimiento", "movil", "nombre"}, 6, "Ana", std::nullopt,
         std::nullopt, t("")},
        // ... and a later cell with a value replaces it again.
        {{t(""), t(""), t(""), t("no"), n(612345678)}, {"movil", "consentimiento", "nombre", "consentimiento", "movil"},
         5, std::nullopt, std::nullopt, "no", n(612345678)},
        {{t("Ana"), t(""), t(""), t(""), t("")}, {"nombre", "nombre_completo", "fecha_nacimiento", "etiquetas", "cp"}, 5,
         "Ana", std::nullopt, std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < casos.size(); ++i) {
        const Caso& c = casos[i];
        // The row as a list of cells and as a row of a table read the same.
        const lector::Filas tabla(std::vector<std::vector<Celda>>{c.fila});
        // A new record for each case, because this overload fills one that the caller owns and
        // values from an earlier row could otherwise show through.
        importar::Registro en_tabla;
        importar::_registro(tabla[0], importar::_destinos(c.mapeo), c.ancho, en_tabla);
        // Both records must meet the same expectations, so a change to one way of reading a row
        // cannot drift from the other.
        for (const importar::Registro& reg : {importar::_registro(c.fila, c.mapeo, c.ancho), en_tabla}) {
            EXPECT_EQ(reg.campo("nombre"), c.nombre) << i;
            EXPECT_EQ(reg.campo("apellidos"), c.apellidos) << i;
            EXPECT_EQ(reg.consentimiento, c.consentimiento) << i;
            EXPECT_EQ(reg.movil_crudo, c.movil) << i;
            // The whole field set is compared as well, which covers fields that have no expected
            // value in the case table.
            EXPECT_EQ(reg.campos, en_tabla.campos) << i;
            EXPECT_EQ(reg.etiquetas, en_tabla.etiquetas) << i;
        }
    }
}

TEST(Registro, EtiquetasCodigoPostalYCamposLibres) {
    const struct {
        Celda celda;
        Textos etiquetas;
    } etiquetas[] = {{t("vip;vip"), {"vip", "vip"}}, {t(";,|"), {}}, {t(" a |b,, c ;"), {"a", "b", "c"}}, {n(7), {"7"}}};
    // Mapping a second column to the tags shows that they accumulate, unlike the names: "x" is
    // added after those of the first cell. Duplicates stay, so "vip;vip" gives two.
    for (const auto& e : etiquetas) {
        const auto reg = importar::_registro({e.celda, t("x")}, {"etiquetas", "etiquetas"});
        Textos esperadas = e.etiquetas;
        esperadas.push_back("x");
        EXPECT_EQ(reg.etiquetas, esperadas) << importar::_texto(e.celda);
    }
    // Four digits gain a leading zero, whether they come as text, integer or double. "800A" also
    // has four characters but is not all digits, so it stays as it is.
    const std::vector<std::pair<Celda, std::optional<std::string>>> cps = {
        {t("8001"), "08001"}, {n(8001), "08001"}, {r(8001.0), "08001"}, {t("28001"), "28001"}, {t("800A"), "800A"}, {t(""), std::nullopt}};
    for (const auto& [celda, esperado] : cps) {
        EXPECT_EQ(importar::_registro({celda}, {"cp"}).campo("cp"), esperado) << importar::_texto(celda);
    }
    // "libre:color" and "libre: color" are the same name once trimmed. "azul" replaces "rojo" but
    // keeps its first place in the list, and the empty size does not stop the later "M" from being
    // stored.
    const auto reg = importar::_registro({t("rojo"), t(""), t("M"), t("azul"), Fecha{2024, 1, 2}},
                                         {"libre:color", "libre:talla", "libre:talla", "libre: color", "libre:dia"});
    EXPECT_EQ(reg.extra,
              (std::vector<std::pair<std::string, std::string>>{{"color", "azul"}, {"talla", "M"}, {"dia", "2024-01-02"}}));
}

// Unlike _texto, this form keeps the kind of the cell: 5.0 stays "5.0" rather than "5", and a big
// integer is written as a bare number, while dates and texts are quoted.
TEST(Registro, CeldaComoJson) {
    EXPECT_EQ(valores::escribir(importar::celda_json(Celda(Fecha{2024, 1, 31}))), "\"2024-01-31\"");
    EXPECT_EQ(valores::escribir(importar::celda_json(lector::EnteroGrande{"123456789012345678901"})), "123456789012345678901");
    EXPECT_EQ(valores::escribir(importar::celda_json(n(5))), "5");
    EXPECT_EQ(valores::escribir(importar::celda_json(r(5.0))), "5.0");
    EXPECT_EQ(valores::escribir(importar::celda_json(t("x"))), "\"x\"");
}
