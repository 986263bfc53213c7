// Reading one table from a spreadsheet file: the table record, the reading
// error and the reader's two entries.
#pragma once

#include <cstdint>
#include <optional>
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

// An integer beyond the 64-bit range, kept as its decimal digits (with a
// leading "-" when negative, no leading zeros). It stays an integer: the JSON
// replies write it as a number token.
struct EnteroGrande {
    std::string digitos;
    bool operator==(const EnteroGrande&) const = default;
};

// A cell: text, an integer, a real number or a calendar date.
using Celda = std::variant<std::string, std::int64_t, double, Fecha, EnteroGrande>;

// The one table read from a file.
struct Tabla {
    std::vector<std::string> cabeceras;    // one header per column, never empty
    // Rows kept, in file order. A row may be shorter than the headers: the
    // missing cells at its end are empty texts (the padding is not stored).
    std::vector<std::vector<Celda>> filas;
    std::int64_t total = 0;                 // all non-empty data rows of the sheet
};

// A file that cannot be read as a table; the message is for the user.
class ErrorLectura : public ErrorUsuario {
public:
    using ErrorUsuario::ErrorUsuario;
};

// The sheet names of a workbook in workbook order, none for a sheet without
// a name; ["CSV"] for a text file. Raises ErrorLectura.
std::vector<std::optional<std::string>> hojas(const std::string& ruta);

// Reads one table: the first sheet of a workbook (or the sheet named `hoja`;
// a sheet without a name has no name to match, not even the empty text),
// or the text file (`hoja` ignored), keeping at most `max_filas` data rows
// (all when none) while `total` counts every non-empty data row.
// Raises ErrorLectura for faults of the file that the user can act on.
Tabla leer(const std::string& ruta, const std::optional<std::string>& hoja = std::nullopt,
           std::optional<std::int64_t> max_filas = std::nullopt);

}  // namespace lector
