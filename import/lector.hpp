// Reading one table from a spreadsheet file: the table record and the
// reading error (the reader itself comes with the import).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/errores.hpp"

namespace lector {

// A calendar date read from a cell (no time of day).
struct Fecha {
    int anio = 1;
    int mes = 1;
    int dia = 1;
    bool operator==(const Fecha&) const = default;
};

// A cell: text, an integer, a real number or a calendar date.
using Celda = std::variant<std::string, std::int64_t, double, Fecha>;

// The one table read from a file.
struct Tabla {
    std::vector<std::string> cabeceras;    // one header per column, never empty
    std::vector<std::vector<Celda>> filas;  // rows kept, each as wide as the headers
    std::int64_t total = 0;                 // all non-empty data rows of the sheet
};

// A file that cannot be read as a table; the message is for the user.
class ErrorLectura : public ErrorOrvela {
public:
    using ErrorOrvela::ErrorOrvela;
};

}  // namespace lector
