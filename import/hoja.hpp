// The rows of one worksheet: the sheet part is inflated and parsed in
// chunks straight from the archive (a large one inflated on a second thread,
// a few chunks ahead of the parse), and each row goes to the receiver as
// soon as its end tag is parsed, so that about one row of the sheet is held
// at any time. A row holds one value per column (a later cell of a column
// replaces the value in its place), so never more than 16,384 cells however
// many cells it writes; a cell outside any row is never held. `_filas_xlsx`
// is the entry: it builds the workbook record
// (import/libro.hpp) and streams the chosen sheet with `_filas_hoja`; the
// pieces below are the cell rules. Private to the reader.
//
// Bounds (import/limites.hpp): a sheet larger than MAX_HOJA when inflated,
// a cell past column XFD (a reference with more letters, or cells without
// reference running past it) and a row holding more than MAX_PARTE bytes of
// text are a damaged file (ErrorLectura).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "import/fila.hpp"
#include "import/libro.hpp"
#include "import/limites.hpp"
#include "import/paquete.hpp"

namespace lector {

// The workbook source: streams the rows of one sheet (the first when `hoja`
// is none) to `receptor`. Raises ErrorLectura for a missing sheet and the
// named faults. With a budget, what the workbook holds for the whole read
// (its shared strings and style flags) is charged to it (see
// lector::Presupuesto in import/tipos.hpp).
void _filas_xlsx(Paquete& z, const std::optional<std::string>& hoja, const Receptor& receptor,
                 Presupuesto* presupuesto = nullptr);

// Streams the rows of sheet part `parte` of the workbook `libro` (its shared
// strings and styles read) to `receptor`. Raises ErrorLectura "No se
// encuentra la hoja dentro del fichero." when the package has no such part.
void _filas_hoja(Paquete& z, const Libro& libro, const std::string& parte, const Receptor& receptor);

// The 0-based column of cell reference `ref` from its leading capital
// letters; -1 when it does not begin with one. Raises ErrorLectura past XFD.
int _columna(std::string_view ref);

// Reads the number in text `v` into `salida`: an integer text of any size
// stays an integer (EnteroGrandeVista with its digits written to `almacen`,
// which must outlive the view), an integral real below 1e15 in magnitude
// becomes an integer, any other real stays real (infinities and NaN too).
// False, with `salida` untouched, when `v` is not a number.
bool _numero(std::string_view v, CeldaVista& salida, std::string& almacen);

}  // namespace lector
