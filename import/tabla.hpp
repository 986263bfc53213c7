// The reader's shared core: the decision between workbook and text file and
// the shaping of a source's raw rows into a table. Private to the reader:
// lector.cpp and the tests include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "import/fuentes.hpp"
#include "import/lector.hpp"

namespace lector {

// The signature of the Compound File Binary Format (old .xls workbooks and
// password-protected ones).
inline constexpr std::string_view OLE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The kind of the file at `ruta` from its first 8 bytes and its name: "xlsx"
// or "csv". Raises ErrorLectura for a file that cannot be opened, an old or
// protected workbook, and binary content in a file not named as text.
std::string _tipo(const std::string& ruta);

// True when every cell of the row is absent or a text made only of white
// space (a row without cells too).
bool _vacia(const Fila& fila);

// A row source: pushes all of its rows, in order, to the receiver it is given.
using Fuente = std::function<void(const Receptor&)>;

// What one reading may hold in memory: the text it is read from (and, while
// a text file is decoded, its bytes beside it) and the kept rows, as the
// allocator holds them. A customer file stays far below it (100,000 rows of
// 10 columns take about 50 MB); a damaged or hostile file (millions of
// one-letter lines, sheets whose rows all reach the last column, a text that
// would triple when decoded) is refused before the reading takes 1 GB.
inline constexpr std::size_t LIMITE_MEMORIA_TABLA = std::size_t{800} << 20;

// The message of a file that would pass the bound.
inline constexpr const char* DEMASIADO_GRANDE =
    "El fichero es demasiado grande para importarlo de una vez. Divídelo en varios ficheros más pequeños.";

// The memory that one reading holds, charged and given back as the reading
// goes.
class Presupuesto {
public:
    explicit Presupuesto(std::size_t limite) : limite_(limite) {}
    // Charges `bytes`; ErrorLectura DEMASIADO_GRANDE when the total would
    // pass the limit (nothing is charged then).
    void cargar(std::size_t bytes);
    void descargar(std::size_t bytes) { usado_ -= bytes < usado_ ? bytes : usado_; }
    std::size_t usado() const { return usado_; }

private:
    std::size_t limite_;
    std::size_t usado_ = 0;
};

// The heap block that an allocation of `n` bytes takes (the allocator's
// header, rounded to 16 bytes): what the budget charges for it.
inline std::size_t bloque(std::size_t n) { return n < 24 ? 32 : (n + 8 + 15) & ~std::size_t{15}; }

// Shapes the rows of `fuente` into a table: the first non-empty row gives the
// headers, empty rows are dropped, at most `max_filas` data rows are kept
// (all when none) and `total` counts every non-empty data row. Raises
// ErrorLectura "El fichero está vacío." when no row is non-empty, and
// ErrorLectura DEMASIADO_GRANDE when the kept rows, with what the source
// charged to the same budget, would take more than its limit; the source's
// own errors pass unchanged.
Tabla _tabla(const Fuente& fuente, std::optional<std::int64_t> max_filas, Presupuesto& presupuesto);
Tabla _tabla(const Fuente& fuente, std::optional<std::int64_t> max_filas,
             std::size_t limite_memoria = LIMITE_MEMORIA_TABLA);

}  // namespace lector
