// The workbook record of one read, built once: the workbook part, its
// relationships, the sheet list and the date system, and then, once a sheet
// is chosen, what its sheets share: the date styles (which cell styles show
// a date) and the shared strings. Beside it, the rich-text rule that gives
// the text of a shared string or an inline string, and the integer values of
// the texts the parts hold. Private to the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/limites.hpp"
#include "import/paquete.hpp"
#include "import/tipos.hpp"

namespace lector {

// Built-in number formats that show a date, a time or both.
inline constexpr int FORMATOS_FECHA[] = {14, 15, 16, 17, 18, 19, 20, 21, 22, 45, 46, 47};

// The integer value of a text: optional sign and decimal digits with white
// space around them. `grande` is set when it lies beyond the 64-bit range
// (then `valor` is of no use); `canonico`, when given, receives its digits
// with "-" for a negative value and no leading zeros. Raises ErrorValor when
// the text is not an integer.
struct Entero {
    std::int64_t valor = 0;
    bool grande = false;
};
Entero _entero(std::string_view texto, std::string* canonico = nullptr);

// Whether number-format code `codigo` shows a date (or a time).
bool _es_formato_fecha(std::string_view codigo);

// Per cell style (position in `cellXfs`), whether it shows a date, for the
// workbook whose relationships are `rels`: the styles part is streamed into
// one flag per style, never held. Empty when the workbook names no styles
// part or the part is missing. Raises ErrorLectura for a `numFmt` without
// `numFmtId`, ErrorValor for an id that is not an integer. With a budget,
// the flags are charged to it (and, while the part is read, the custom
// formats).
std::vector<bool> _estilos(Paquete& z, const Relaciones& rels, Presupuesto* presupuesto = nullptr);

// The shared strings in one store, referenced by position.
class Compartidos {
public:
    std::size_t size() const { return tramos_.size(); }
    std::string_view operator[](std::size_t i) const {
        return std::string_view(datos_).substr(tramos_[i].first, tramos_[i].second);
    }
    // Whether the text `t` is (part of) a shared string of this store.
    bool contiene(std::string_view t) const {
        return !t.empty() && std::less_equal<const char*>()(datos_.data(), t.data()) &&
               std::less<const char*>()(t.data(), datos_.data() + datos_.size());
    }

private:
    friend class LectorCompartidos;
    friend Compartidos _compartidos(Paquete& z, const Relaciones& rels, Presupuesto* presupuesto);
    std::string datos_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tramos_;
};

// The shared strings of the workbook whose relationships are `rels` (none
// when it names no such part or the part is missing). Raises ErrorLectura
// past the bounds. With a budget, their text and index are charged to it as
// they are read, and stay charged.
Compartidos _compartidos(Paquete& z, const Relaciones& rels, Presupuesto* presupuesto = nullptr);

// ---- The workbook record ----

struct Libro {
    std::string principal;  // the workbook part
    Relaciones relaciones;  // of the workbook part
    Hojas hojas;            // never empty
    Fecha base{1899, 12, 30};  // the date of serial 0
    // Read by `_leer_compartidos`:
    std::vector<bool> fechas;
    Compartidos textos;
};

// The workbook part read once: its relationships, the sheet list and the
// date system. Raises ErrorLectura as `_hojas` does.
Libro _abrir_libro(Paquete& z);

// The part of the sheet named `hoja` (letter case and spaces count), or of
// the first sheet when none. Raises ErrorLectura "El libro no tiene ninguna
// hoja llamada " followed by `hoja` and a full stop.
const std::string& _parte_de(const Libro& libro, const std::optional<std::string>& hoja);

// Reads the date styles and the shared strings into `libro`, charging them
// to `presupuesto` when given.
void _leer_compartidos(Paquete& z, Libro& libro, Presupuesto* presupuesto = nullptr);

// ---- Rich text, as the streaming parsers follow it ----

// The part an open element plays in the text of a shared or inline string.
enum class Rol : std::uint8_t {
    otro,
    rico,   // a shared-string item or an inline string: gathers the text
    t,      // a text whose character data, up to its first child, counts
    run,    // a rich-text run: its first direct text counts
    celda,  // sheet only
    fila,   // sheet only
    v,      // sheet only: the first direct value of a cell
};

struct Marco {
    Rol rol = Rol::otro;
    bool hijo = false;     // a child element has started
    bool t_visto = false;  // run: its first text has been met
    std::size_t desde = 0;  // t: where its text starts in the string's text
};

// Decodes in place, from byte `desde` of `s` on, the escapes with which the
// format writes a character in a text (of a shared or an inline string):
// "_x", four hexadecimal digits of a UTF-16 code unit and "_". The two
// escapes of a surrogate pair give their one character; a lone surrogate,
// and anything else, stays as written. So "_x000D_" is a carriage return
// and "_x005F_x0041_" (an escaped underscore) the text "_x0041_".
void _desescapar(std::string& s, std::size_t desde = 0);

// The role of an element of local name `local` in the sheet's namespace
// opened inside `padre` under the rich-text rule (Rol::otro when it plays
// none). Elements of other namespaces play none. The text of each `t` is
// decoded (`_desescapar`) once it ends.
inline Rol rol_rico(Marco& padre, std::string_view local) {
    if (padre.rol == Rol::rico) {
        if (local == "t") return Rol::t;
        if (local == "r") return Rol::run;
    } else if (padre.rol == Rol::run && !padre.t_visto && local == "t") {
        padre.t_visto = true;
        return Rol::t;
    }
    return Rol::otro;
}

}  // namespace lector
