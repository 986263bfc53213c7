// Benchmark support: the Spanish customer data of the generated test files,
// and the package of a one-sheet workbook around a sheet and its shared
// strings, as a spreadsheet program lays it out.
#pragma once

#include <string>
#include <vector>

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

// The zip image of a workbook whose one sheet "Clientes" is `hoja` (a whole
// worksheet part), with the shared-strings part `compartidos` and a styles
// part whose style 1 is the built-in date format 14.
inline std::string libro_de_una_hoja(const std::string& hoja, const std::string& compartidos) {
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
        {"xl/styles.xml", "<styleSheet xmlns=\"" + NS_HOJA +
                              "\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" "
                              "applyNumberFormat=\"1\"/></cellXfs></styleSheet>"},
        {"xl/sharedStrings.xml", compartidos},
        {"xl/worksheets/sheet1.xml", hoja},
    });
}

}  // namespace bench
