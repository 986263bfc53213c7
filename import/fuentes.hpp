// The row sources behind `lector::leer`: the text-file source and the
// workbook package with its sheet source. Private to the reader: only
// lector.cpp and the tests include this header.
//
// A source pushes its rows, in file order, to a receiver. A cell as a source
// gives it is a view: its texts point into the source's own buffers and stay
// valid only while the receiver runs, so that a source never copies a cell
// that nobody keeps. The row itself is reused between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "import/lector.hpp"

namespace lector {

// The digits of an integer beyond 64 bits, as a view.
struct EnteroGrandeVista {
    std::string_view digitos;
};

// A cell as a source yields it: absent (monostate), text, integer, real,
// date or an integer beyond 64 bits.
using CeldaVista = std::variant<std::monostate, std::string_view, std::int64_t, double, Fecha, EnteroGrandeVista>;

// One raw row; rows of one source may differ in length.
using Fila = std::vector<CeldaVista>;

// Receives each row of a source in order.
using Receptor = std::function<void(const Fila&)>;

class Presupuesto;

// Text files: decodes the whole file and pushes its records, every cell a
// text. Errors of opening or reading the file after the probe reach the
// caller as they are. With a budget, the file's bytes and its text are
// charged to it (see lector::Presupuesto in tabla.hpp).
void _filas_csv(const std::string& ruta, const Receptor& receptor, Presupuesto* presupuesto = nullptr);

// An open workbook package; released when the pointer goes.
class Paquete;
struct LiberarPaquete {
    void operator()(Paquete* z) const;
};
using PaquetePtr = std::unique_ptr<Paquete, LiberarPaquete>;

// Opens and indexes the package. Raises ErrorLectura for a file that is not
// a readable workbook.
PaquetePtr _abrir_zip(const std::string& ruta);

// The (sheet name, sheet part) pairs of an open package, in workbook order.
std::vector<std::pair<std::string, std::string>> _hojas_xlsx(Paquete& z);

// Streams the rows of one sheet (the first when `hoja` is none) to
// `receptor`. Raises ErrorLectura for a missing sheet and the named faults.
void _filas_xlsx(Paquete& z, const std::optional<std::string>& hoja, const Receptor& receptor);

}  // namespace lector
