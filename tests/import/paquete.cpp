// The workbook package: opening, relationships, the workbook part, the sheet
// list, and the bounds against damaged and hostile archives.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "apoyo/libro.hpp"
#include "common/ficheros.hpp"
#include "import/libro.hpp"
#include "import/paquete.hpp"
#include "storage/rutas.hpp"

using apoyo::DANADO;
using apoyo::filas_de;
using apoyo::guardar_libro;
using apoyo::lectura_de;
using apoyo::libro_simple;
using apoyo::MiembroZip;

namespace {

// Takes the members one by one, so a case can set a false size, checksum, method or encryption
// flag, which a plain map from part names to contents cannot express.
std::string guardar_zip(const std::vector<MiembroZip>& m) { return apoyo::guardar_imagen(apoyo::zip(m)); }

// Opens the package anew on each call and lets errors through, so that lectura_de can turn them
// into the message under test.
std::vector<std::pair<std::string, std::string>> hojas_de(const std::string& ruta) {
    lector::Paquete z = lector::_abrir_zip(ruta);
    return apoyo::hojas_xlsx(z);
}

// Replaces only the workbook part and its relationships. `hojas` is pasted in as raw XML, and the
// "r" prefix must be declared here because the sheet elements use it in r:id.
std::string libro_con_hojas(const std::string& hojas, const std::string& rels) {
    auto p = libro_simple("");
    p["xl/workbook.xml"] = "<workbook xmlns=\"" + apoyo::NS_HOJA + "\" xmlns:r=\"" + apoyo::NS_REL + "\"><sheets>" +
                           hojas + "</sheets></workbook>";
    p["xl/_rels/workbook.xml.rels"] = rels;
    return guardar_libro(p);
}

}  // namespace

TEST(Relaciones, DestinosResueltos) {
    // Each case gives the folder of the source part, the target and the expected part name. A
    // leading slash discards the folder; "." and doubled slashes vanish. Steps above the root are
    // kept: from "xl/a", three ".." use up two folders and leave one "..", giving "../b/c\d.xml".
    // A backslash is an ordinary character, and a web address is treated as a path like any other.
    const std::vector<std::vector<std::string>> casos = {
        {"xl", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"xl", "/xl/styles.xml", "xl/styles.xml"},
        {"xl", "./sharedStrings.xml", "xl/sharedStrings.xml"},
        {"xl", "../customXml/item1.xml", "customXml/item1.xml"},
        {"xl", "../x.xml", "x.xml"},
        {"xl", "", "xl"},
        {"", "xl/workbook.xml", "xl/workbook.xml"},
        {"", "../x.xml", "../x.xml"},
        {"", "", "."},
        {"xl/a", "../../../b//./c\\d.xml", "../b/c\\d.xml"},
        {"xl", "http://example.com/x", "xl/http:/example.com/x"},
    };
    for (const auto& c : casos) EXPECT_EQ(lector::_resolver(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
}

TEST(Relaciones, IdRepetidoSinIdYParteQueFalta) {
    auto p = libro_simple("");
    // "a" appears twice, one entry has no Id or Target, and the second "a" has no Type.
    p["xl/_rels/workbook.xml.rels"] =
        "<Relationships xmlns=\"" + apoyo::NS_PAQ +
        "\"><Relationship Id=\"a\" Type=\"t1\" Target=\"uno.xml\"/><Relationship Id=\"b\" Type=\"t2\" "
        "Target=\"dos.xml\"/><Relationship Type=\"t3\"/><Relationship Id=\"a\" Target=\"/tres.xml\"/>"
        "<Relationship Id=\"c\" Type=\"t4\" Target=\"x\"/></Relationships>";
    lector::Paquete z = lector::_abrir_zip(guardar_libro(p));
    // Called with the name of the part, not of its relationships file, and the targets are
    // resolved from that part's folder, "xl".
    const lector::Relaciones r = lector::_rels(z, "xl/workbook.xml");
    // Five elements leave four entries, because the second "a" overwrites the first and keeps its
    // position. Nothing of the first survives: the type is empty, not "t1".
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].first, "a");
    EXPECT_EQ(r[0].second, (std::pair<std::string, std::string>{"", "tres.xml"}));
    EXPECT_EQ(r[1].second.second, "xl/dos.xml");
    EXPECT_FALSE(r[2].first.has_value());
    // A missing Target counts as empty, and an empty target resolves to the folder itself, "xl".
    EXPECT_EQ(r[2].second, (std::pair<std::string, std::string>{"t3", "xl"}));
    // A part without a relationships file has an empty list, and an absent part gives an empty
    // result; neither is an error.
    EXPECT_TRUE(lector::_rels(z, "xl/worksheets/sheet1.xml").empty());
    EXPECT_FALSE(lector::_xml(z, "xl/nada.xml").has_value());
}

TEST(Libro, NombresDePartesSinDistinguirMayusculas) {
    // Part names are compared without regard to ASCII case, an exact name
    // first: a relationship may name a part in another case than the
    // archive stores it.
    auto p = libro_simple("<row><c t=\"s\"><v>0</v></c></row>", std::nullopt, apoyo::compartidos_xml({"Móvil"}));
    p["XL/SharedStrings.xml"] = p["xl/sharedStrings.xml"];
    // The old name has to go: an exact match wins, so leaving it would hide whether the other case
    // is found.
    p.erase("xl/sharedStrings.xml");
    p["xl/Worksheets/Sheet1.XML"] = p["xl/worksheets/sheet1.xml"];
    p.erase("xl/worksheets/sheet1.xml");
    EXPECT_EQ(filas_de(guardar_libro(p)), std::vector<std::string>{"s:Móvil"});
    lector::Paquete z = lector::_abrir_zip(guardar_libro(p));
    // The same holds the other way round: here the request is in capitals and the stored name is
    // not.
    EXPECT_TRUE(lector::_xml(z, "XL/WORKBOOK.XML").has_value());
    // The exact name wins over one in another case, wherever it stands.
    auto q = libro_simple("<row><c t=\"inlineStr\"><is><t>exacta</t></is></c></row>");
    // Capitals sort before small letters, so both decoys come before the exact name in the map. A
    // search that settled for the first match regardless of case would read "otra".
    q["XL/WORKSHEETS/SHEET1.XML"] = apoyo::hoja_xml("<row><c t=\"inlineStr\"><is><t>otra</t></is></c></row>");
    q["xl/Worksheets/sheet1.xml"] = q["XL/WORKSHEETS/SHEET1.XML"];
    EXPECT_EQ(filas_de(guardar_libro(q)), std::vector<std::string>{"s:exacta"});
    // Non-ASCII letters are compared as they are.
    auto r = libro_simple("");
    // The ASCII letters of the two names differ only in case and would match; "ñ" against "Ñ" is
    // what keeps them apart, so the sheet counts as missing.
    r["xl/_rels/workbook.xml.rels"] = apoyo::relaciones({{"rId1", "worksheet", "worksheets/hoja_ñ.xml"}});
    r["xl/worksheets/HOJA_Ñ.xml"] = apoyo::hoja_xml("<row><c><v>1</v></c></row>");
    EXPECT_EQ(lectura_de([&] { filas_de(guardar_libro(r)); }), "No se encuentra la hoja dentro del fichero.");
}

TEST(Libro, ParteDelLibro) {
    // The later officeDocument relationship wins; without the package
    // relationships the default part is read.
    auto p = libro_simple("<row><c><v>1</v></c></row>");
    // The first officeDocument target does not exist, so taking it instead of the last would fail.
    // The unrelated type between them must be passed over, and the leading slash must resolve to
    // the plain part name.
    p["_rels/.rels"] = apoyo::relaciones(
        {{"rId1", "officeDocument", "xl/nada.xml"}, {"rId2", "extended-properties", "docProps/app.xml"},
         {"rId3", "officeDocument", "/xl/workbook.xml"}});
    lector::Paquete z = lector::_abrir_zip(guardar_libro(p));
    EXPECT_EQ(lector::_libro(z), "xl/workbook.xml");
    p.erase("_rels/.rels");
    EXPECT_EQ(filas_de(guardar_libro(p)), std::vector<std::string>{"i:1"});
}

TEST(Libro, ListaDeHojas) {
    // The ids cross over, rId1 to sheet2 and rId2 to sheet1, so the expected paths can only come
    // from the relationships and not from the order of the sheets.
    const std::string rels = apoyo::relaciones({{"rId1", "worksheet", "worksheets/sheet2.xml"},
                                                {"rId2", "worksheet", "worksheets/sheet1.xml"},
                                                {"rId3", "chartsheet", "chartsheets/sheet1.xml"}});
    // A sheet whose id has no relationship, or that has no id, is left out without an error.
    // Hidden sheets and chart sheets stay in the list, and a missing name is given as the empty
    // text.
    EXPECT_EQ(hojas_de(libro_con_hojas("<sheet name=\"Resumen\" r:id=\"rId1\"/><sheet name=\"Nada\" r:id=\"rId9\"/>"
                                       "<sheet name=\"Datos\" state=\"hidden\" r:id=\"rId2\"/>"
                                       "<sheet r:id=\"rId3\"/><sheet name=\"Sin id\"/>",
                                       rels)),
              (std::vector<std::pair<std::string, std::string>>{{"Resumen", "xl/worksheets/sheet2.xml"},
                                                                {"Datos", "xl/worksheets/sheet1.xml"},
                                                                {"", "xl/chartsheets/sheet1.xml"}}));
    // A sheet without a name is never chosen by name, not even by the empty text.
    EXPECT_EQ(lectura_de([&] { filas_de(libro_con_hojas("<sheet r:id=\"rId1\"/>", rels), ""); }),
              "El libro no tiene ninguna hoja llamada .");
}

TEST(Libro, MensajesDelPaquete) {
    const std::string SIN_HOJAS = "El libro no tiene ninguna hoja.";
    const std::string rels = apoyo::relaciones({{"rId1", "worksheet", "worksheets/sheet1.xml"}});
    // No sheets at all and sheets that all lack a relationship end in the same message, since only
    // the resolved list is judged.
    EXPECT_EQ(lectura_de([&] { hojas_de(libro_con_hojas("", rels)); }), SIN_HOJAS);
    EXPECT_EQ(lectura_de([&] { hojas_de(libro_con_hojas("<sheet name=\"A\" r:id=\"rId2\"/>", rels)); }), SIN_HOJAS);
    // Strict-conformance namespaces are not recognised.
    auto estricto = libro_simple("");
    estricto["xl/workbook.xml"] =
        "<workbook xmlns=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" "
        "xmlns:r=\"http://purl.oclc.org/ooxml/officeDocument/relationships\"><sheets>"
        "<sheet name=\"A\" r:id=\"rId1\"/></sheets></workbook>";
    // Elements in another namespace are not matched, so the list comes out empty and the file is
    // reported as having no sheets, not as damaged.
    EXPECT_EQ(lectura_de([&] { hojas_de(guardar_libro(estricto)); }), SIN_HOJAS);
    // A word-processing document.
    EXPECT_EQ(lectura_de([&] {
                  hojas_de(guardar_zip({{"_rels/.rels", apoyo::relaciones({{"rId1", "officeDocument", "word/document.xml"}})},
                                        {"word/document.xml", "<w:document xmlns:w=\"urn:w\"/>"}}));
              }),
              SIN_HOJAS);
    // This archive is sound but has no workbook part to read, which gets a message of its own,
    // apart from both the damaged file and the empty book.
    EXPECT_EQ(lectura_de([&] { hojas_de(guardar_zip({{"otro.txt", "hola"}})); }),
              "El fichero no es un Excel (.xlsx) válido.");
}

TEST(Apertura, FicherosQueNoSonZip) {
    const std::string bueno = apoyo::zip({{"_rels/.rels", "x"}, {"xl/workbook.xml", std::string(5000, 'y')}});
    // The last six bytes of a zip without a comment are the offset of its directory (four) and the
    // comment length (two). The last case sets the offset to 65535, far beyond this small file,
    // and keeps the length at zero. The length 6 is passed explicitly because the literal contains
    // zero bytes. Cutting five bytes instead leaves the closing record incomplete.
    const std::vector<std::string> casos = {
        "PK",
        "PK\x03\x04 no es un zip",
        bueno.substr(0, bueno.size() / 2),
        bueno.substr(0, bueno.size() - 5),
        // The directory points past the end of the file.
        bueno.substr(0, bueno.size() - 6) + std::string("\xff\xff\x00\x00\x00\x00", 6),
    };
    for (std::size_t i = 0; i < casos.size(); ++i) {
        // The name ends in .csv, yet the answer is the same: _abrir_zip judges the content and not
        // the extension.
        const std::string ruta = apoyo::nueva_carpeta("nozip") + apoyo::SEP + "x.csv";
        apoyo::escribir(ruta, casos[i]);
        EXPECT_EQ(lectura_de([&] { lector::_abrir_zip(ruta); }), DANADO) << i;
    }
}

TEST(Apertura, SoloFicherosNormalesYDeTamanoAcotado) {
    const std::string carpeta = apoyo::nueva_carpeta("fifo");
#ifdef _WIN32
    // A device is never opened: its name is refused first.
    EXPECT_EQ(lectura_de([&] { lector::_abrir_zip("NUL"); }),
              "No se puede abrir el fichero: el nombre «NUL» no es válido en Windows: es el nombre de un dispositivo "
              "del sistema.");
#else
    // Opening a pipe for reading normally waits until somebody writes to it. The kind of file must
    // therefore be settled without such a wait; otherwise this test would hang rather than fail.
    const std::string fifo = carpeta + apoyo::SEP + "tuberia.xlsx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(lectura_de([&] { lector::_abrir_zip(fifo); }), "No se puede abrir el fichero: no es un fichero normal.");
#endif
    const std::string grande = carpeta + apoyo::SEP + "grande.xlsx";
    apoyo::escribir(grande, "PK");
    // The file is one byte past 512 MiB and holds nothing but "PK" and padding. Getting the size
    // message rather than the damaged-file one shows that the size is judged before the content.
    std::filesystem::resize_file(ficheros::camino(grande), 512ll * 1024 * 1024 + 1);
    EXPECT_EQ(lectura_de([&] { lector::_abrir_zip(grande); }),
              "No se puede abrir el fichero: es demasiado grande (más de 512 MiB).");
    // Only the kind of error is required for a file that does not exist, not its wording.
    EXPECT_THROW(lector::_abrir_zip(carpeta + apoyo::SEP + "no_existe.xlsx"), ErrorOrvela);
}

TEST(Limites, MiembrosDanadosOHostiles) {
    // Builds a normal book in which only the sheet is the given member. It sets the member's name
    // itself, so the cases leave it empty.
    const auto con_hoja = [](MiembroZip hoja) {
        std::vector<MiembroZip> m;
        for (const auto& [n, d] : libro_simple("")) {
            if (n != "xl/worksheets/sheet1.xml") m.push_back({n, d});
        }
        hoja.nombre = "xl/worksheets/sheet1.xml";
        m.push_back(hoja);
        return guardar_zip(m);
    };
    const std::string hoja = apoyo::hoja_xml("<row><c><v>1</v></c></row><row><c><v>2</v></c></row>");
    const auto tam = static_cast<std::uint32_t>(hoja.size());
    // After name and data, the fields are: whether to compress, declared size, checksum, method
    // and encryption flag; an empty one keeps its normal value. A declared size that is wrong in
    // either direction is damage, even by ten bytes.
    const std::vector<std::pair<std::string, MiembroZip>> casos = {
        {"mayor que lo declarado", {"", hoja, true, tam - 10}},
        {"mayor que lo declarado, sin comprimir", {"", hoja, false, tam - 10}},
        {"menor que lo declarado", {"", hoja, true, tam + 10}},
        {"cifrado", {"", hoja, true, std::nullopt, std::nullopt, std::nullopt, true}},
        {"metodo bzip2", {"", hoja, true, std::nullopt, std::nullopt, 12}},
        {"metodo desconocido", {"", hoja, true, std::nullopt, std::nullopt, 99}},
    };
    for (const auto& [nombre, m] : casos) {
        EXPECT_EQ(lectura_de([&] { filas_de(con_hoja(m)); }), DANADO) << nombre;
    }
    // A bad CRC is the zip reader's own error, even after rows went out.
    std::vector<std::string> vistas;
    // Everything is right except the checksum. It can only be verified once the whole member has
    // been read, and by then the rows have already been handed over.
    const std::string ruta = con_hoja({"", hoja, true, std::nullopt, 12345});
    lector::Paquete z = lector::_abrir_zip(ruta);
    try {
        // The receiver is called directly because a helper that returns the rows at the end would
        // lose them when the error is thrown.
        lector::_filas_xlsx(z, std::nullopt, [&](const lector::Fila& f) { vistas.push_back(apoyo::fila_texto(f)); });
        ADD_FAILURE() << "sin error";
    } catch (const lector::ErrorLectura&) {
        // An ErrorLectura here would mean that the reader took the checksum for one of its own
        // refusals. The handler for ErrorOrvela stays empty because reaching it is the expected
        // result.
        ADD_FAILURE() << "error de lectura";
    } catch (const ErrorOrvela&) {
    }
    // Rows already delivered are not taken back, so whoever receives them must be ready to discard
    // them if the reading ends in an error.
    EXPECT_EQ(vistas.size(), 2u);
    // Damaged deflate data.
    auto p = libro_simple("", std::string("<a/>"));
    EXPECT_THROW(
        {
            std::vector<MiembroZip> mm;
            for (const auto& [n, d] : p) {
                if (n == "xl/styles.xml") {
                    // The text is stored uncompressed but declared with method 8, deflate, so the
                    // reader tries to inflate plain letters.
                    mm.push_back({n, std::string(3000, 'z'), false, std::nullopt, std::nullopt, 8});
                } else {
                    mm.push_back({n, d});
                }
            }
            filas_de(guardar_zip(mm));
        },
        ErrorOrvela);
}

TEST(Limites, PartesLeidasEnteras) {
    // A declared size past the bound is refused before anything is inflated.
    std::vector<MiembroZip> m;
    for (const auto& [n, d] : libro_simple("", std::string("<styleSheet/>"))) {
        // Only the styles part lies about its size, declaring 300 MiB (300 << 20 bytes) for a few
        // characters. The sheet has no rows, so the refusal also shows that the styles are opened
        // regardless.
        m.push_back({n, d, true, n == "xl/styles.xml" ? std::optional<std::uint32_t>(300u << 20) : std::nullopt});
    }
    EXPECT_EQ(lectura_de([&] { filas_de(guardar_zip(m)); }), DANADO);
}

TEST(Limites, XmlHostil) {
    // Each level repeats the one before ten times, so lol3 would expand to 1000 copies of "lol",
    // only 3000 letters. That is far too little to meet a size bound: the refusal rests on the
    // declarations themselves.
    const std::string risas =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
        "<sst xmlns=\"" + apoyo::NS_HOJA + "\"><si><t>&lol3;</t></si></sst>";
    const std::string externa = "<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"file:///etc/passwd\"><worksheet/>";
    // With the root this makes 301 levels. Every element is closed, so the XML is well formed and
    // its depth is the reason for the refusal.
    std::string profundo = "<worksheet xmlns=\"" + apoyo::NS_HOJA + "\">";
    for (int i = 0; i < 300; ++i) profundo += "<a>";
    for (int i = 0; i < 300; ++i) profundo += "</a>";
    profundo += "</worksheet>";
    // Each case is a complete book with one part replaced, and all must end in the same message.
    // The last is well-formed XML too: a number format without its id is treated as damage instead
    // of being skipped.
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> casos = {
        {"entidades en los textos compartidos", libro_simple("", std::nullopt, risas)},
        {"declaracion de tipo en la hoja", [&] {
             auto p = libro_simple("");
             p["xl/worksheets/sheet1.xml"] = externa;
             return p;
         }()},
        {"anidamiento profundo", [&] {
             auto p = libro_simple("");
             p["xl/worksheets/sheet1.xml"] = profundo;
             return p;
         }()},
        {"numFmt sin numFmtId",
         libro_simple("", "<styleSheet xmlns=\"" + apoyo::NS_HOJA +
                              "\"><numFmts><numFmt formatCode=\"0\"/></numFmts></styleSheet>")},
    };
    for (const auto& [nombre, p] : casos) {
        EXPECT_EQ(lectura_de([&] { filas_de(guardar_libro(p)); }), DANADO) << nombre;
    }
    // Malformed XML is the parser's own error.
    auto p = libro_simple("<row><c><v>1</v></c>");
    // The row is never closed. The first call settles the general kind of error; the second,
    // below, tells it apart from ErrorLectura and looks at the message.
    EXPECT_THROW(filas_de(guardar_libro(p)), ErrorOrvela);
    try {
        filas_de(guardar_libro(p));
    } catch (const lector::ErrorLectura&) {
        ADD_FAILURE() << "error de lectura";
    } catch (const ErrorOrvela& e) {
        // Only the position is looked for in the message, so the rest of the parser's wording is
        // left open.
        EXPECT_NE(std::string(e.what()).find("línea 1"), std::string::npos) << e.what();
    }
}
