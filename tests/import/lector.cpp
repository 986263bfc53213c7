// The reader's entry: the type probe, the empty-row test, table shaping and
// the two public operations over text files.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/libro.hpp"
#include "common/ficheros.hpp"
#include "import/fichero.hpp"
#include "import/lector.hpp"
#include "import/tabla.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;
using namespace std::string_literals;
using lector::CeldaVista;
using lector::Fila;

namespace {

// These texts are compared in full with what the reader raises, so a change of wording there must
// be repeated here.
const std::string VACIO = "El fichero está vacío.";
const std::string NO_RECONOCIDO = "Formato no reconocido. Usa un fichero de Excel (.xlsx) o CSV.";
const std::string ANTIGUO =
    "Este fichero es un Excel antiguo (.xls) o está protegido con contraseña. Ábrelo en Excel y guárdalo como "
    ".xlsx sin contraseña.";

// The probe's answer, or the message it raises.
std::string tipo(const std::string& ruta) {
    try {
        return lector::_tipo(ruta) == lector::TipoFichero::xlsx ? "xlsx" : "csv";
    } catch (const lector::ErrorLectura& e) {
        return e.what();
    }
}

// The table builder pulls nothing itself: it hands a receiver to the source, and the source pushes
// rows into it. Leaving max_filas out means no limit on the rows kept.
lector::Tabla formar(const std::vector<Fila>& filas, std::optional<std::int64_t> max_filas = std::nullopt) {
    return lector::_tabla(
        [&](const lector::Receptor& r) {
            for (const Fila& f : filas) r(f);
        },
        max_filas);
}

// The cells are views on the given characters, not copies. String literals live for the whole
// program, so the row can safely outlast this call; a pointer to a temporary string could not.
// Text ends at the first NUL.
Fila textos(std::initializer_list<const char*> celdas) {
    Fila f;
    for (const char* c : celdas) f.emplace_back(std::string_view(c));
    return f;
}

// std::get throws if a cell holds another kind, so this conversion also checks that the stored
// cells are text.
std::vector<std::string> como_textos(const std::vector<lector::Celda>& fila) {
    std::vector<std::string> r;
    for (const auto& c : fila) r.push_back(std::get<std::string>(c));
    return r;
}

}  // namespace

TEST(Tipo, DecideConLosPrimerosBytesYElNombre) {
    const std::string d = apoyo::nueva_carpeta("tipo");
    struct Caso {
        std::string nombre;
        std::string contenido;
        std::string resultado;
    };
    const std::string ole = std::string(lector::OLE) + "resto";
    const std::vector<Caso> casos = {
        {"viejo.xls", ole, ANTIGUO},
        {"viejo.xlsx", ole, ANTIGUO},
        {"viejo.csv", ole, ANTIGUO},
        {"libro.xlsx", "PK\x03\x04", "xlsx"},
        {"x.csv", "PK;Nombre\n", "xlsx"},
        {"sin_nombre", "PK", "xlsx"},
        {"clientes.CSV", "a\x00" "b"s, "csv"},
        {"c.TXT", "a\x00" "b"s, "csv"},
        {"c.tsv", "a\x00" "b"s, "csv"},
        {"datos.dat", "a\x00" "b"s, NO_RECONOCIDO},
        {"datos.dat", "\xFF\xFE" "A\x00"s, NO_RECONOCIDO},   // UTF-16 without a text name
        {"vacio.bin", "", "csv"},
        {".csv", "a;b\n", "csv"},
        {".csv", "a\x00"s, NO_RECONOCIDO},                   // only a leading dot: no extension
        {"x.pdf", "%PDF-1.4", NO_RECONOCIDO},
        {"x.txt", "%PDF-1.4", "csv"},
        {"sin_extension", "Nombre;Móvil\n", "csv"},
        {"datos.csv.bak", "a\x00"s, NO_RECONOCIDO},
        {"a..csv", "a\x00"s, "csv"},
    };
    for (const auto& c : casos) {
        const std::string sub = apoyo::nueva_carpeta("t");
        apoyo::escribir(sub + apoyo::SEP + c.nombre, c.contenido);
        EXPECT_EQ(tipo(sub + apoyo::SEP + c.nombre), c.resultado) << c.nombre;
    }
    // A dot in a folder name is no extension of the file.
    const std::string carpeta = d + apoyo::SEP + "datos.csv";
    fs::create_directory(ficheros::camino(carpeta));
    apoyo::escribir(carpeta + apoyo::SEP + "x", "a\x00"s);
    EXPECT_EQ(tipo(carpeta + apoyo::SEP + "x"), NO_RECONOCIDO);
}

TEST(Tipo, FicherosQueNoSePuedenAbrir) {
    const std::string d = apoyo::nueva_carpeta("abrir");
    EXPECT_EQ(tipo(d + apoyo::SEP + "no_existe.csv"), "No se encuentra el fichero.");
    EXPECT_EQ(tipo(d + apoyo::SEP + "no_existe/x.csv"), "No se encuentra el fichero.");
    EXPECT_EQ(tipo(d + apoyo::SEP + "a.csv\0oculto"s), "No se encuentra el fichero.");
#ifdef _WIN32
    // A folder, and a file that another program holds without sharing it:
    // the system's reason.
    const std::string retenido = apoyo::unir(d, "retenido.csv");
    apoyo::escribir(retenido, "Nombre\nAna\n");
    const HANDLE h = ::CreateFileW(ficheros::camino(retenido).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const std::string& ruta : {d, retenido}) {
        const std::string t = tipo(ruta);
        EXPECT_TRUE(t.starts_with("No se puede abrir el fichero: ") && t.size() > 32 && t.ends_with(".")) << t;
    }
    ::CloseHandle(h);
    EXPECT_EQ(tipo(retenido), "csv");
    // A device is never opened: its name is refused first.
    EXPECT_EQ(tipo("NUL"), "No se puede abrir el fichero: el nombre «NUL» no es válido en Windows: es el nombre de "
                           "un dispositivo del sistema.");
#else
    EXPECT_EQ(tipo(d), "No se puede abrir el fichero: " + std::system_category().message(EISDIR) + ".");
    // A FIFO is refused at once, without waiting for a writer.
    const std::string fifo = d + apoyo::SEP + "tuberia.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(tipo(fifo), "No se puede abrir el fichero: no es un fichero normal.");
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(fifo); }), "No se puede abrir el fichero: no es un fichero normal.");
    EXPECT_EQ(tipo("/dev/null"), "No se puede abrir el fichero: no es un fichero normal.");
#endif
}

TEST(Tipo, UnFicheroDeMasDe512MiBNoSeLee) {
    const std::string d = apoyo::nueva_carpeta("grande");
    const std::string justo = d + apoyo::SEP + "justo.csv";
    const std::string grande = d + apoyo::SEP + "grande.csv";
    for (const auto& [ruta, tamano] : {std::pair{justo, lector::MAX_FICHERO}, {grande, lector::MAX_FICHERO + 1}}) {
        apoyo::escribir(ruta, "");
        fs::resize_file(ficheros::camino(ruta), tamano);  // sparse: no space used
    }
    EXPECT_EQ(tipo(justo), "csv");
    const std::string msg = "No se puede abrir el fichero: es demasiado grande (más de 512 MiB).";
    EXPECT_EQ(tipo(grande), msg);
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(grande); }), msg);
    EXPECT_EQ(apoyo::lectura_de([&] { lector::hojas(grande); }), msg);
}

TEST(Vacia, SoloAusentesYBlancos) {
    EXPECT_TRUE(lector::_vacia({}));
    EXPECT_TRUE(lector::_vacia({std::monostate{}, std::monostate{}}));
    // Blank means more than the ASCII space: the no-break space, the ideographic space and the
    // separators \x1C and \x1F count too. Other control characters, such as \x01 below, are
    // content.
    EXPECT_TRUE(lector::_vacia(textos({"", "  ", "\t\u00A0\u3000", "\x1C\x1F"})));
    EXPECT_FALSE(lector::_vacia(textos({"", "x"})));
    EXPECT_FALSE(lector::_vacia(textos({"\x01"})));
    // Zero is a value, not a blank: a row holding just 0 or 0.0 must be kept.
    for (const CeldaVista& c : {CeldaVista(std::int64_t{0}), CeldaVista(0.0), CeldaVista(lector::Fecha{2024, 1, 31}),
                                CeldaVista(lector::EnteroGrandeVista{"123456789012345678901234567890"})}) {
        // The absent cell comes first, so the test for emptiness must look beyond the start of the
        // row.
        EXPECT_FALSE(lector::_vacia({std::monostate{}, c}));
    }
}

TEST(Tabla, CabecerasFilasVaciasYAncho) {
    // Blank rows before, between and after; a blank header; a kept row wider
    // than the headers and one narrower (its padding is not stored).
    const auto t = formar({
        {},
        textos({"  ", ""}),
        textos({"Nombre", "", " Móvil "}),
        textos({"Ana", "x", "600", "", "extra"}),
        {std::monostate{}, std::monostate{}},
        textos({"Luis"}),
        textos({""}),
    });
    // The first non-blank row gives the headers, with blanks trimmed at both ends. Blank ones are
    // named by their position counted from 1, hence "Columna 2". The widest kept row has five
    // cells against three headers, which adds "Columna 4" and "Columna 5".
    EXPECT_EQ(t.cabeceras, (std::vector<std::string>{"Nombre", "Columna 2", "Móvil", "Columna 4", "Columna 5"}));
    ASSERT_EQ(t.filas.size(), 2u);
    EXPECT_EQ(como_textos(t.filas[0]), (std::vector<std::string>{"Ana", "x", "600", "", "extra"}));
    EXPECT_EQ(como_textos(t.filas[1]), std::vector<std::string>{"Luis"});
    // The total leaves out the header row and the blank rows, so seven rows received count as two.
    EXPECT_EQ(t.total, 2);

    // Absent cells become empty texts; blanks in a data cell stay.
    const auto u = formar({textos({"A", "B", "C"}), {std::monostate{}, std::string_view("  "), std::string_view("z")}});
    EXPECT_EQ(como_textos(u.filas.at(0)), (std::vector<std::string>{"", "  ", "z"}));
}

TEST(Tabla, MaxFilasGuardaLasPrimerasYCuentaTodas) {
    // Five data rows follow the header, with a blank one among them that must not count. The row
    // starting with "3" is the widest and comes third, just outside a limit of two.
    const std::vector<Fila> filas = {textos({"A", "B"}), textos({"1"}), textos({"2", "x"}),
                                     textos({"3", "x", "y", "z"}), {}, textos({"4"}), textos({"5"})};
    const auto dos = formar(filas, 2);
    EXPECT_EQ(dos.cabeceras, (std::vector<std::string>{"A", "B"}));  // the wide row was not kept
    EXPECT_EQ(dos.filas.size(), 2u);
    EXPECT_EQ(dos.total, 5);
    // A limit of zero still reads the headers and counts the rows; it does not mean "no limit".
    const auto cero = formar(filas, 0);
    EXPECT_TRUE(cero.filas.empty());
    EXPECT_EQ(cero.total, 5);
    EXPECT_EQ(cero.cabeceras.size(), 2u);
    // Without a limit the four-cell row is kept, so the headers grow from two to four.
    const auto todas = formar(filas);
    EXPECT_EQ(todas.filas.size(), 5u);
    EXPECT_EQ(todas.cabeceras, (std::vector<std::string>{"A", "B", "Columna 3", "Columna 4"}));
    // A header with no data under it is a valid table with total 0, unlike a source with no filled
    // row at all, which is an error.
    const auto solo = formar({textos({"A"})});
    EXPECT_TRUE(solo.filas.empty());
    EXPECT_EQ(solo.total, 0);
}

TEST(Tabla, LasFilasGuardadasTienenUnTopeDeMemoria) {
    // Rows that hold a value at every one of 16,384 columns, as a damaged or
    // hostile file may: a few dozen of them pass the (small) bound of the
    // test, which a whole read would otherwise fill without end.
    Fila llena;
    for (int i = 0; i < 16384; ++i) llena.emplace_back(std::string_view("x"));
    const auto fuente = [&](const Fila& fila) {
        return [&](const lector::Receptor& r) {
            r(textos({"Nombre"}));
            for (int i = 0; i < 50; ++i) r(fila);
        };
    };
    const std::size_t limite = 10 * 16384 * 2;
    EXPECT_EQ(apoyo::lectura_de([&] { lector::_tabla(fuente(llena), std::nullopt, limite); }),
              "El fichero es demasiado grande para importarlo de una vez. Divídelo en varios ficheros más pequeños.");
    // A preview keeps a few rows and counts the rest.
    const auto vista = lector::_tabla(fuente(llena), 5, limite);
    EXPECT_EQ(vista.filas.size(), 5u);
    EXPECT_EQ(vista.total, 50);
    // A row costs what its values take, whatever column they stand in: rows
    // of one value at the last column fit the same bound.
    Fila ancha(16384, CeldaVista(std::monostate{}));
    ancha.back() = CeldaVista(std::string_view("x"));
    const auto dispersa = lector::_tabla(fuente(ancha), std::nullopt, limite);
    ASSERT_EQ(dispersa.filas.size(), 50u);
    EXPECT_EQ(dispersa.filas[49].size(), 16384u);
    EXPECT_EQ(dispersa.filas[49].back(), lector::Celda(std::string("x")));
    EXPECT_EQ(dispersa.filas[49][16382], lector::Celda(std::string()));
    // Absent cells at the end of a row are not stored, but still widen the table.
    Fila corta = textos({"a"});
    corta.resize(4, CeldaVista(std::monostate{}));
    const auto t = formar({textos({"A"}), corta});
    EXPECT_EQ(t.filas[0].size(), 1u);
    EXPECT_EQ(t.cabeceras.size(), 4u);
}

TEST(Tabla, ElPresupuestoCuentaLoQueLasFilasOcupan) {
    // Ten rows of a 10,000-byte text and a number: the reading is charged
    // at least the bytes it keeps and not far beyond them, and refused when
    // its bound is one byte below what it takes at its largest (ten rows
    // never move their list, so that is what it holds at the end).
    const std::string largo(10'000, 'z');
    const auto fuente = [&](const lector::Receptor& r) {
        r(textos({"Texto", "Número"}));
        for (int i = 0; i < 10; ++i) r(Fila{CeldaVista(std::string_view(largo)), CeldaVista(std::int64_t{i})});
    };
    lector::Presupuesto amplio(std::size_t{1} << 30);
    const auto t = lector::_tabla(fuente, std::nullopt, amplio);
    ASSERT_EQ(t.filas.size(), 10u);
    const std::size_t usado = amplio.usado();
    EXPECT_GE(usado, 10 * largo.size());
    EXPECT_LE(usado, 2 * 10 * largo.size());
    EXPECT_EQ(apoyo::lectura_de([&] { lector::_tabla(fuente, std::nullopt, usado); }), "(sin error)");
    EXPECT_EQ(apoyo::lectura_de([&] { lector::_tabla(fuente, std::nullopt, usado - 1); }), lector::DEMASIADO_GRANDE);
    // A row of its own block (beyond 64 KiB) is charged as large as it is.
    const std::string enorme(200'000, 'y');
    lector::Presupuesto p(std::size_t{1} << 30);
    lector::_tabla([&](const lector::Receptor& r) {
        r(textos({"Texto"}));
        r(Fila{CeldaVista(std::string_view(enorme))});
    }, std::nullopt, p);
    EXPECT_GE(p.usado(), enorme.size());
    EXPECT_LE(p.usado(), enorme.size() + 1024);
}

TEST(Tabla, CadaClaseDeCeldaSeGuardaComoLlega) {
    using lector::Celda;
    using lector::EnteroGrande;
    using lector::Fecha;
    const std::string t31(31, 'a'), t200(200, 'b'), t70000(70'000, 'c');
    const std::string con_nulo("a\0b", 3);
    const std::string digitos = "-" + std::string(300, '9');
    // Each row as a source gives it and as the table must hand it back.
    struct Caso {
        Fila fuente;
        std::vector<Celda> esperada;
    };
    std::vector<Caso> casos = {
        // Texts of every length class, bytes as they are.
        {Fila{CeldaVista(std::string_view("x")), CeldaVista(std::string_view(t31)), CeldaVista(std::string_view(t200)),
              CeldaVista(std::string_view(t70000)), CeldaVista(std::string_view(con_nulo)),
              CeldaVista(std::string_view("Móvil  ")), CeldaVista(std::string_view("  "))},
         {"x"s, t31, t200, t70000, con_nulo, "Móvil  "s, "  "s}},
        // Integers at both ends of their range, reals exactly.
        {Fila{CeldaVista(std::int64_t{0}), CeldaVista(std::int64_t{-1}), CeldaVista(std::numeric_limits<std::int64_t>::min()),
              CeldaVista(std::numeric_limits<std::int64_t>::max()), CeldaVista(std::int64_t{612345678}), CeldaVista(0.1),
              CeldaVista(-0.0), CeldaVista(1e300), CeldaVista(4.9e-324), CeldaVista(-2.5)},
         {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
          std::numeric_limits<std::int64_t>::max(), std::int64_t{612345678}, 0.1, -0.0, 1e300, 4.9e-324, -2.5}},
        // Dates and integers beyond 64 bits.
        {Fila{CeldaVista(Fecha{1, 1, 1}), CeldaVista(Fecha{9999, 12, 31}), CeldaVista(Fecha{33, 2, 1}),
              CeldaVista(lector::EnteroGrandeVista{"123456789012345678901"}),
              CeldaVista(lector::EnteroGrandeVista{digitos})},
         {Fecha{1, 1, 1}, Fecha{9999, 12, 31}, Fecha{33, 2, 1}, EnteroGrande{"123456789012345678901"},
          EnteroGrande{digitos}}},
        // Empty texts and absent cells both read as empty texts, in runs of
        // every length; an empty text at the end still counts in the length.
        {Fila{CeldaVista(std::string_view("")), CeldaVista(std::monostate{}), CeldaVista(std::string_view("a")),
              CeldaVista(std::string_view("")), CeldaVista(std::monostate{}), CeldaVista(std::string_view(""))},
         {""s, ""s, "a"s, ""s, ""s, ""s}},
    };
    // Runs of 30, 31, 158 and 159 empty cells between values, and the same
    // at the end (held empty texts after the last value).
    for (const std::size_t hueco : {30u, 31u, 158u, 159u}) {
        Caso c;
        c.fuente.emplace_back(std::int64_t{1});
        for (std::size_t i = 0; i < hueco; ++i) c.fuente.push_back(i % 2 == 0 ? CeldaVista(std::monostate{}) : CeldaVista(std::string_view("")));
        c.fuente.emplace_back(std::string_view("z"));
        for (std::size_t i = 0; i < hueco; ++i) c.fuente.emplace_back(std::string_view(""));
        c.esperada.emplace_back(std::int64_t{1});
        c.esperada.resize(hueco + 1, std::string());
        c.esperada.emplace_back("z"s);
        c.esperada.resize(2 * hueco + 2, std::string());
        casos.push_back(std::move(c));
    }
    std::vector<Fila> filas = {textos({"A"})};
    std::vector<std::vector<Celda>> esperadas;
    for (const Caso& c : casos) {
        filas.push_back(c.fuente);
        esperadas.push_back(c.esperada);
    }
    const auto t = formar(filas);
    ASSERT_EQ(t.filas.size(), casos.size());
    for (std::size_t i = 0; i < casos.size(); ++i) {
        const lector::FilaTabla f = t.filas[i];
        EXPECT_EQ(f.size(), esperadas[i].size()) << i;
        EXPECT_TRUE(f == esperadas[i]) << i;
        // Read position by position, by index and by runs alike.
        EXPECT_EQ(std::vector<Celda>(f), esperadas[i]) << i;
        for (std::size_t j = 0; j < f.size(); ++j) EXPECT_TRUE(f[j] == esperadas[i][j]) << i << " " << j;
        std::vector<Celda> por_tramos;
        f.tramos([&](std::size_t col, std::size_t n, const CeldaVista& v) {
            EXPECT_EQ(col, por_tramos.size());
            for (std::size_t k = 0; k < n; ++k) por_tramos.push_back(lector::copia(v));
        });
        EXPECT_EQ(por_tramos, esperadas[i]) << i;
    }
    // A minus zero stays one.
    EXPECT_TRUE(std::signbit(std::get<double>(lector::copia(t.filas[1][6]))));

    // A copy is whole on its own; a move leaves an empty table that still
    // takes rows; a table made from rows in memory equals the one read.
    auto copia = std::make_unique<lector::Tabla>(t);
    lector::Tabla asignada;
    asignada = *copia;
    const lector::Tabla movida = std::move(*copia);
    copia.reset();
    EXPECT_TRUE(movida.filas == esperadas);
    EXPECT_TRUE(asignada.filas == esperadas);
    EXPECT_TRUE(t.filas == esperadas);
    EXPECT_TRUE(lector::Filas(esperadas) == esperadas);
    lector::Filas vacia = lector::Filas(esperadas);
    lector::Filas llevada = std::move(vacia);
    EXPECT_TRUE(vacia.empty());
    const std::vector<lector::CeldaEn> una = {lector::CeldaEn(0, std::string_view("otra"))};
    vacia.anadir(una, 1);
    llevada.anadir(una, 1);
    EXPECT_TRUE(vacia == std::vector<std::vector<Celda>>{{"otra"s}});
    ASSERT_EQ(llevada.size(), esperadas.size() + 1);
    EXPECT_TRUE(llevada[esperadas.size()] == std::vector<Celda>{"otra"s});
    EXPECT_THROW(t.filas.at(t.filas.size()), std::out_of_range);
}

TEST(Tabla, TextoDeCadaTipoEnLasCabeceras) {
    const auto t = formar({{CeldaVista(std::int64_t{2024}), CeldaVista(lector::Fecha{2024, 1, 31}), CeldaVista(3.0),
                            CeldaVista(1e16), CeldaVista(0.00001), CeldaVista(lector::EnteroGrandeVista{"-99999999999999999999"}),
                            CeldaVista(std::int64_t{-7}), CeldaVista(2.5), CeldaVista(lector::Fecha{33, 2, 1})},
                           {CeldaVista(std::int64_t{1}), CeldaVista(lector::EnteroGrandeVista{"123456789012345678901"})}});
    // Header text depends on the kind of cell. A real number keeps its decimal part, so 3.0 does
    // not become "3", and very large or small ones use an exponent of at least two digits. Years
    // are padded to four digits, so year 33 gives "0033-02-01". Big integers keep all their
    // digits.
    EXPECT_EQ(t.cabeceras, (std::vector<std::string>{"2024", "2024-01-31", "3.0", "1e+16", "1e-05",
                                                      "-99999999999999999999", "-7", "2.5", "0033-02-01"}));
    // Data cells keep their kind.
    ASSERT_EQ(t.filas.size(), 1u);
    // Comparing whole cells checks the kind as well as the value: an integer 1 would not equal a
    // real 1.0 or the text "1".
    EXPECT_EQ(t.filas[0][0], lector::Celda(std::int64_t{1}));
    EXPECT_EQ(t.filas[0][1], lector::Celda(lector::EnteroGrande{"123456789012345678901"}));
}

TEST(Tabla, SinFilasNoVaciasEstaVacio) {
    // No rows and nothing but blank rows end alike, in an error instead of a table without
    // headers.
    EXPECT_EQ(apoyo::lectura_de([] { formar({}); }), VACIO);
    EXPECT_EQ(apoyo::lectura_de([] { formar({{}, textos({" ", "\t"}), {std::monostate{}}}); }), VACIO);
}

TEST(Leer, FicherosDeTexto) {
    const std::string d = apoyo::nueva_carpeta("leer");
    struct Caso {
        std::string nombre;
        std::string bytes;
        std::vector<std::vector<std::string>> tabla;  // headers, then rows
    };
    const std::vector<Caso> casos = {
        {"cp1252.csv", "Nombre;Importe\r\nJos\xE9;\x80 5\r\n", {{"Nombre", "Importe"}, {"José", "€ 5"}}},
        {"latin1.csv", "Nombre;Importe\nJos\xE9;\x80 5\x81\n", {{"Nombre", "Importe"}, {"José", "\u0080 5\u0081"}}},
        {"bom.csv", "\xEF\xBB\xBFM\xC3\xB3vil,Nombre\n600,Ana\n", {{"Móvil", "Nombre"}, {"600", "Ana"}}},
        {"unicode.txt", "\xFF\xFE" "M\x00\xF3\x00\t\x00N\x00\n\x00" "6\x00\t\x00" "A\x00\n\x00"s,
         {{"Mó", "N"}, {"6", "A"}}},
        {"blancos.csv", "\n\n;;\nA;B\n\n1;2\n;\n3\n\n", {{"A", "B"}, {"1", "2"}, {"3"}}},
        {"una_columna", "Nombre\nAna\nLuis, hijo\n", {{"Nombre"}, {"Ana"}, {"Luis, hijo"}}},
    };
    for (const auto& c : casos) {
        apoyo::escribir(d + apoyo::SEP + c.nombre, c.bytes);
        for (const auto& hoja : {std::optional<std::string>{}, std::optional<std::string>{"Hoja1"}}) {
            const auto t = lector::leer(d + apoyo::SEP + c.nombre, hoja);
            std::vector<std::vector<std::string>> r{t.cabeceras};
            for (const auto& f : t.filas) r.push_back(como_textos(f));
            EXPECT_EQ(r, c.tabla) << c.nombre;
            EXPECT_EQ(t.total, static_cast<std::int64_t>(c.tabla.size() - 1)) << c.nombre;
        }
        EXPECT_EQ(lector::hojas(d + apoyo::SEP + c.nombre), std::vector<std::optional<std::string>>{"CSV"});
    }
    apoyo::escribir(d + apoyo::SEP + "filas.csv", "A\n1\n2\n3\n4\n5\n");
    const auto t = lector::leer(d + apoyo::SEP + "filas.csv", std::nullopt, 2);
    EXPECT_EQ(t.filas.size(), 2u);
    EXPECT_EQ(t.total, 5);
}

TEST(Leer, MensajesDeLectura) {
    const std::string d = apoyo::nueva_carpeta("mensajes");
    apoyo::escribir(d + apoyo::SEP + "vacio.csv", "");
    apoyo::escribir(d + apoyo::SEP + "vacio.xyz", "");
    apoyo::escribir(d + apoyo::SEP + "blancos.csv", " ; \n\t\n\r\n");
    apoyo::escribir(d + apoyo::SEP + "viejo.xls", std::string(lector::OLE));
    apoyo::escribir(d + apoyo::SEP + "binario.bin", "\x01\x00\x02"s);
    apoyo::escribir(d + apoyo::SEP + "roto.txt", "\xFF\xFE" "A"s);
    for (const char* n : {"vacio.csv", "vacio.xyz", "blancos.csv"}) {
        EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(d + apoyo::SEP + n); }), VACIO) << n;
    }
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(d + apoyo::SEP + "viejo.xls"); }), ANTIGUO);
    EXPECT_EQ(apoyo::lectura_de([&] { lector::hojas(d + apoyo::SEP + "viejo.xls"); }), ANTIGUO);
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(d + apoyo::SEP + "binario.bin"); }), NO_RECONOCIDO);
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(d + apoyo::SEP + "roto.txt"); }), NO_RECONOCIDO);
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(d + apoyo::SEP + "falta.csv"); }), "No se encuentra el fichero.");
    EXPECT_EQ(apoyo::lectura_de([&] { lector::hojas(d + apoyo::SEP + "falta.csv"); }), "No se encuentra el fichero.");
}

TEST(Leer, ErrorLecturaEsUnErrorDelProgramaYNoDeValor) {
    const lector::ErrorLectura e(VACIO);
    // Binding to the base class makes the compiler check the inheritance, and what() must give the
    // message through that base too.
    const ErrorOrvela& base = e;
    EXPECT_EQ(std::string(base.what()), VACIO);
    // The cast gives null when the object is not an ErrorValor, so a handler for value errors will
    // not catch a reading error.
    EXPECT_EQ(dynamic_cast<const ErrorValor*>(&base), nullptr);
}

TEST(Leer, UnLibroSeLeeConLaTablaDelLector) {
    // A workbook named as a text file: its first bytes decide.
    const std::string ruta = apoyo::guardar_libro(
        apoyo::libro_simple("<row><c r=\"A1\" t=\"inlineStr\"><is><t> Nombre </t></is></c>"
                            "<c r=\"C1\" t=\"inlineStr\"><is><t>Móvil</t></is></c></row>"
                            "<row/>"
                            "<row><c r=\"A3\" t=\"inlineStr\"><is><t>Ana</t></is></c><c r=\"C3\"><v>612345678</v></c></row>"
                            "<row><c r=\"D4\"><v>2.5</v></c></row>"
                            "<row><c r=\"A5\" t=\"inlineStr\"><is><t>Luis</t></is></c></row>"),
        "clientes.csv");
    EXPECT_EQ(lector::hojas(ruta), std::vector<std::optional<std::string>>{"Hoja1"});
    const auto t = lector::leer(ruta);
    EXPECT_EQ(t.cabeceras, (std::vector<std::string>{"Nombre", "Columna 2", "Móvil", "Columna 4"}));
    ASSERT_EQ(t.filas.size(), 3u);
    EXPECT_EQ(t.filas[0], (std::vector<lector::Celda>{std::string("Ana"), std::string(), std::int64_t{612345678}}));
    EXPECT_EQ(t.filas[1], (std::vector<lector::Celda>{std::string(), std::string(), std::string(), 2.5}));
    EXPECT_EQ(t.filas[2], std::vector<lector::Celda>{std::string("Luis")});
    EXPECT_EQ(t.total, 3);
    const auto vista = lector::leer(ruta, std::string("Hoja1"), 1);
    EXPECT_EQ(vista.cabeceras.size(), 3u);
    EXPECT_EQ(vista.filas.size(), 1u);
    EXPECT_EQ(vista.total, 3);
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(ruta, std::string("hoja1")); }),
              "El libro no tiene ninguna hoja llamada hoja1.");

    const std::string d = apoyo::nueva_carpeta("pk");
    apoyo::escribir(d + apoyo::SEP + "pk.csv", "PK;Nombre\n1;Ana\n");
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(d + apoyo::SEP + "pk.csv"); }), apoyo::DANADO);
    EXPECT_EQ(apoyo::lectura_de([&] { lector::hojas(d + apoyo::SEP + "pk.csv"); }), apoyo::DANADO);
    const std::string vacio = apoyo::guardar_libro(apoyo::libro_simple("<row><c r=\"A1\" t=\"inlineStr\"><is><t> </t></is></c></row>"));
    EXPECT_EQ(apoyo::lectura_de([&] { lector::leer(vacio); }), VACIO);
}
