// Benchmark support: the Spanish customer data of the generated test files,
// and the package of a one-sheet workbook around a sheet and its shared
// strings, as a spreadsheet program lays it out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "tests/apoyo/zip.hpp"

namespace bench {

inline const std::vector<std::string> NOMBRES = {"María José", "Juan", "Íñigo", "Pedro", "Ángela", "Lucía",
                                                 "José Luis", "Óscar", "Nuria", "Begoña", "Raúl", "Carmen"};
inline const std::vector<std::string> APELLIDOS = {"Núñez García", "López", "Pérez Muñoz", "Sánchez", "Martín",
                                                   "Gómez Díaz", "Ruiz", "Fernández", "Álvarez", "Iglesias"};
inline const std::vector<std::string> POBLACIONES = {"Logroño", "A Coruña", "Cádiz", "Málaga", "Ávila",
                                                     "León", "Córdoba", "Vitoria-Gasteiz", "Jaén", "Alcalá de Henares"};
inline const std::vector<std::string> PROVINCIAS = {"La Rioja", "A Coruña", "Cádiz", "Málaga", "Ávila",
                                                    "León", "Córdoba", "Álava", "Jaén", "Madrid"};

inline const std::string NS_HOJA = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A styles part whose style 1 is the built-in date format 14.
inline const std::string ESTILOS = "<styleSheet xmlns=\"" + NS_HOJA +
                                   "\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" "
                                   "applyNumberFormat=\"1\"/></cellXfs></styleSheet>";

// The zip image of a workbook whose one sheet "Clientes" is `hoja` (a whole
// worksheet part), with the shared-strings part `compartidos` and the
// styles part `estilos`.
inline std::string libro_de_una_hoja(apoyo::MiembroZip hoja, const std::string& compartidos,
                                     const std::string& estilos = ESTILOS) {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string paq = "http://schemas.openxmlformats.org/package/2006/relationships";
    return apoyo::zip({
        {"_rels/.rels", "<Relationships xmlns=\"" + paq + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + NS_HOJA + "\" xmlns:r=\"" + rel +
                                "\"><sheets><sheet name=\"Clientes\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"" + paq + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
             "/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel +
             "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
        {"xl/styles.xml", estilos},
        {"xl/sharedStrings.xml", compartidos},
        std::move(hoja),
    });
}

inline std::string libro_de_una_hoja(const std::string& hoja, const std::string& compartidos,
                                     const std::string& estilos = ESTILOS) {
    return libro_de_una_hoja(apoyo::MiembroZip("xl/worksheets/sheet1.xml", hoja), compartidos, estilos);
}

// The sheet member made of `cabeza`, the texts `trozo(i)` for i from 0 to
// `veces` - 1, and `cola`, deflated as it is made: the sheet is never whole
// in memory (up to 4 GiB inflated).
template <class F>
apoyo::MiembroZip hoja_desinflada(const std::string& cabeza, F&& trozo, std::uint64_t veces, const std::string& cola) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string salida;
    std::vector<char> buf(1 << 16);
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t tamano = 0;
    auto meter = [&](const std::string& d, int modo) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size()));
        tamano += d.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
        z.avail_in = static_cast<uInt>(d.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, modo);
            salida.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    meter(cabeza, Z_NO_FLUSH);
    std::string lote;
    for (std::uint64_t i = 0; i < veces; ++i) {
        lote += trozo(i);
        if (lote.size() >= (1u << 20)) {
            meter(lote, Z_NO_FLUSH);
            lote.clear();
        }
    }
    meter(lote + cola, Z_FINISH);
    deflateEnd(&z);
    return apoyo::MiembroZip("xl/worksheets/sheet1.xml", std::move(salida), false, static_cast<std::uint32_t>(tamano),
                             static_cast<std::uint32_t>(crc), std::uint16_t{8});
}

}  // namespace bench
