// The import routes through the request layer's dispatch: the path and
// sheet members, the preview, and whole imports read back with the
// customer listing.
#include <gtest/gtest.h>

#include <filesystem>

#include "apoyo/apoyo.hpp"
#include "apoyo/libro.hpp"
#include "common/ficheros.hpp"
#include "import/lector.hpp"
#include "web/rutas_importar.hpp"
#include "web/api.hpp"
#include "web/peticiones.hpp"
#include "web/sistema.hpp"

namespace {

// One reply of the request layer: the status code and the body already parsed, so tests compare
// values and not text.
struct Dada {
    int codigo;
    Json cuerpo;
};

// Sends a request through the same dispatch the server uses, without a socket. The body goes in as
// a callable that writes it on demand, and the reply's text is parsed back. A reply that isn't
// JSON would therefore fail here, before any check in the test.
Dada post(const std::string& ruta, const Json& cuerpo) {
    const server::Respuesta r =
        server::do_POST({"/api/" + ruta, "127.0.0.1:8810", "1"}, [&] { return valores::escribir(cuerpo); });
    return {r.codigo, valores::leer(r.cuerpo)};
}

// Tests compare it with the whole body, so an error reply with any further key would fail.
Json error(const std::string& m) { return Json{{"error", m}}; }

// A text file in a folder of its own.
std::string fichero(const std::string& nombre, const std::string& contenido) {
    const std::string ruta = apoyo::nueva_carpeta("f") + apoyo::SEP + nombre;
    apoyo::escribir(ruta, contenido);
    return ruta;
}

const std::string ELIGE = "Elige el fichero que quieres importar.";

// A cell of text written inline.
std::string texto(const std::string& ref, const std::string& t) {
    // The text goes into the XML unescaped, so names with an ampersand or an angle bracket would
    // break the workbook.
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>";
}

// A workbook whose sheets are named `nombres` (none: a sheet without a
// name); sheet k holds a header row (Nombre, Móvil, Alta) and one customer
// named after the sheet ("Hoja k" when it has no name), with the mobile
// 60000000k as a number and a date cell.
std::string libro(const std::vector<std::optional<std::string>>& nombres) {
    // The simple workbook supplies the base parts. The sheets, the workbook part and its relations
    // are then written over it. The second style, index 1, is the one the date cells ask for with
    // s="1".
    auto partes = apoyo::libro_simple("", apoyo::estilos_xml({}, {0, 14}));
    std::string hojas;
    // The styles relation keeps an id of its own; the sheets use the prefix rIdH, so no number can
    // collide with it.
    std::vector<std::vector<std::string>> rels = {{"rId2", "styles", "styles.xml"}};
    for (std::size_t k = 0; k < nombres.size(); ++k) {
        const std::string n = std::to_string(k + 1);
        // A nameless sheet has no name attribute at all, which differs from a name that is empty.
        const std::string nombre = nombres[k] ? " name=\"" + *nombres[k] + "\"" : std::string();
        hojas += "<sheet" + nombre + " sheetId=\"" + n + "\" r:id=\"rIdH" + n + "\"/>";
        rels.push_back({"rIdH" + n, "worksheet", "worksheets/sheet" + n + ".xml"});
        // The sheet number is the last digit of the mobile, so a test can tell from the data which
        // sheet was read: sheet 2 gives 600000002. With ten sheets or more the mobile would have
        // ten digits. The date serial 45322 is 2024-01-31.
        partes["xl/worksheets/sheet" + n + ".xml"] = apoyo::hoja_xml(
            "<row r=\"1\">" + texto("A1", "Nombre") + texto("B1", "Móvil") + texto("C1", "Alta") + "</row><row r=\"2\">" +
            texto("A2", nombres[k].value_or("Hoja " + n)) + "<c r=\"B2\"><v>60000000" + n + "</v></c><c r=\"C2\" s=\"1\"><v>45322</v></c></row>");
    }
    // Written after the loop because it needs every sheet entry. The r:id values here must match
    // the ids in the relations part, or the sheets can't be found.
    partes["xl/workbook.xml"] = "<workbook xmlns=\"" + apoyo::NS_HOJA + "\" xmlns:r=\"" + apoyo::NS_REL +
                                "\"><sheets>" + hojas + "</sheets></workbook>";
    partes["xl/_rels/workbook.xml.rels"] = apoyo::relaciones(rels);
    return apoyo::guardar_libro(partes, "clientes.xlsx");
}

}  // namespace

// The tests count customers from zero, so each one relies on the base for a start without any.
class RutasImportar : public BaseLimpia {};

TEST_F(RutasImportar, RutaYHoja) {
    // Outer blanks go first, then the quotes at both ends, and what was inside the quotes stays as
    // it is. The second case loses two quotes in front and one behind but keeps its inner spaces.
    // A quote in the middle stays, and a number is turned into text.
    const std::vector<std::pair<Json, std::string>> buenas = {
        {"  \"/tmp/x.csv\"  ", "/tmp/x.csv"},
        {"\"\" C:\\a b\\c.csv \"", " C:\\a b\\c.csv "},
        {"a\"b", "a\"b"},
        {612, "612"},
        {"\t/tmp/y.csv\n", "/tmp/y.csv"},
    };
    for (const auto& [v, esperado] : buenas) EXPECT_EQ(server::_ruta(Json{{"ruta", v}}), esperado) << v.dump();
    // Each of these ends as an empty path: the one with three quotes loses its blanks, then all
    // its quotes. The value false counts as missing and doesn't become a word.
    for (const Json& d : {Json::object(), Json{{"ruta", nullptr}}, Json{{"ruta", ""}}, Json{{"ruta", "  "}},
                          Json{{"ruta", "\"\""}}, Json{{"ruta", " \"\"\" "}}, Json{{"ruta", false}}}) {
        EXPECT_EQ(post("importar/vista_previa", d).cuerpo, error(ELIGE)) << d.dump();
        EXPECT_EQ(post("importar/analizar", d).cuerpo, error(ELIGE)) << d.dump();
        // The option "otro" is not valid either, yet the path error is the one reported: the empty
        // path is checked before the duplicates option.
        const Dada r = post("importar/aplicar", Json{{"ruta", d.value("ruta", Json())}, {"duplicados", "otro"}});
        EXPECT_EQ(r.codigo, 400);
        EXPECT_EQ(r.cuerpo, error(ELIGE)) << d.dump();
    }

    // Empty text and null both mean no choice. Unlike the path, a sheet name keeps its blanks,
    // since they can be part of the name, and the number 2 becomes the name "2".
    const std::vector<std::pair<Json, std::optional<std::string>>> hojas = {
        {Json::object(), std::nullopt}, {Json{{"hoja", ""}}, std::nullopt}, {Json{{"hoja", nullptr}}, std::nullopt},
        {Json{{"hoja", "CSV"}}, "CSV"}, {Json{{"hoja", " Hoja 2 "}}, " Hoja 2 "}, {Json{{"hoja", 2}}, "2"},
    };
    for (const auto& [d, esperado] : hojas) EXPECT_EQ(server::_hoja(d), esperado) << d.dump();
}

TEST_F(RutasImportar, VistaPreviaDeUnTexto) {
    std::string csv = "Nombre;Móvil;Alta;Notas\n";
    // Two cells under four headers, and 25 rows, more than the preview shows. The mobiles run from
    // 600000011 to 600000035.
    for (int i = 1; i <= 25; ++i) csv += "N" + std::to_string(i) + ";6000000" + std::to_string(10 + i) + "\n";
    const std::string ruta = fichero("clientes.csv", csv);
    // A text file has one sheet, reported as CSV, so the sheet asked for makes no difference.
    for (const Json& hoja : {Json(nullptr), Json("CSV"), Json("Hoja9")}) {
        const Dada r = post("importar/vista_previa", {{"ruta", "\"" + ruta + "\""}, {"hoja", hoja}});
        ASSERT_EQ(r.codigo, 200) << r.cuerpo.dump();
        std::vector<std::string> claves;
        // The keys are gathered in the order they arrive, so the comparison fixes their order as
        // well as their names.
        for (const auto& [k, v] : r.cuerpo.items()) claves.push_back(k);
        EXPECT_EQ(claves, (std::vector<std::string>{"hojas", "hoja", "cabeceras", "filas", "total", "mapeo", "campos",
                                                    "fichero"}));
        // Braces around one string make a list of one, not the string itself; the next check
        // expects the plain string.
        EXPECT_EQ(r.cuerpo["hojas"], Json{"CSV"});
        EXPECT_EQ(r.cuerpo["hoja"], "CSV");
        EXPECT_EQ(r.cuerpo["cabeceras"], (Json{"Nombre", "Móvil", "Alta", "Notas"}));
        // The preview stops at 20 rows, while the total still counts all 25.
        ASSERT_EQ(r.cuerpo["filas"].size(), 20u);
        // Short rows go out as wide as the headers.
        EXPECT_EQ(r.cuerpo["filas"][0], (Json{"N1", "600000011", "", ""}));
        EXPECT_EQ(r.cuerpo["total"], 25);
        // A header that matches no known field is proposed as a free field carrying its own name,
        // as happens with Alta.
        EXPECT_EQ(r.cuerpo["mapeo"], (Json{"nombre", "movil", "libre:Alta", "notas"}));
        EXPECT_EQ(r.cuerpo["campos"].size(), 13u);
        EXPECT_EQ(r.cuerpo["campos"][3], (Json{"movil", "Móvil"}));
        EXPECT_EQ(r.cuerpo["fichero"], "clientes.csv");
    }
#ifdef _WIN32
    // Either slash separates the steps of a path.
    const std::string rara = apoyo::nueva_carpeta("f") + "/datos/lista.csv";
    // The folder must exist before the file can be written into it.
    std::filesystem::create_directory(ficheros::camino(rara).parent_path());
    apoyo::escribir(rara, "Móvil\n600000001\n");
#else
    // A backslash in the path separates as on Windows.
    const std::string rara = fichero("datos\\lista.csv", "Móvil\n600000001\n");
#endif
    EXPECT_EQ(post("importar/vista_previa", {{"ruta", rara}}).cuerpo["fichero"], "lista.csv");
    EXPECT_EQ(post("importar/vista_previa", {{"ruta", ruta + ".no"}}).cuerpo, error("No se encuentra el fichero."));
}

TEST_F(RutasImportar, AnalizarYAplicarUnTexto) {
    // Ana and Luis share one mobile written in two ways, so the second row is a duplicate inside
    // the file itself. Eva's 911 is too short to be valid.
    const std::string ruta = fichero("alta.csv",
                                     "Nombre;Apellidos;Móvil;Etiquetas;Acepta\n"
                                     "Ana;López;612 345 678;vip, Nuevo;si\n"
                                     "Luis;Gil;+34 612345678;;no\n"
                                     "Eva;;911;;\n");
    const Json mapeo = {"nombre", "apellidos", "movil", "etiquetas", "consentimiento"};
    EXPECT_EQ(post("importar/analizar", {{"ruta", ruta}}).cuerpo,
              error("Asigna la columna del móvil: es imprescindible para enviar SMS."));
    const Dada a = post("importar/analizar", {{"ruta", ruta}, {"hoja", "CSV"}, {"mapeo", mapeo}});
    ASSERT_EQ(a.codigo, 200) << a.cuerpo.dump();
    // New and duplicate rows add up to the rows read, 2 + 1 = 3. The invalid count overlaps them:
    // Eva is both new and not valid.
    EXPECT_EQ(a.cuerpo["leidas"], 3);
    EXPECT_EQ(a.cuerpo["nuevos"], 2);
    EXPECT_EQ(a.cuerpo["duplicados"], 1);
    EXPECT_EQ(a.cuerpo["no_validos"], 1);

    // A null option is refused, whereas leaving the key out, as further down, takes the default.
    EXPECT_EQ(post("importar/aplicar", {{"ruta", ruta}, {"mapeo", mapeo}, {"duplicados", nullptr}}).cuerpo,
              error("Opción de duplicados no válida."));
    // The file doesn't exist, yet the option is what gets reported: it is checked before the file
    // is opened.
    EXPECT_EQ(post("importar/aplicar", {{"ruta", ruta + ".no"}, {"mapeo", mapeo}, {"duplicados", "otro"}}).cuerpo,
              error("Opción de duplicados no válida."));
    const Dada r = post("importar/aplicar", {{"ruta", ruta}, {"mapeo", mapeo}});  // "actualizar"
    ASSERT_EQ(r.codigo, 200) << r.cuerpo.dump();
    EXPECT_EQ(r.cuerpo["creadas"], 2);
    EXPECT_EQ(r.cuerpo["actualizadas"], 1);

    const Dada l = post("clientes/listar", Json::object());
    ASSERT_EQ(l.codigo, 200);
    EXPECT_EQ(l.cuerpo["total"], 2);
    // The checks below go by position, so they depend on the listing putting Eva before Luis.
    const Json& eva = l.cuerpo["filas"][0];
    const Json& luis = l.cuerpo["filas"][1];
    EXPECT_EQ(eva["nombre"], "Eva");
    // An invalid mobile is stored as it was written and flagged with 0, not dropped.
    EXPECT_EQ(eva["movil"], "911");
    EXPECT_EQ(eva["movil_valido"], 0);
    // Luis's row updated the customer Ana's row had created. Name, surnames and consent come from
    // the later row, while the original mobile text is still Ana's. His empty tags cell didn't
    // clear her tags, and they come back in another order than in the file.
    EXPECT_EQ(luis["nombre"], "Luis");
    EXPECT_EQ(luis["apellidos"], "Gil");
    EXPECT_EQ(luis["movil"], "34612345678");
    EXPECT_EQ(luis["movil_original"], "612 345 678");
    EXPECT_EQ(luis["consentimiento"], "no");
    EXPECT_EQ(luis["etiquetas"], (Json{"Nuevo", "vip"}));
}

TEST_F(RutasImportar, VistaPreviaDeUnLibro) {
    const std::string ruta = libro({"Datos", "Otra"});
    // The preview falls back to the first sheet when no name matches. The number 2 is looked up as
    // a name, not as a position, so it doesn't reach the second sheet.
    const std::vector<std::pair<Json, std::string>> casos = {
        {Json(nullptr), "Datos"}, {Json(""), "Datos"}, {Json("No está"), "Datos"}, {Json(2), "Datos"},
        {Json("CSV"), "Datos"},   {Json("Otra"), "Otra"},
    };
    for (const auto& [hoja, leida] : casos) {
        const Dada r = post("importar/vista_previa", {{"ruta", ruta}, {"hoja", hoja}});
        ASSERT_EQ(r.codigo, 200) << r.cuerpo.dump();
        EXPECT_EQ(r.cuerpo["hojas"], (Json{"Datos", "Otra"}));
        EXPECT_EQ(r.cuerpo["hoja"], leida) << hoja.dump();
        // The number stays a number; the date goes out as its text.
        const std::string movil = leida == "Datos" ? "600000001" : "600000002";
        // Compared as written text, since this shows the mobile without quotes and the date with
        // them.
        EXPECT_EQ(valores::escribir(r.cuerpo["filas"]), "[[\"" + leida + "\", " + movil + ", \"2024-01-31\"]]");
        EXPECT_EQ(r.cuerpo["fichero"], "clientes.xlsx");
    }
}

TEST_F(RutasImportar, VistaPreviaDeNumerosGrandesYNoFinitos) {
    // The first value has 24 digits, more than a 64-bit integer holds; the second is beyond the
    // range of a double and overflows to infinity.
    const std::string ruta = apoyo::guardar_libro(apoyo::libro_simple(
        "<row r=\"1\">" + texto("A1", "Móvil") + texto("B1", "Otro") + "</row><row r=\"2\"><c r=\"A2\"><v>123456789012345678901234</v>"
        "</c><c r=\"B2\"><v>1e400</v></c></row>"));
    // Calls the dispatch directly instead of through the helper, because the check is on the
    // digits in the raw reply, before any parsing.
    const server::Respuesta r =
        server::do_POST({"/api/importar/vista_previa", "127.0.0.1", "1"}, [&] { return valores::escribir({{"ruta", ruta}}); });
    // JSON has no way to write infinity as a number, so it goes out as text.
    EXPECT_NE(r.cuerpo.find("\"filas\": [[123456789012345678901234, \"inf\"]]"), std::string::npos) << r.cuerpo;

    // An infinite mobile is no number: the row is counted, not the import refused.
    const Json mapeo = {"libre:Grande", "movil"};
    const Dada a = post("importar/analizar", {{"ruta", ruta}, {"mapeo", mapeo}});
    // The row number is the sheet's own, with the header as row 1.
    EXPECT_EQ(a.cuerpo["ejemplos_no_validos"], (Json{{{"fila", 2}, {"movil", ""}}})) << a.cuerpo.dump();
    const Dada b = post("importar/aplicar", {{"ruta", ruta}, {"mapeo", mapeo}});
    EXPECT_EQ(b.cuerpo["erroneas"], 1) << b.cuerpo.dump();
}

// A sheet really named "CSV" is the one read by every import entry; a
// workbook without one refuses that name in the analysis and the import.
TEST_F(RutasImportar, UnaHojaLlamadaCsv) {
    const std::string con = libro({"Datos", "CSV"});
    const Json mapeo = {"nombre", "movil", "ignorar"};
    EXPECT_EQ(post("importar/vista_previa", {{"ruta", con}, {"hoja", "CSV"}}).cuerpo["hoja"], "CSV");
    // The customer is named after its sheet, so this proves the rows came from that sheet and not
    // just its label.
    EXPECT_EQ(post("importar/vista_previa", {{"ruta", con}, {"hoja", "CSV"}}).cuerpo["filas"][0][0], "CSV");
    EXPECT_EQ(post("importar/analizar", {{"ruta", con}, {"hoja", "CSV"}, {"mapeo", mapeo}}).cuerpo["leidas"], 1);
    const Dada r = post("importar/aplicar", {{"ruta", con}, {"hoja", "CSV"}, {"mapeo", mapeo}});
    ASSERT_EQ(r.codigo, 200) << r.cuerpo.dump();
    const Json l = post("clientes/listar", Json::object()).cuerpo;
    ASSERT_EQ(l["total"], 1);
    EXPECT_EQ(l["filas"][0]["nombre"], "CSV");
    // The stored mobile gains the prefix 34 in front of the nine digits from the sheet.
    EXPECT_EQ(l["filas"][0]["movil"], "34600000002");

    const std::string sin = libro({"Datos"});
    const Json falta = error("El libro no tiene ninguna hoja llamada CSV.");
    // The preview is lenient where the other two are strict: it shows the first sheet and says so
    // in its reply.
    EXPECT_EQ(post("importar/vista_previa", {{"ruta", sin}, {"hoja", "CSV"}}).cuerpo["hoja"], "Datos");
    EXPECT_EQ(post("importar/analizar", {{"ruta", sin}, {"hoja", "CSV"}, {"mapeo", mapeo}}).cuerpo, falta);
    EXPECT_EQ(post("importar/aplicar", {{"ruta", sin}, {"hoja", "CSV"}, {"mapeo", mapeo}}).cuerpo, falta);
    EXPECT_EQ(post("importar/analizar", {{"ruta", sin}, {"hoja", 2}, {"mapeo", mapeo}}).cuerpo,
              error("El libro no tiene ninguna hoja llamada 2."));
    // Still the one customer from the first workbook: the refused import added nothing.
    EXPECT_EQ(post("clientes/listar", Json::object()).cuerpo["total"], 1);
}

// A sheet without a name is listed as none; no text names it, the empty
// text included, which counts as no choice: the first sheet.
TEST_F(RutasImportar, UnaHojaSinNombre) {
    const std::string ruta = libro({std::nullopt, "Otra"});
    EXPECT_EQ(lector::hojas(ruta), (std::vector<std::optional<std::string>>{std::nullopt, "Otra"}));
    // The reader itself takes the empty text as a name and refuses it. It is the request layer
    // that turns it into no choice before calling the reader.
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(ruta, ""); }), "El libro no tiene ninguna hoja llamada .");
    // "Hoja 1" is the customer inside the nameless sheet, not a sheet name, so it matches nothing
    // and falls back to the first sheet.
    const std::vector<std::pair<Json, Json>> casos = {
        {Json(nullptr), nullptr}, {Json(""), nullptr}, {Json("Hoja 1"), nullptr}, {Json("Otra"), "Otra"}};
    for (const auto& [hoja, leida] : casos) {
        const Dada r = post("importar/vista_previa", {{"ruta", ruta}, {"hoja", hoja}});
        ASSERT_EQ(r.codigo, 200) << hoja.dump() << " " << r.cuerpo.dump();
        EXPECT_EQ(r.cuerpo["hojas"], (Json{nullptr, "Otra"}));
        EXPECT_EQ(r.cuerpo["hoja"], leida) << hoja.dump();
        EXPECT_EQ(r.cuerpo["filas"][0][0], leida.is_null() ? "Hoja 1" : "Otra") << hoja.dump();
    }
    const Json mapeo = {"nombre", "movil", "ignorar"};
    // Analysis refuses unknown names, so this passing shows that the empty text arrived as no
    // choice.
    const Dada a = post("importar/analizar", {{"ruta", ruta}, {"hoja", ""}, {"mapeo", mapeo}});
    EXPECT_EQ(a.cuerpo["leidas"], 1) << a.cuerpo.dump();
    const Dada b = post("importar/aplicar", {{"ruta", ruta}, {"hoja", ""}, {"mapeo", mapeo}});
    ASSERT_EQ(b.codigo, 200) << b.cuerpo.dump();
    EXPECT_EQ(post("clientes/listar", Json::object()).cuerpo["filas"][0]["nombre"], "Hoja 1");
}

TEST_F(RutasImportar, ElegirFichero) {
    // Static, so the replacement dialog below can use them without capturing anything.
    static std::optional<std::string> respuesta;
    static std::string titulo;
    // The replacement reads the answer when it is called, so each request gets whatever was set
    // just before it. It also keeps a copy of the title for checking afterwards.
    sistema::_sustituir_dialogo([](const sistema::Dialogo& d) {
        titulo = std::string(d.titulo);
        return respuesta;
    });
    respuesta = "C:\\Users\\Begoña\\clientes.xlsx";
    EXPECT_EQ(post("elegir_fichero", Json::object()).cuerpo, (Json{{"ruta", "C:\\Users\\Begoña\\clientes.xlsx"}}));
    EXPECT_EQ(titulo, "Elige el fichero de clientes");
    // No answer from the dialog is a normal outcome: status 200 with a null path, not an error.
    respuesta.reset();
    const Dada r = post("elegir_fichero", Json::object());
    EXPECT_EQ(r.codigo, 200);
    EXPECT_EQ(r.cuerpo, (Json{{"ruta", nullptr}}));
    // Takes the replacement out again; otherwise it would still be in place for tests that run
    // later in the same process.
    sistema::_sustituir_dialogo(nullptr);
}
