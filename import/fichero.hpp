// Reading the reader's input files: only regular files of at most 512 MiB,
// checked on the opened handle (a FIFO or a device never blocks the caller),
// with the path taken as UTF-8 (the wide file API on Windows). Private to the
// reader.
#pragma once

#include <cstdint>
#include <string>

#include "common/errores.hpp"
#include "import/limites.hpp"

namespace lector {

// A failure to open or read a file; `what()` is the system's reason text, or
// the reader's own for a refusal (not a regular file, too large).
class ErrorFichero : public ErrorOrvela {
public:
    ErrorFichero(bool no_existe, bool rechazo, const std::string& motivo)
        : ErrorOrvela(motivo), no_existe_(no_existe), rechazo_(rechazo) {}
    // No such file (also a path holding a NUL character).
    bool no_existe() const { return no_existe_; }
    // Refused by the reader's own bounds rather than by the system.
    bool rechazo() const { return rechazo_; }

private:
    bool no_existe_;
    bool rechazo_;
};

// The first `n` bytes of the file (fewer when it is shorter). Throws
// ErrorFichero when the file cannot be opened or read, is not a regular file
// or is larger than MAX_FICHERO.
std::string _leer_inicio(const std::string& ruta, std::size_t n);

// The whole file. Throws ErrorFichero as `_leer_inicio` does.
std::string _leer_todo(const std::string& ruta);

// The file opened for reading as a C runtime descriptor, which the caller
// closes (for a reader that takes one). Throws ErrorFichero as `_leer_inicio` does.
int _abrir_descriptor(const std::string& ruta);

}  // namespace lector
