// The fuzz targets' one step: the input written to a private temporary file
// with the given extension, read whole through lector::leer. A reading error
// is an answer; for a text file (an input that does not start as a zip
// package) any other exception is a fault.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "import/lector.hpp"

namespace fuzz {

inline void leer_imagen(const std::uint8_t* datos, std::size_t n, const char* extension) {
    static const std::string ruta = [&] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvela-fuzz-" +
               std::to_string(::getpid()) + extension;
    }();
    std::FILE* f = std::fopen(ruta.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (n > 0 && std::fwrite(datos, 1, n, f) != n) std::abort();
    std::fclose(f);
    try {
        const lector::Tabla t = lector::leer(ruta);
        // Every kept row fits the headers, which are never empty.
        for (const auto& fila : t.filas) {
            if (fila.size() > t.cabeceras.size()) std::abort();
        }
        for (const auto& c : t.cabeceras) {
            if (c.empty()) std::abort();
        }
        if (t.total < static_cast<std::int64_t>(t.filas.size())) std::abort();
    } catch (const lector::ErrorLectura&) {
        // A file the user is told about.
    } catch (const std::exception&) {
        // Faults of a workbook that reach the caller as they are.
        const bool zip = n >= 2 && datos[0] == 'P' && datos[1] == 'K';
        if (!zip && std::string(extension) != ".xlsx") throw;
    }
}

}  // namespace fuzz
