// The reader's bounds, one case each: a file at the bound is read (or fails
// for another reason, shown by its message), a file just past it is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/libro.hpp"
#include "apoyo/zip.hpp"
#include "import/lector.hpp"
#include "import/hoja.hpp"
#include "import/limites.hpp"
#include "import/tabla.hpp"

using apoyo::MiembroZip;

namespace {

const std::string SIN_ERROR = "(sin error)";
const std::string CABECERA = "<row><c t=\"inlineStr\"><is><t>Móvil</t></is></c></row>";

// The outcome of reading the file at `ruta` whole (or its sheet list):
// SIN_ERROR, or the message of whatever it raised.
std::string leer(const std::string& ruta, bool solo_hojas = false) {
    try {
        if (solo_hojas) {
            lector::hojas(ruta);
        } else {
            lector::leer(ruta);
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return SIN_ERROR;
}

// A workbook whose sheet and shared-strings members are given as they are
// to be written (the other parts deflated).
std::string libro_con(MiembroZip hoja, std::optional<MiembroZip> textos = std::nullopt) {
    std::vector<MiembroZip> m;
    for (const auto& [n, d] : apoyo::libro_simple("", std::nullopt, std::string())) {
        if (n != "xl/worksheets/sheet1.xml" && n != "xl/sharedStrings.xml") m.emplace_back(n, d);
    }
    hoja.nombre = "xl/worksheets/sheet1.xml";
    m.push_back(std::move(hoja));
    MiembroZip sst = textos.value_or(MiembroZip("", apoyo::compartidos_xml({})));
    sst.nombre = "xl/sharedStrings.xml";
    m.push_back(std::move(sst));
    return apoyo::guardar_imagen(apoyo::zip(m));
}

std::string hoja(const std::string& filas) { return apoyo::hoja_xml(CABECERA + filas); }

// A member of `comprimido` bytes of deflate data that declares `tamano`
// bytes inflated. Its data are damaged: a member opened for reading fails in
// the inflater, never with the damaged-file message of a refused one.
MiembroZip declarado(std::uint64_t tamano, std::uint64_t comprimido) {
    return MiembroZip("", std::string(comprimido, '\0'), false, static_cast<std::uint32_t>(tamano), 0, std::uint16_t{8});
}

// A text file with one record of `campos` fields.
std::string csv_de(std::size_t campos) {
    const std::string ruta = apoyo::nueva_carpeta("campos") + "/c.csv";
    apoyo::escribir(ruta, "a" + std::string(campos - 1, ';') + "\n1\n");
    return ruta;
}

std::string fichero_de(std::uint64_t tamano) {
    const std::string ruta = apoyo::nueva_carpeta("fichero") + "/f.csv";
    apoyo::escribir(ruta, "a\n");
    std::filesystem::resize_file(ruta, tamano);  // sparse where the system allows it
    return ruta;
}

// Rows of a random mobile each, until the sheet holds `bytes` bytes: a sheet
// that compresses as real data does.
std::string filas_reales(std::size_t bytes) {
    std::string r;
    std::uint64_t x = 88172645463325252ull;
    while (r.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        r += "<row><c><v>" + std::to_string(600000000 + x % 99999999) + "</v></c></row>";
    }
    return r;
}

std::string repetido(const std::string& s, std::size_t bytes) {
    std::string r;
    while (r.size() < bytes) r += s;
    return r;
}

// A stored shared-strings part of `n` empty items.
MiembroZip textos(std::size_t n) {
    return MiembroZip("", "<sst xmlns=\"" + apoyo::NS_HOJA + "\">" + repetido("<si/>", 5 * n) + "</sst>", false);
}

struct Caso {
    const char* limite;
    std::function<std::string()> al_limite;  // the file at the bound
    std::string al_limite_da;                // what reading it gives
    std::function<std::string()> pasado;     // just past it: refused
    std::string pasado_da;
    bool solo_hojas = false;  // the sheet list alone is asked for
};

TEST(Limites, CadaLimiteSeCumple) {
    const std::string danado = apoyo::DANADO;
    // What the inflater says of the damaged data behind a member it opens.
    const std::string roto = apoyo::datos_danados("xl/worksheets/sheet1.xml");
    const std::string textos_rotos = apoyo::datos_danados("xl/sharedStrings.xml");
    ASSERT_EQ(leer(libro_con(declarado(100, 8))), roto);
    const std::string columnas =
        "El fichero tiene una fila con más de 16.384 columnas. Revisa el separador o divide el fichero.";

    const std::vector<Caso> casos = {
        {"MAX_FICHERO", [] { return fichero_de(lector::MAX_FICHERO); }, SIN_ERROR,
         [] { return fichero_de(lector::MAX_FICHERO + 1); },
         "No se puede abrir el fichero: es demasiado grande (más de 512 MiB).", true},
        // Each declares a size past its bound with enough data that its
        // inflation alone would pass.
        {"MAX_PARTE",
         [] {
             return libro_con(MiembroZip("", hoja("")),
                              declarado(lector::MAX_PARTE, lector::MAX_PARTE / lector::PROPORCION_MAXIMA + 1));
         },
         textos_rotos,
         [] {
             return libro_con(MiembroZip("", hoja("")),
                              declarado(lector::MAX_PARTE + 1, lector::MAX_PARTE / lector::PROPORCION_MAXIMA + 1));
         },
         danado},
        {"MAX_HOJA", [] { return libro_con(declarado(lector::MAX_HOJA, lector::MAX_HOJA / lector::PROPORCION_MAXIMA + 1)); },
         roto,
         [] { return libro_con(declarado(lector::MAX_HOJA + 1, lector::MAX_HOJA / lector::PROPORCION_MAXIMA + 1)); },
         danado},
        // A sheet of empty rows compresses about 1000:1: read within the
        // grace, refused past it as too large (the file is not damaged); a
        // sheet past the grace that compresses as real data does is read.
        {"GRACIA_PROPORCION",
         [] { return libro_con(MiembroZip("", hoja(repetido("<row/>", lector::GRACIA_PROPORCION - 1024)))); }, SIN_ERROR,
         [] { return libro_con(MiembroZip("", hoja(repetido("<row/>", lector::GRACIA_PROPORCION + 1)))); },
         lector::DEMASIADO_GRANDE},
        {"PROPORCION_MAXIMA",
         [] { return libro_con(MiembroZip("", hoja(filas_reales(lector::GRACIA_PROPORCION + 1)))); }, SIN_ERROR,
         [] {
             return libro_con(declarado(lector::GRACIA_PROPORCION + 1,
                                        (lector::GRACIA_PROPORCION + 1) / lector::PROPORCION_MAXIMA - 1));
         },
         lector::DEMASIADO_GRANDE},
        // The sheet's root and sheetData hold the other elements.
        {"MAX_PROFUNDIDAD",
         [] {
             const std::size_t n = lector::MAX_PROFUNDIDAD - 2;
             return libro_con(MiembroZip("", hoja(repetido("<x>", 3 * n) + repetido("</x>", 4 * n))));
         },
         SIN_ERROR,
         [] {
             const std::size_t n = lector::MAX_PROFUNDIDAD - 1;
             return libro_con(MiembroZip("", hoja(repetido("<x>", 3 * n) + repetido("</x>", 4 * n))));
         },
         danado},
        // Stored: a long comment compresses far past the bound on inflation.
        // The bound holds to within one chunk of the read.
        {"MAX_TOKEN",
         [] {
             return libro_con(MiembroZip("", hoja("<!--" + std::string(lector::MAX_TOKEN - 128 * 1024, 'a') + "-->"), false));
         },
         SIN_ERROR,
         [] { return libro_con(MiembroZip("", hoja("<!--" + std::string(lector::MAX_TOKEN, 'a') + "-->"), false)); },
         danado},
        {"MAX_COLUMNA", [] { return libro_con(MiembroZip("", hoja("<row><c r=\"XFD2\"><v>1</v></c></row>"))); },
         SIN_ERROR, [] { return libro_con(MiembroZip("", hoja("<row><c r=\"XFE2\"><v>1</v></c></row>"))); }, danado},
        {"MAX_COMPARTIDOS", [] { return libro_con(MiembroZip("", hoja("")), textos(lector::MAX_COMPARTIDOS)); },
         SIN_ERROR, [] { return libro_con(MiembroZip("", hoja("")), textos(lector::MAX_COMPARTIDOS + 1)); }, danado},
        {"MAX_CAMPOS", [] { return csv_de(lector::MAX_CAMPOS); }, SIN_ERROR,
         [] { return csv_de(lector::MAX_CAMPOS + 1); }, columnas},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(leer(c.al_limite(), c.solo_hojas), c.al_limite_da) << c.limite << " (al límite)";
        EXPECT_EQ(leer(c.pasado(), c.solo_hojas), c.pasado_da) << c.limite << " (pasado)";
    }
}

TEST(Limites, LosTextosCompartidosCuentanEnElPresupuestoDeLaLectura) {
    // Four shared strings of 100,000 letters (400 kB once read, more while
    // their list grows) and four rows that show them (400 kB): each half
    // fits the budget, both together do not.
    std::vector<std::string> largos;
    for (char c = 'a'; c < 'e'; ++c) largos.emplace_back(100'000, c);
    std::string filas = CABECERA;
    for (int i = 0; i < 4; ++i) filas += "<row><c t=\"s\"><v>" + std::to_string(i) + "</v></c></row>";
    const std::string ruta =
        apoyo::guardar_libro(apoyo::libro_simple(filas, std::nullopt, apoyo::compartidos_xml(largos)));
    const auto leer_con = [&](std::size_t limite, std::optional<std::int64_t> max_filas) {
        return apoyo::lectura_de([&] {
            lector::Paquete z = lector::_abrir_zip(ruta);
            lector::Presupuesto p(limite);
            lector::_tabla([&](const lector::Receptor& r) { lector::_filas_xlsx(z, std::nullopt, r, &p); }, max_filas, p);
        });
    };
    EXPECT_EQ(leer_con(800'000, 0), SIN_ERROR);
    EXPECT_EQ(leer_con(800'000, std::nullopt), lector::DEMASIADO_GRANDE);
    EXPECT_EQ(leer_con(1'000'000, std::nullopt), SIN_ERROR);
}

}  // namespace
