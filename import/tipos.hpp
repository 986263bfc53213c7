// The reader's vocabulary, shared by every part of it: the cell values and
// the table a reading gives, the reading error and its two messages of the
// reader's own (a damaged file, a file too large to read at once), and the
// memory budget of one reading. The public entry (import/lector.hpp) and
// the files below it include this header, never the entry.
#pragma once

#include <cstddef>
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

// The message of a workbook that is damaged, is no workbook, or passes a
// bound on its bytes or their shape (import/limites.hpp).
inline constexpr const char* DANADO = "El fichero está dañado o no es un Excel (.xlsx) válido.";

// Raises ErrorLectura with DANADO.
[[noreturn]] inline void danado() { throw ErrorLectura(DANADO); }

// The message of a file whose reading would hold more than its memory bound
// (LIMITE_MEMORIA_TABLA), or that would grow too far when inflated.
inline constexpr const char* DEMASIADO_GRANDE =
    "El fichero es demasiado grande para importarlo de una vez. Divídelo en varios ficheros más pequeños.";

// The memory that one reading holds, charged and given back as the reading
// goes: the text it is read from (the text file's bytes and text, the
// workbook's shared strings and style flags) and the rows it keeps.
class Presupuesto {
public:
    explicit Presupuesto(std::size_t limite) : limite_(limite) {}
    // Charges `bytes`; ErrorLectura DEMASIADO_GRANDE when the total would
    // pass the limit (nothing is charged then).
    void cargar(std::size_t bytes) {
        if (bytes > limite_ - usado_) throw ErrorLectura(DEMASIADO_GRANDE);
        usado_ += bytes;
    }
    void descargar(std::size_t bytes) { usado_ -= bytes < usado_ ? bytes : usado_; }
    std::size_t usado() const { return usado_; }

private:
    std::size_t limite_;
    std::size_t usado_ = 0;
};

}  // namespace lector
