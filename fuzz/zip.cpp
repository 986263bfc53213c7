// Fuzz target: the reader's zip layer against libzip on the same archive
// image (tests/apoyo/zip_libzip.hpp): both must give the same member list,
// the same contents and the same refusals, save where the engine's own rules
// refuse what libzip reads, which the image itself must show. On its own,
// every member is read to its end: a member that reads without an error gave
// exactly its declared size, and a name finds the first entry that bears it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/errores.hpp"
#include "import/zip.hpp"
#include "tests/apoyo/zip.hpp"
#include "tests/apoyo/zip_libzip.hpp"

namespace {

// Inflated bytes one input may take, so that many entries over one highly
// compressed stream do not turn into a time-out.
constexpr std::uint64_t MAX_SALIDA = 64ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
    const std::string imagen(reinterpret_cast<const char*>(datos), n);
    const apoyo::LecturaZip propio = apoyo::con_propio(imagen, MAX_SALIDA);
    apoyo::LecturaZip libzip = apoyo::con_libzip(imagen, MAX_SALIDA);
    // libzip takes an empty file for an empty archive; it is no zip archive.
    if (imagen.empty()) libzip = apoyo::LecturaZip{lector::DANADO, {}, {}, {}};
    if (!apoyo::explicado(imagen, propio, libzip)) {
        std::fprintf(stderr, "%s\n", apoyo::diferencia(libzip, propio).c_str());
        std::abort();
    }

    std::unique_ptr<lector::zip::Archivo> a;
    try {
        a = std::make_unique<lector::zip::Archivo>(std::make_unique<apoyo::FuenteMemoria>(imagen));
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
