// Fuzz target: the reader's zip layer on an archive image held in memory.
// Every member is read to its end; a member that reads without an error
// gave exactly its declared size, and a name finds the first entry that
// bears it. The damaged-file error and the zip reader's errors are answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/errores.hpp"
#include "import/zip.hpp"
#include "tests/apoyo/zip.hpp"

namespace {

// Inflated bytes one input may take, so that many entries over one highly
// compressed stream do not turn into a time-out.
constexpr std::uint64_t MAX_SALIDA = 64ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
    std::unique_ptr<lector::zip::Archivo> a;
    try {
        a = std::make_unique<lector::zip::Archivo>(
            std::make_unique<apoyo::FuenteMemoria>(std::string(reinterpret_cast<const char*>(datos), n)));
    } catch (const ErrorOrvela&) {
        return 0;
    }
    std::uint64_t salida = 0;
    static char b[16 * 1024];
    for (std::size_t i = 0; i < a->entradas().size() && salida < MAX_SALIDA; ++i) {
        const lector::zip::Entrada& e = a->entradas()[i];
        const lector::zip::Entrada* primera = a->buscar(e.nombre);
        if (primera == nullptr || primera > &e || primera->nombre != e.nombre) std::abort();
        try {
            lector::zip::Contenido f(*a, e);
            std::uint64_t total = 0;
            for (;;) {
                const std::size_t k = f.leer(b, sizeof b);
                if (k > sizeof b) std::abort();
                total += k;
                salida += k;
                if (total > e.tamano) std::abort();
                if (k == 0 || salida >= MAX_SALIDA) break;
            }
            if (salida < MAX_SALIDA && total != e.tamano) std::abort();
        } catch (const ErrorOrvela&) {
        }
    }
    return 0;
}
