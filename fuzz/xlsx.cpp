// Fuzz target: lector::leer on the image of an .xlsx workbook.
#include "entrada.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
    fuzz::leer_imagen(datos, n, ".xlsx");
    return 0;
}
