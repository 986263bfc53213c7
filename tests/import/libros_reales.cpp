// Workbooks written by real spreadsheet programs (made by
// ficheros/hacer_xlsx.py and kept beside it): every sheet and row as the
// reader must give them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apoyo/libro.hpp"
#include "import/lector.hpp"
#include "import/paquete.hpp"

namespace {

std::string fichero(const std::string& nombre) {
    return (std::filesystem::path(__FILE__).parent_path() / "ficheros" / nombre).string();
}

struct Hoja {
    std::string nombre;
    std::vector<std::string> filas;
};

std::vector<Hoja> leer_todo(const std::string& ruta) {
    std::vector<Hoja> r;
    lector::Paquete z = lector::_abrir_zip(ruta);
    for (const auto& [nombre, parte] : apoyo::hojas_xlsx(z)) {
        Hoja h{nombre, {}};
        lector::_filas_xlsx(z, nombre, [&](const lector::Fila& f) { h.filas.push_back(apoyo::fila_texto(f)); });
        r.push_back(h);
    }
    return r;
}

void comparar(const std::vector<Hoja>& vistas, const std::vector<Hoja>& esperadas) {
    ASSERT_EQ(vistas.size(), esperadas.size());
    for (std::size_t i = 0; i < vistas.size(); ++i) {
        EXPECT_EQ(vistas[i].nombre, esperadas[i].nombre);
        EXPECT_EQ(vistas[i].filas, esperadas[i].filas) << vistas[i].nombre;
    }
}

}  // namespace

TEST(LibrosReales, Openpyxl) {
    // Inline strings, a date and a date-time, a hidden second sheet, a
    // formula without a stored result, an empty row that is not written.
    comparar(leer_todo(fichero("openpyxl.xlsx")),
             {{"Clientes",
               {"s:Nombre|s:Móvil|s:Alta|s:Importe|s:Socio|s:Notas",
                "s:Begoña Martínez|i:612345678|f:2024-01-31|r:12.5|s:VERDADERO",
                "s:José Ñúñez|s:+34 699 000 111|f:2023-03-15|i:100|s:FALSO|s:cliente VIP",
                "s:Ana|i:712345678|-|r:-3.25"}},
              {"Oculta", {"s:solo|s:texto"}}});
}

TEST(LibrosReales, XlsxWriter) {
    // Shared strings with a rich run, custom date, time and colour formats,
    // a stored formula result, a merged range, a boolean, a gap row.
    comparar(leer_todo(fichero("xlsxwriter.xlsx")),
             {{"Datos",
               {"s:Nombre|s:Móvil|s:Nacimiento|s:Hora|s:Saldo|s:Código",
                "s:Luis Pérez|i:34612345678|f:1990-05-17|f:1899-12-30|r:1234.5|s:007",
                "s:Marta|i:1000000000000000|-|-|i:2469", "s:Fusionada|-|-|-|s:VERDADERO", "-|s:  con blancos  "}},
              {"Vacía", {}}});
}

TEST(LibrosReales, LibreOfficeCalc) {
    // Two sheets, a sheet name with blanks, a date style of the program's
    // own, a boolean kept as a number, a blank row the program leaves out.
    comparar(leer_todo(fichero("libreoffice.xlsx")),
             {{"Resumen", {"s:Total|i:3"}},
              {"Hoja de clientes",
               {"s:Nombre|s:Teléfono|s:Fecha|s:Cantidad", "s:Íñigo Ruiz|i:655443322|f:2024-02-29|r:0.1",
                "-|-|i:0|i:45000"}}});
}

TEST(LibrosReales, LeerDaLaTablaDeCadaPrograma) {
    using lector::Celda;
    using lector::Fecha;
    EXPECT_EQ(lector::hojas(fichero("openpyxl.xlsx")), (std::vector<std::optional<std::string>>{"Clientes", "Oculta"}));
    const lector::Tabla t = lector::leer(fichero("openpyxl.xlsx"));
    EXPECT_EQ(t.cabeceras, (std::vector<std::string>{"Nombre", "Móvil", "Alta", "Importe", "Socio", "Notas"}));
    ASSERT_EQ(t.filas.size(), 3u);
    EXPECT_EQ(t.total, 3);
    // Rows keep their own length: the padding to the headers is not stored.
    EXPECT_EQ(t.filas[0], (std::vector<Celda>{std::string("Begoña Martínez"), std::int64_t{612345678},
                                              Fecha{2024, 1, 31}, 12.5, std::string("VERDADERO")}));
    EXPECT_EQ(t.filas[2], (std::vector<Celda>{std::string("Ana"), std::int64_t{712345678}, std::string(), -3.25}));

    const lector::Tabla previa = lector::leer(fichero("xlsxwriter.xlsx"), std::nullopt, 2);
    EXPECT_EQ(previa.total, 4);
    ASSERT_EQ(previa.filas.size(), 2u);
    EXPECT_EQ(previa.filas[1][1], Celda(std::int64_t{1000000000000000}));

    const lector::Tabla calc = lector::leer(fichero("libreoffice.xlsx"), std::string("Hoja de clientes"));
    EXPECT_EQ(calc.cabeceras, (std::vector<std::string>{"Nombre", "Teléfono", "Fecha", "Cantidad"}));
    EXPECT_EQ(calc.filas, (std::vector<std::vector<Celda>>{
                              {std::string("Íñigo Ruiz"), std::int64_t{655443322}, Fecha{2024, 2, 29}, 0.1},
                              {std::string(), std::string(), std::int64_t{0}, std::int64_t{45000}}}));
    EXPECT_EQ(apoyo::lectura_de([] { lector::leer(fichero("libreoffice.xlsx"), std::string("Hoja 3")); }),
              "El libro no tiene ninguna hoja llamada Hoja 3.");
}
