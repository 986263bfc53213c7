// Reading one table from a spreadsheet file: the reader's two entries. The
// table record, the reading error and the other shared types are in
// import/tipos.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/tipos.hpp"

namespace lector {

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
