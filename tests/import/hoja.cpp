// Worksheet rows and cells: values by type and style, row structure, the
// workbook settings the rows depend on, and the bounds of the sheet reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "apoyo/libro.hpp"
#include "import/hoja.hpp"
#include "import/lector.hpp"
#include "import/libro.hpp"

using apoyo::filas_de;
using apoyo::guardar_libro;
using apoyo::libro_simple;

namespace {

// Styles: 0 General, 1 date (14), 2 "h:mm", 3 "[Red]0.00", 4 time (20).
const std::string ESTILOS = apoyo::estilos_xml({{164, "h:mm"}, {165, "[Red]0.00"}}, {0, 14, 164, 165, 20});
// Index 0 is "uno" and index 1 is "dos", so an index of 2 in the cases below points one past the
// list.
const std::string TEXTOS = apoyo::compartidos_xml({"uno", "dos"});

// Wraps the cells in a single row of a one-sheet book saved to disk and reads it back through the
// real reader. Each row comes back as one string with cells joined by '|': "-" is a gap, and a
// prefix gives the kind of value, i for integers, g for integers beyond 64 bits, r for reals, s
// for texts and f for dates. A cell with no value after the last one held leaves no trace.
std::vector<std::string> una_fila(const std::string& celdas) {
    return filas_de(guardar_libro(libro_simple("<row r=\"1\">" + celdas + "</row>", ESTILOS, TEXTOS)));
}

}  // namespace

TEST(Celdas, ValoresPorTipoYEstilo) {
    const std::vector<std::pair<std::string, std::string>> casos = {
        // Shared strings, gaps, an index one past the list.
        {R"(<c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c>)", "s:uno|-|s:dos"},
        {R"(<c r="B1" t="s"><v>2</v></c>)", "-|s:"},
        {R"(<c r="A1" t="s"><v>-1</v></c>)", "s:"},
        {R"(<c r="A1" t="s"/>)", ""},
        // Cells without reference follow the cell before them, with a value
        // or without: written as a row of <c/> elements, the values stay
        // in their columns.
        {R"(<c r="A1"><v>1</v></c><c><v>2</v></c><c><v>3</v></c>)", "i:1|i:2|i:3"},
        {R"(<c r="A1"><v>1</v></c><c r="B1"/><c><v>3</v></c>)", "i:1|-|i:3"},
        {R"(<c/><c/><c t="inlineStr"><is><t>x</t></is></c><c t="s"/><c><v>5</v></c>)", "-|-|s:x|-|i:5"},
        {R"(<c r="C1"><v>1</v></c><c r="A1"><v>2</v></c><c><v>3</v></c>)", "i:2|i:3|i:1"},
        {R"(<c r="B1"><v>1</v></c><c r="B1"><v>2</v></c>)", "-|i:2"},
        // Columns out of order, written again: the later value in its place.
        {R"(<c r="C1"><v>1</v></c><c r="A1"><v>2</v></c><c r="D1"><v>3</v></c><c r="C1"><v>4</v></c>)"
         R"(<c r="B1"><v>5</v></c><c r="D1"><v>6</v></c><c r="A1"><v>7</v></c>)",
         "i:7|i:5|i:4|i:6"},
        // Lower-case reference: column -1, never shown.
        {R"(<c r="a1"><v>1</v></c>)", ""},
        {R"(<c r="a1"><v>1</v></c><c><v>2</v></c>)", "i:2"},
        // Booleans, errors, formula texts.
        {R"(<c t="b"><v>1</v></c><c t="b"><v>0</v></c><c t="b"><v>true</v></c><c t="b"/>)",
         "s:VERDADERO|s:FALSO|s:FALSO|s:FALSO"},
        {R"(<c r="A1" t="e"><v>#N/A</v></c><c r="B1" t="str"/>)", "s:#N/A|s:"},
        {R"(<c r="A1"><f>1+1</f></c><c r="B1" t="str"><f>A1</f></c>)", "-|s:"},
        {R"(<c r="A1"><f>1+1</f><v>2</v></c>)", "i:2"},
        // Inline strings: runs joined, phonetic runs skipped, nothing trimmed.
        {R"(<c t="inlineStr"><is><r><t>Ho</t></r><r><rPr/><t>la</t><t>x</t></r><rPh><t>ホ</t></rPh></is></c>)",
         "s:Hola"},
        {R"(<c t="inlineStr"><is><t> Begoña </t></is><v>9</v></c>)", "s: Begoña "},
        {R"(<c t="inlineStr"/>)", "s:"},
        // Numbers.
        {R"(<c><v>12.0</v></c><c><v>45000.0</v></c><c><v>1E+5</v></c><c><v>2.5</v></c>)",
         "i:12|i:45000|i:100000|r:2.5"},
        {R"(<c><v>1E+15</v></c><c><v>1E+20</v></c><c><v>999999999999999</v></c><c><v>-0</v></c>)",
         "r:1000000000000000.0|r:1e+20|i:999999999999999|i:0"},
        {R"(<c><v> 7 </v></c><c><v>+8</v></c><c><v>-000123</v></c><c><v>.5</v></c>)", "i:7|i:8|i:-123|r:0.5"},
        {R"(<c><v>9223372036854775807</v></c><c><v>9223372036854775808</v></c><c><v>-9223372036854775808</v></c>)",
         "i:9223372036854775807|g:9223372036854775808|i:-9223372036854775808"},
        {R"(<c><v>-000123456789012345678901234567890</v></c>)", "g:-123456789012345678901234567890"},
        {R"(<c><v>NaN</v></c><c><v>1E+999</v></c><c><v>-inf</v></c><c><v>1E-999</v></c>)", "r:nan|r:inf|r:-inf|i:0"},
        {R"(<c><v>pendiente</v></c><c><v>1,5</v></c><c t="d"><v>2024-01-31</v></c>)",
         "s:pendiente|s:1,5|s:2024-01-31"},
        {R"(<c><v>+-1</v></c><c><v>nan(1)</v></c><c><v>0x10</v></c><c><v>1e</v></c><c><v>١٢</v></c>)",
         "s:+-1|s:nan(1)|s:0x10|s:1e|i:12"},
        // Dates and times by style.
        {R"(<c s="1"><v>45000</v></c><c s="1"><v>45000.75</v></c><c s="1"><v>-1</v></c><c s="4"><v>0.5</v></c>)",
         "f:2023-03-15|f:2023-03-15|f:1899-12-29|f:1899-12-30"},
        {R"(<c s="1"><v>1</v></c><c s="1"><v>60</v></c><c s="1"><v>61</v></c>)", "f:1899-12-31|f:1900-02-28|f:1900-03-01"},
        {R"(<c s="2"><v>45000</v></c><c s="3"><v>45000</v></c><c s="0"><v>45000</v></c><c s="9"><v>45000</v></c>)",
         "f:2023-03-15|i:45000|i:45000|i:45000"},
        {R"(<c s="1"><v>3000000</v></c><c s="1"><v>pendiente</v></c><c s="1"><v>1E+999</v></c>)",
         "i:3000000|s:pendiente|r:inf"},
        {R"(<c s="1"><v>99999999999999999999999</v></c><c s="1" t="d"><v>45000</v></c>)",
         "g:99999999999999999999999|f:2023-03-15"},
        {R"(<c s=" +1 "><v>45000</v></c><c s="99999999999999999999"><v>45000</v></c>)", "f:2023-03-15|i:45000"},
        // An empty style is no style.
        {R"(<c s=""><v>45000</v></c><c s="1"><v>45000</v></c>)", "i:45000|f:2023-03-15"},
    };
    for (const auto& [celdas, esperada] : casos) {
        const std::vector<std::string> filas = una_fila(celdas);
        ASSERT_EQ(filas.size(), 1u) << celdas;
        EXPECT_EQ(filas[0], esperada) << celdas;
    }
}

// A code is a date format when a d, m, h or y, in either case, is left after dropping closed
// quoted texts, closed brackets and escaped characters. "[h]:mm:ss" passes through its mm while
// "[h]" alone does not, and "ss.0" fails because seconds do not count. An unclosed bracket hides
// nothing, so "[Red\"d" is still a date.
TEST(Celdas, FormatosDeFecha) {
    const std::vector<std::pair<std::string, bool>> casos = {
        {"dd/mm/yyyy", true},   {"h:mm", true},        {"mm:ss", true},       {"[h]:mm:ss", true},
        {"[h]", false},         {"ss.0", false},       {"0.00", false},       {"#,##0", false},
        {"General", false},     {"[Red]0.00", false},  {"\"dia\" 0", false},  {"\\d0", false},
        {"0 \"x", false},       {"[Red\"d", true},     {"\"a\"d\"", true},    {"[$-F800]dddd", true},
        {"YYYY", true},         {"\\\nd", true},       {"", false},           {"[[[[[[0", false},
    };
    for (const auto& [codigo, fecha] : casos) EXPECT_EQ(lector::_es_formato_fecha(codigo), fecha) << codigo;
}

TEST(Celdas, ErroresDeValor) {
    // Texts that must be integers and are not, and a date that is not a number.
    const std::vector<std::string> casos = {
        R"(<c t="s"><v>uno</v></c>)",
        R"(<c s="x"><v>1</v></c>)",
        R"(<c s=" "><v>1</v></c>)",
        R"(<c s="1"><v>NaN</v></c>)",
    };
    for (const std::string& c : casos) EXPECT_THROW(una_fila(c), ErrorValor) << c;
    // The style of a text cell is never read.
    EXPECT_EQ(una_fila(R"(<c t="s" s="x"><v>0</v></c>)")[0], "s:uno");
}

TEST(Filas, EstructuraDeLaHoja) {
    const std::string filas =
        R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>)"
        R"(<row r="5"><c r="B5"><v>5</v></c></row><row r="6"/>)"
        R"(<c r="A7"><v>7</v></c><row r="8"><c r="B8"><v>8</v></c></row>)"  // A7 outside any row
        R"(<row r="9"><c r="A9"><v>9</v></c><row><c r="C1"><v>10</v></c></row></row><c r="A1"><v>11</v></c>)";
    EXPECT_EQ(filas_de(guardar_libro(libro_simple(filas))),
              (std::vector<std::string>{"i:1", "i:2", "-|i:5", "", "-|i:8", "i:9|-|i:10", ""}));
}

// Without a style table no style is a date, so 45000 stays an integer. Without a shared list index
// 0 is already past the end and gives an empty text, the same as index 2 with the full list.
TEST(Filas, SinEstilosNiTextosCompartidos) {
    // Parts named but missing, and parts not named at all.
    auto p = libro_simple(R"(<row><c s="1"><v>45000</v></c><c t="s"><v>0</v></c></row>)", ESTILOS, TEXTOS);
    // The relationships written by the helper still name both parts, so the reader looks for them
    // and has to accept that they are absent.
    p.erase("xl/styles.xml");
    p.erase("xl/sharedStrings.xml");
    EXPECT_EQ(filas_de(guardar_libro(p)), std::vector<std::string>{"i:45000|s:"});
    EXPECT_EQ(filas_de(guardar_libro(libro_simple(R"(<row><c s="1"><v>45000</v></c></row>)"))),
              std::vector<std::string>{"i:45000"});
}

// Each si takes one index, even an empty one or one nested in an unknown element, since a skipped
// entry would shift the texts of the cells after it. Direct texts and runs are joined, so the
// first entry is "ab" without its phonetic "x", and the spaces around "c" are kept.
TEST(Filas, TextosCompartidosRicos) {
    const std::string sst = "<sst xmlns=\"" + apoyo::NS_HOJA +
                            "\"><si><t>a</t><r><t>b</t></r><rPh><t>x</t></rPh><phoneticPr/></si>"
                            "<si><r><rPr><b/></rPr><t xml:space=\"preserve\"> c </t></r></si><si/>"
                            "<si><t>&amp;&#241;<![CDATA[<d>]]></t></si><foo><si><t>e</t></si></foo></sst>";
    // One cell per entry, indexes 0 to 4, so that a shift in the numbering shows in the expected
    // row.
    std::string celdas;
    for (int i = 0; i < 5; ++i) celdas += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
    EXPECT_EQ(filas_de(guardar_libro(libro_simple("<row>" + celdas + "</row>", std::nullopt, sst))),
              std::vector<std::string>{"s:ab|s: c |s:|s:&ñ<d>|s:e"});
}

TEST(Filas, EscapesDeLosTextos) {
    // The format's escapes of a character, _x and four hexadecimal digits
    // and _, in shared and inline strings; an escaped underscore keeps what
    // follows as written. Formula texts, broken escapes, one split across
    // runs and a lone surrogate stay as they are.
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"a_x000D_b", "a\rb"},
        {"_x005F_x0041_", "_x0041_"},
        {"_x00e9_ y _x00C9_", "é y É"},
        {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
        {"_xD83D_ _xDE00_", "_xD83D_ _xDE00_"},
        {"_x12_ _x00G1_ x0041_ _x0041", "_x12_ _x00G1_ x0041_ _x0041"},
        {"_x0041__x0042_", "AB"},
    };
    for (const auto& [escrito, leido] : casos) {
        const std::string sst = apoyo::compartidos_xml({escrito});
        const std::string fila = "<row><c t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>" + escrito +
                                 "</t></is></c><c t=\"str\"><v>" + escrito + "</v></c></row>";
        EXPECT_EQ(filas_de(guardar_libro(libro_simple(fila, std::nullopt, sst))),
                  std::vector<std::string>{"s:" + leido + "|s:" + leido + "|s:" + escrito})
            << escrito;
    }
    EXPECT_EQ(una_fila(R"(<c t="inlineStr"><is><r><t>_x00</t></r><r><t>41_</t></r></is></c>)")[0], "s:_x0041_");
}

TEST(Estilos, UnaMarcaDeFechaPorEstilo) {
    // The date flags of a styles part read as the workbook's: from the first
    // numFmts and the first cellXfs directly under the root, wherever they
    // stand, every numFmt and xf at any depth in them.
    const auto estilos = [](const std::string& dentro) {
        const std::string ruta =
            guardar_libro(libro_simple("", "<styleSheet xmlns=\"" + apoyo::NS_HOJA + "\">" + dentro + "</styleSheet>"));
        try {
            lector::Paquete z = lector::_abrir_zip(ruta);
            const lector::Libro libro = lector::_abrir_libro(z);
            std::string r;
            for (const bool f : lector::_estilos(z, libro.relaciones)) r += f ? '1' : '0';
            return r;
        } catch (const lector::ErrorLectura& e) {
            return std::string("lectura: ") + e.what();
        } catch (const ErrorValor& e) {
            return std::string("valor: ") + e.what();
        } catch (const ErrorOrvela&) {
            return std::string("xml");
        }
    };
    const std::string formatos = R"(<numFmts><numFmt numFmtId="164" formatCode="dd/mm/yyyy"/>)"
                                 R"(<numFmt numFmtId="165" formatCode="0.00"/></numFmts>)";
    const std::string xfs = R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/>)"
                            R"(<xf numFmtId="165"/><xf/><xf numFmtId="47"/></cellXfs>)";
    const std::vector<std::pair<std::string, std::string>> casos = {
        {formatos + xfs, "011001"},
        {xfs + formatos, "011001"},  // formats written after the styles still count
        {R"(<numFmts><numFmt numFmtId="164" formatCode="d"/><numFmt numFmtId="164" formatCode="0"/></numFmts>)"
         R"(<cellXfs><xf numFmtId="164"/></cellXfs>)",
         "0"},
        {R"(<numFmts><numFmt numFmtId="14" formatCode="0"/></numFmts><cellXfs><xf numFmtId="14"/></cellXfs>)", "1"},
        {R"(<numFmts><x><numFmt numFmtId="164" formatCode="d"/></x></numFmts>)"
         R"(<numFmts><numFmt numFmtId="165" formatCode="d"/></numFmts>)"
         R"(<cellXfs><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs>)",
         "10"},
        {R"(<cellStyleXfs><xf numFmtId="14"/></cellStyleXfs><cellXfs><xf numFmtId="14"><xf numFmtId="0"/></xf>)"
         R"(</cellXfs><cellXfs><xf numFmtId="14"/></cellXfs>)",
         "10"},
        {R"(<x><cellXfs><xf numFmtId="14"/></cellXfs></x>)", ""},
        {R"(<numFmts><numFmt numFmtId=" +164 " formatCode="d"/>)"
         R"(<numFmt numFmtId="99999999999999999999" formatCode="y"/></numFmts>)"
         R"(<cellXfs><xf numFmtId="164"/><xf numFmtId="0099999999999999999999"/></cellXfs>)",
         "11"},
        {R"(<cellXfs><xf xmlns="urn:x" numFmtId="14"/><xf xmlns:p="urn:p" p:numFmtId="14"/></cellXfs>)", "0"},
        {"", ""},
        // Faults: a format without id, ids that are not integers; malformed
        // XML is told before them.
        {R"(<numFmts><numFmt formatCode="d"/></numFmts>)", "lectura: " + apoyo::DANADO},
        {R"(<cellXfs><xf numFmtId="x"/></cellXfs>)", "valor: No es un número entero: «x»."},
        {R"(<cellXfs><xf numFmtId="y"/></cellXfs><numFmts><numFmt numFmtId="x" formatCode="d"/></numFmts>)",
         "valor: No es un número entero: «x»."},
        {R"(<cellXfs><xf numFmtId="x"/></cellXfs><a>)", "xml"},
    };
    for (const auto& [dentro, esperado] : casos) EXPECT_EQ(estilos(dentro), esperado) << dentro;
    // Any root holds them.
    lector::Paquete z = lector::_abrir_zip(
        guardar_libro(libro_simple("", "<a xmlns=\"" + apoyo::NS_HOJA + "\"><cellXfs><xf numFmtId=\"14\"/></cellXfs></a>")));
    EXPECT_EQ(lector::_estilos(z, lector::_abrir_libro(z).relaciones), std::vector<bool>{true});
}

TEST(Estilos, TrescientosMilEstilosSeLeen) {
    // Far below the bound on a part, as the styles of a large workbook are:
    // one flag each, the last one a date.
    std::string e = "<styleSheet xmlns=\"" + apoyo::NS_HOJA + "\"><cellXfs>";
    for (int i = 1; i < 300'000; ++i) e += R"(<xf numFmtId="0"><a/><b/><c/><d/></xf>)";
    e += R"(<xf numFmtId="14"/></cellXfs></styleSheet>)";
    EXPECT_EQ(filas_de(guardar_libro(libro_simple(R"(<row><c s="299999"><v>45000</v></c><c s="0"><v>1</v></c></row>)", e))),
              std::vector<std::string>{"f:2023-03-15|i:1"});
}

// A hand-built package that combines relationship targets of several forms, sheets listed in a
// different order from their ids, and the 1904 date system.
TEST(Filas, PrefijosFecha1904YHojaPorNombre) {
    // The main namespace bound to x: in every part.
    std::map<std::string, std::string> p;
    p["_rels/.rels"] = apoyo::relaciones({{"rId1", "officeDocument", "/xl/libro.xml"}});
    // The first sheet listed, Resumen, uses rId2, so a reader that took the first relationship
    // instead of the first sheet would open Datos.
    p["xl/libro.xml"] = "<x:workbook xmlns:x=\"" + apoyo::NS_HOJA + "\" xmlns:r=\"" + apoyo::NS_REL +
                        "\"><x:workbookPr date1904=\"true\"/><x:sheets>"
                        "<x:sheet name=\"Resumen\" r:id=\"rId2\"/><x:sheet name=\"Datos\" r:id=\"rId1\"/>"
                        "</x:sheets></x:workbook>";
    // Relative targets start from the folder of the workbook, xl/: "hojas/h1.xml" is
    // xl/hojas/h1.xml, "../otra/h2.xml" is otra/h2.xml and "./t.xml" is xl/t.xml. A leading slash
    // starts from the root of the package.
    p["xl/_rels/libro.xml.rels"] = apoyo::relaciones({{"rId1", "worksheet", "hojas/h1.xml"},
                                                      {"rId2", "worksheet", "../otra/h2.xml"},
                                                      {"rId3", "styles", "/xl/estilos.xml"},
                                                      {"rId4", "sharedStrings", "./t.xml"}});
    p["xl/estilos.xml"] = "<x:styleSheet xmlns:x=\"" + apoyo::NS_HOJA +
                          "\"><x:cellXfs><x:xf numFmtId=\"0\"/><x:xf numFmtId=\"14\"/></x:cellXfs></x:styleSheet>";
    p["xl/t.xml"] = "<x:sst xmlns:x=\"" + apoyo::NS_HOJA + "\"><x:si><x:t>Móvil</x:t></x:si></x:sst>";
    p["xl/hojas/h1.xml"] = "<x:worksheet xmlns:x=\"" + apoyo::NS_HOJA +
                           "\"><x:sheetData><x:row><x:c r=\"A1\" s=\"1\"><x:v>45000</x:v></x:c>"
                           "<x:c x:r=\"C1\" t=\"s\"><x:v>0</x:v></x:c></x:row></x:sheetData></x:worksheet>";
    p["otra/h2.xml"] = apoyo::hoja_xml("<row><c t=\"inlineStr\"><is><t>resumen</t></is></c></row>");
    const std::string ruta = guardar_libro(p);
    // With no sheet name the first sheet in workbook order is read.
    EXPECT_EQ(filas_de(ruta), std::vector<std::string>{"s:resumen"});
    // An attribute in the namespace is not the bare `r`: that cell follows A.
    EXPECT_EQ(filas_de(ruta, "Datos"), std::vector<std::string>{"f:2027-03-16|s:Móvil"});
    // Names are compared exactly, case included. An empty name is a name that matches nothing, not
    // a request for the first sheet.
    EXPECT_EQ(apoyo::lectura_de([&] { filas_de(ruta, "datos"); }), "El libro no tiene ninguna hoja llamada datos.");
    EXPECT_EQ(apoyo::lectura_de([&] { filas_de(ruta, ""); }), "El libro no tiene ninguna hoja llamada .");
}

// The 1904 system moves every date 1462 days forward, from 2023-03-15 to 2027-03-16 for serial
// 45000. Only the exact spellings "1" and "true" turn it on here; "True", "0" or no attribute
// leave the usual system.
TEST(Filas, SistemaDeFechas) {
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"date1904=\"1\"", "f:2027-03-16"}, {"date1904=\"true\"", "f:2027-03-16"},
        {"date1904=\"True\"", "f:2023-03-15"}, {"date1904=\"0\"", "f:2023-03-15"}, {"", "f:2023-03-15"},
    };
    for (const auto& [atributo, esperada] : casos) {
        auto p = libro_simple(R"(<row><c s="1"><v>45000</v></c></row>)", ESTILOS);
        // The whole workbook part is replaced to place the attribute, and rId1 must stay because
        // the relationships of the helper's package point to the sheet with it.
        p["xl/workbook.xml"] = "<workbook xmlns=\"" + apoyo::NS_HOJA + "\" xmlns:r=\"" + apoyo::NS_REL +
                               "\"><workbookPr " + atributo +
                               "/><sheets><sheet name=\"Hoja1\" r:id=\"rId1\"/></sheets></workbook>";
        EXPECT_EQ(filas_de(guardar_libro(p)), std::vector<std::string>{esperada}) << atributo;
    }
}

// The workbook still lists the sheet and only its part is gone, which gives a different message
// from asking for a name that is not there.
TEST(Filas, HojaQueFaltaEnElPaquete) {
    auto p = libro_simple("");
    p.erase("xl/worksheets/sheet1.xml");
    EXPECT_EQ(apoyo::lectura_de([&] { filas_de(guardar_libro(p)); }), "No se encuentra la hoja dentro del fichero.");
}

// The leading capitals are read as a base 26 number without a zero, minus one. AB is 1*26 + 2 - 1
// = 27, and XFD is 24*676 + 6*26 + 4 - 1 = 16383, the last column allowed. A reference that does
// not start with a capital gives -1.
TEST(Columnas, ReferenciasYLimite) {
    const std::vector<std::pair<std::string, int>> casos = {
        {"A1", 0}, {"Z9", 25}, {"AA3", 26}, {"AB12", 27}, {"XFD1048576", 16383}, {"1A", -1}, {"$A$1", -1}, {"", -1},
    };
    for (const auto& [ref, col] : casos) EXPECT_EQ(lector::_columna(ref), col) << ref;
    // XFE is index 16384, the first one refused. The long runs of letters would overflow an
    // integer if they were added up to the end, so the limit has to act while the letters are
    // being read.
    for (const std::string ref : {"XFE1", "AAAAAAAAAAAAAAAAAAAA1", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"}) {
        EXPECT_EQ(apoyo::lectura_de([&] { lector::_columna(ref); }), apoyo::DANADO) << ref;
    }
    // The widest row, and cells without reference running past it.
    const std::vector<std::string> ancha = filas_de(guardar_libro(libro_simple(R"(<row><c r="XFD1"><v>1</v></c></row>)")));
    ASSERT_EQ(ancha.size(), 1u);
    // 16384 cells joined by '|' have 16383 separators, which shows that the gaps before XFD are
    // filled in.
    EXPECT_EQ(std::count(ancha[0].begin(), ancha[0].end(), '|'), 16383);
    // The second cell has no reference and would follow XFD at index 16384, so the limit must hold
    // for counted positions as well as for written ones.
    EXPECT_EQ(apoyo::lectura_de([] {
                  filas_de(guardar_libro(libro_simple(R"(<row><c r="XFD1"><v>1</v></c><c><v>2</v></c></row>)")));
              }),
              apoyo::DANADO);
}

TEST(Filas, LaFilaSeReutilizaYLosTextosVivenMientrasSeRecibe) {
    // Rows after a wide one are as wide as their own cells, and inline texts
    // of one row stay valid while the receiver runs.
    std::string largo(70000, 'x');
    const std::string filas = "<row><c r=\"D1\"><v>1</v></c></row><row><c t=\"inlineStr\"><is><t>" + largo +
                              "</t></is></c><c t=\"str\"><v>b</v></c><c><v>99999999999999999999</v></c></row>";
    lector::Paquete z = lector::_abrir_zip(guardar_libro(libro_simple(filas)));
    std::vector<std::size_t> anchos;
    lector::_filas_xlsx(z, std::nullopt, [&](const lector::Fila& f) {
        anchos.push_back(f.size());
        if (f.size() == 3) {
            EXPECT_EQ(std::get<std::string_view>(f[0]), largo);
            EXPECT_EQ(std::get<std::string_view>(f[1]), "b");
            EXPECT_EQ(std::get<lector::EnteroGrandeVista>(f[2]).digitos, "99999999999999999999");
        }
    });
    EXPECT_EQ(anchos, (std::vector<std::size_t>{4, 3}));
}

TEST(Filas, CeldasEnCualquierOrdenYColumnaDanLasMismasPosiciones) {
    // A row holds only its cells; positions, widths and totals come out as
    // if every row were laid out column by column.
    const std::string filas =
        R"(<row><c t="inlineStr"><is><t>Nombre</t></is></c></row>)"
        R"(<row><c r="C2"><v>3</v></c><c r="A2"><v>1</v></c><c r="C2"><v>4</v></c></row>)"  // out of order, C replaced
        R"(<row><c r="XFD3"><v>9</v></c></row>)"                                           // the last column
        R"(<row><c r="a4"><v>5</v></c></row>)"                                             // no column: empty
        R"(<row><c r="B5"><v>2</v></c><c><v>7</v></c></row>)"                              // without r: after B
        R"(<row><c r="D6"><v>1</v></c><c r="B6"><v>2</v></c><c><v>3</v></c></row>)";       // after the one before
    const std::string ruta = guardar_libro(libro_simple(filas));
    std::string fila_xfd;
    for (int i = 0; i < 16383; ++i) fila_xfd += "-|";
    fila_xfd += "i:9";
    EXPECT_EQ(filas_de(ruta), (std::vector<std::string>{"s:Nombre", "i:1|-|i:4", fila_xfd, "", "-|i:2|i:7",
                                                        "-|i:2|i:3|i:1"}));

    const lector::Celda vacia = std::string();
    for (const std::optional<std::int64_t> max : {std::optional<std::int64_t>(), std::optional<std::int64_t>(2)}) {
        const lector::Tabla t = lector::leer(ruta, std::nullopt, max);
        EXPECT_EQ(t.total, 4);
        EXPECT_EQ(t.cabeceras.size(), 16384u);
        EXPECT_EQ(t.cabeceras.back(), "Columna 16384");
        ASSERT_EQ(t.filas.size(), max ? 2u : 4u);
        EXPECT_EQ(t.filas[0], (std::vector<lector::Celda>{std::int64_t{1}, vacia, std::int64_t{4}}));
        ASSERT_EQ(t.filas[1].size(), 16384u);
        EXPECT_EQ(t.filas[1].back(), lector::Celda(std::int64_t{9}));
        EXPECT_EQ(std::count(t.filas[1].begin(), t.filas[1].end(), vacia), 16383);
        if (!max) {
            EXPECT_EQ(t.filas[3], (std::vector<lector::Celda>{vacia, std::int64_t{2}, std::int64_t{3}, std::int64_t{1}}));
        }
    }
    // A preview that keeps only the first row is as wide as that row.
    const lector::Tabla una = lector::leer(ruta, std::nullopt, 1);
    EXPECT_EQ(una.total, 4);
    EXPECT_EQ(una.cabeceras, (std::vector<std::string>{"Nombre", "Columna 2", "Columna 3"}));
}

TEST(Filas, UnaFilaGuardaUnValorPorColumnaYNadaFueraDeUnaFila) {
    // A column written again and again in one row is held once, the later
    // value replacing the earlier; cells outside any row are never held, so
    // the row after them does not get them.
    std::string filas = "<row>";
    for (int i = 0; i < 200'000; ++i) filas += R"(<c r="A1" t="b"/>)";
    filas += R"(<c r="B1"><v>2</v></c><c r="A1" t="str"><v>último</v></c></row>)";
    for (int i = 0; i < 100'000; ++i) filas += R"(<c r="C1"><v>9</v></c>)";
    filas += R"(<row><c r="B2"><v>5</v></c></row>)";
    for (int i = 0; i < 100'000; ++i) filas += R"(<c r="D1"><v>9</v></c>)";
    lector::Paquete z = lector::_abrir_zip(guardar_libro(libro_simple(filas)));
    std::vector<std::string> vistas;
    std::size_t sitio = 0;
    lector::_filas_xlsx(z, std::nullopt, [&](const lector::Fila& f) {
        vistas.push_back(apoyo::fila_texto(f));
        sitio = std::max(sitio, f.celdas().capacity());
    });
    EXPECT_EQ(vistas, (std::vector<std::string>{"s:último|i:2", "-|i:5"}));
    EXPECT_LE(sitio, 16u);

    // Long texts written again and again in two columns, beside texts kept
    // once: the texts let go are dropped as the row goes on, the held ones
    // stay whole.
    const std::string largo(1000, 'x');
    std::string textos = R"(<row><c r="A1" t="inlineStr"><is><t>primero</t></is></c>)"
                         R"(<c r="E1"><v>123456789012345678901234567890</v></c>)";
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        textos += "<c r=\"B1\" t=\"inlineStr\"><is><t>" + largo + n + "</t></is></c><c r=\"C1\" t=\"str\"><v>" + n +
                  largo + "</v></c><c r=\"D1\"><v>" + n + "</v></c><c r=\"D1\" t=\"e\"><v>#" + n + "</v></c>";
    }
    textos += "<c r=\"F1\" t=\"inlineStr\"><is><t>último</t></is></c></row>";
    EXPECT_EQ(filas_de(guardar_libro(libro_simple(textos))),
              std::vector<std::string>{"s:primero|s:" + largo + "2999|s:2999" + largo +
                                       "|s:#2999|g:123456789012345678901234567890|s:último"});
}

TEST(Celdas, ElEstiloEsDeCadaCelda) {
    // A cell without a style after a date-styled one is a plain number, in
    // the same row and in the next.
    const std::string fila = R"(<c s="1"><v>45000</v></c><c><v>12.5</v></c><c s=" 1 "><v>45000</v></c><c><v>7</v></c>)";
    EXPECT_EQ(filas_de(guardar_libro(libro_simple("<row>" + fila + "</row><row><c><v>45000</v></c></row>", ESTILOS))),
              (std::vector<std::string>{"f:2023-03-15|r:12.5|f:2023-03-15|i:7", "i:45000"}));
}
