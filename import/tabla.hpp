// The reader's shared core: the decision between workbook and text file and
// the shaping of a source's raw rows into a table. Private to the reader:
// lector.cpp and the tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "import/fila.hpp"
#include "import/limites.hpp"
#include "import/tipos.hpp"

namespace lector {

// The signature of the Compound File Binary Format (old .xls workbooks and
// password-protected ones).
inline constexpr std::string_view OLE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The kind of a file to read.
enum class TipoFichero { xlsx, csv };

// The kind of the file at `ruta` from its first 8 bytes and its name. Raises
// ErrorLectura for a file that cannot be opened, an old or protected
// workbook, and binary content in a file not named as text.
TipoFichero _tipo(const std::string& ruta);

// True when every cell of the row is absent or a text made only of white
// space (a row without cells too).
bool _vacia(const Fila& fila);

// A row source: pushes all of its rows, in order, to the receiver it is given.
using Emisor = std::function<void(const Receptor&)>;

// Shapes the rows of `emisor` into a table: the first non-empty row gives the
// headers, empty rows are dropped, at most `max_filas` data rows are kept
// (all when none) and `total` counts every non-empty data row. Raises
// ErrorLectura "El fichero está vacío." when no row is non-empty, and
// ErrorLectura DEMASIADO_GRANDE when the kept rows, with what the source
// charged to the same budget, would take more than its limit; the source's
// own errors pass unchanged. A kept row costs what its values take in the
// table's arena (import/tipos.hpp), whatever columns they stand in.
Tabla _tabla(const Emisor& emisor, std::optional<std::int64_t> max_filas, Presupuesto& presupuesto);
Tabla _tabla(const Emisor& emisor, std::optional<std::int64_t> max_filas,
             std::size_t limite_memoria = LIMITE_MEMORIA_TABLA);

}  // namespace lector
