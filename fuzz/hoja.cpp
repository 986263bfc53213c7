// Fuzz target: lector::leer on a well-formed package whose XML parts come
// from the input, so that the mutations reach the parsers rather than the
// zip layer. The input is split at its first two NUL bytes into the shared
// strings, the styles and the sheet (missing pieces stay empty).
#include <string>
#include <string_view>

#include "entrada.hpp"
#include "tests/apoyo/zip.hpp"

namespace {

const std::string NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string PAQ = "http://schemas.openxmlformats.org/package/2006/relationships";

std::string_view trozo(std::string_view& resto) {
    const std::size_t nul = resto.find('\0');
    const std::string_view t = resto.substr(0, nul);
    resto = nul == std::string_view::npos ? std::string_view() : resto.substr(nul + 1);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
    std::string_view resto(reinterpret_cast<const char*>(datos), n);
    const std::string_view textos = trozo(resto);
    const std::string_view estilos = trozo(resto);
    const std::string_view hoja = resto;
    const std::string imagen = apoyo::zip({
        {"_rels/.rels", "<Relationships xmlns=\"" + PAQ + "\"><Relationship Id=\"a\" Type=\"" + REL +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>",
         false},
        {"xl/workbook.xml", "<workbook xmlns=\"" + NS + "\" xmlns:r=\"" + REL +
                                "\"><sheets><sheet name=\"H\" r:id=\"a\"/></sheets></workbook>",
         false},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"" + PAQ + "\"><Relationship Id=\"a\" Type=\"" + REL +
             "/worksheet\" Target=\"h.xml\"/><Relationship Id=\"b\" Type=\"" + REL +
             "/sharedStrings\" Target=\"t.xml\"/><Relationship Id=\"c\" Type=\"" + REL +
             "/styles\" Target=\"e.xml\"/></Relationships>",
         false},
        {"xl/t.xml", std::string(textos), false},
        {"xl/e.xml", std::string(estilos), false},
        {"xl/h.xml", std::string(hoja), false},
    });
    fuzz::leer_imagen(reinterpret_cast<const std::uint8_t*>(imagen.data()), imagen.size(), ".xlsx");
    return 0;
}
