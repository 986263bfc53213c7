// Test support: hand-made workbook packages and the rows a reader gives for
// them, written as short texts so that tables of cases stay readable.
#pragma once

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apoyo.hpp"
#include "import/hoja.hpp"
#include "zip.hpp"

namespace apoyo {

inline const std::string NS_HOJA = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const std::string NS_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline const std::string NS_PAQ = "http://schemas.openxmlformats.org/package/2006/relationships";
inline const std::string TIPO_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A relationships part from (id, type ending, target) triples.
inline std::string relaciones(const std::vector<std::vector<std::string>>& rels) {
    std::string r = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"" + NS_PAQ + "\">";
    for (const auto& x : rels) {
        r += "<Relationship Id=\"" + x[0] + "\" Type=\"" + TIPO_REL + x[1] + "\" Target=\"" + x[2] + "\"/>";
    }
    return r + "</Relationships>";
}

// A worksheet part with `filas` as its sheetData.
inline std::string hoja_xml(const std::string& filas) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + NS_HOJA + "\"><sheetData>" + filas +
           "</sheetData></worksheet>";
}

// A shared-strings part holding these texts.
inline std::string compartidos_xml(const std::vector<std::string>& textos) {
    std::string r = "<sst xmlns=\"" + NS_HOJA + "\">";
    for (const std::string& t : textos) r += "<si><t>" + t + "</t></si>";
    return r + "</sst>";
}

// A styles part: custom formats (id, code) and cell styles by format id.
inline std::string estilos_xml(const std::vector<std::pair<int, std::string>>& formatos, const std::vector<int>& xfs) {
    std::string r = "<styleSheet xmlns=\"" + NS_HOJA + "\"><numFmts>";
    for (const auto& [id, codigo] : formatos) {
        r += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + codigo + "\"/>";
    }
    r += "</numFmts><cellXfs>";
    for (const int x : xfs) r += "<xf numFmtId=\"" + std::to_string(x) + "\"/>";
    return r + "</cellXfs></styleSheet>";
}

// The parts of a one-sheet workbook ("Hoja1") with `filas`, and the styles
// and shared-strings parts when given.
inline std::map<std::string, std::string> libro_simple(const std::string& filas,
                                                       const std::optional<std::string>& estilos = std::nullopt,
                                                       const std::optional<std::string>& textos = std::nullopt) {
    std::map<std::string, std::string> p;
    p["_rels/.rels"] = relaciones({{"rId1", "officeDocument", "xl/workbook.xml"}});
    p["xl/workbook.xml"] = "<workbook xmlns=\"" + NS_HOJA + "\" xmlns:r=\"" + NS_REL +
                           "\"><sheets><sheet name=\"Hoja1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    std::vector<std::vector<std::string>> rels = {{"rId1", "worksheet", "worksheets/sheet1.xml"}};
    if (estilos) {
        rels.push_back({"rId2", "styles", "styles.xml"});
        p["xl/styles.xml"] = *estilos;
    }
    if (textos) {
        rels.push_back({"rId3", "sharedStrings", "sharedStrings.xml"});
        p["xl/sharedStrings.xml"] = *textos;
    }
    p["xl/_rels/workbook.xml.rels"] = relaciones(rels);
    p["xl/worksheets/sheet1.xml"] = hoja_xml(filas);
    return p;
}

// With ORVELA_SEMILLAS set, keeps a copy of a zip image in that folder
// (seeds for the fuzz target).
inline void guardar_semilla(const std::string& imagen) {
    if (const char* semillas = std::getenv("ORVELA_SEMILLAS")) {
        static int n = 0;
        escribir(std::string(semillas) + "/" + std::to_string(
#ifdef _WIN32
                     ::_getpid()
#else
                     ::getpid()
#endif
                         ) + "-" + std::to_string(++n) + ".xlsx",
                 imagen);
    }
}

// Writes a zip image to a new file and returns its path.
inline std::string guardar_imagen(const std::string& imagen, const std::string& nombre = "l.xlsx") {
    const std::string ruta = unir(nueva_carpeta("libro"), nombre);
    escribir(ruta, imagen);
    guardar_semilla(imagen);
    return ruta;
}

// Writes the parts as a zip file (deflated members) and returns its path.
// A seed is also kept with the members stored, whose XML a fuzzer can change.
inline std::string guardar_libro(const std::map<std::string, std::string>& partes, const std::string& nombre = "l.xlsx") {
    std::vector<MiembroZip> m;
    std::vector<MiembroZip> guardados;
    for (const auto& [n, d] : partes) {
        m.push_back({n, d});
        guardados.push_back({n, d, false});
    }
    guardar_semilla(zip(guardados));
    return guardar_imagen(zip(m), nombre);
}

// The short text of a cell: "-" none, "s:" text, "i:" integer, "r:" real,
// "f:" date, "g:" integer beyond 64 bits.
inline std::string celda_texto(const lector::CeldaVista& c) {
    struct V {
        std::string operator()(std::monostate) const { return "-"; }
        std::string operator()(std::string_view s) const { return "s:" + std::string(s); }
        std::string operator()(std::int64_t i) const { return "i:" + std::to_string(i); }
        std::string operator()(double d) const { return "r:" + valores::real_a_texto(d); }
        std::string operator()(const lector::Fecha& f) const {
            char b[32];
            std::snprintf(b, sizeof b, "f:%04d-%02d-%02d", f.anio, f.mes, f.dia);
            return b;
        }
        std::string operator()(lector::EnteroGrandeVista g) const { return "g:" + std::string(g.digitos); }
    };
    return std::visit(V{}, c);
}

// A row as its cells' short texts joined by "|".
inline std::string fila_texto(const lector::Fila& f) {
    std::string r;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i > 0) r += "|";
        r += celda_texto(f[i]);
    }
    return r;
}

// Every row of a sheet of the workbook at `ruta`, as short texts.
inline std::vector<std::string> filas_de(const std::string& ruta, const std::optional<std::string>& hoja = std::nullopt) {
    std::vector<std::string> r;
    lector::Paquete z = lector::_abrir_zip(ruta);
    lector::_filas_xlsx(z, hoja, [&](const lector::Fila& f) { r.push_back(fila_texto(f)); });
    return r;
}

// The (sheet name, sheet part) pairs of an open package, in workbook order,
// a sheet without a name as the empty text.
inline std::vector<std::pair<std::string, std::string>> hojas_xlsx(lector::Paquete& z) {
    std::vector<std::pair<std::string, std::string>> r;
    for (auto& [n, parte] : lector::_hojas(z)) r.emplace_back(n.value_or(""), std::move(parte));
    return r;
}

// The message of the reading error that `f` raises, or "(sin error)".
template <class F>
std::string lectura_de(F&& f) {
    try {
        f();
    } catch (const lector::ErrorLectura& e) {
        return e.what();
    }
    return "(sin error)";
}

inline const std::string DANADO = "El fichero está dañado o no es un Excel (.xlsx) válido.";

}  // namespace apoyo
