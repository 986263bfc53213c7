// The import routes: preview of a file, analysis and application of an
// import, and the choice of the file in the open dialog. Each takes the body
// record of the request and returns the reply record; failures reach the
// request layer, which turns them into replies. The engine keeps nothing
// between these requests: the path, the sheet and the mapping come every time.
#pragma once

#include <optional>
#include <string>

#include "common/valores.hpp"

namespace server {

// The member `ruta` as text, trimmed of white space and then of double
// quotes at both ends. Raises ErrorApi "Elige el fichero que quieres
// importar." when nothing is left.
std::string _ruta(const Json& d);

// The member `hoja`: none when it is not set, else its text form, passed on
// as it is (the reader ignores it for a text file).
std::optional<std::string> _hoja(const Json& d);

// {hojas, hoja, cabeceras, filas, total, mapeo, campos, fichero}: the sheets
// of the file (null for a sheet without a name), the sheet read (the
// requested one when it is a text that counts as set and names a sheet of the
// file, else the first), its headers, its first 20 data rows (every row as wide as the
// headers, dates as year-month-day text), the count of all data rows, the
// proposed mapping and the import targets. Reads the file twice, writes
// nothing. Raises ErrorApi for a missing path and ErrorLectura for the file.
Json vista_previa(const Json& d);

// The analysis of `importar::analizar` for {ruta, hoja, mapeo}; an unset
// mapping is the empty list. Writes nothing.
Json importar_analizar(const Json& d);

// The result of `importar::aplicar` for {ruta, hoja, mapeo, duplicados};
// `duplicados` is "actualizar" when absent. One transaction.
Json importar_aplicar(const Json& d);

// {"ruta": the path chosen in the open dialog, or null when it was closed
// without a choice}. Waits for as long as the dialog is open.
Json elegir_fichero(const Json& d);

}  // namespace server
