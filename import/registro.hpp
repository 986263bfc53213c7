// Cell values as customer data, and the row record of one data row.
//
// The table's rows may be shorter than its headers; the missing cells at
// the end of a row are read as empty texts wherever a cell is looked at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/valores.hpp"
#include "import/lector.hpp"

namespace importar {

using lector::Celda;
using lector::CeldaVista;

// ---- Cell values and row records ----

// The text of a cell: a date as year-month-day, a whole real as the integer
// of the same value, a text trimmed, numbers in their shortest form.
std::string _texto(const CeldaVista& v);
std::string _texto(const Celda& v);

// The year-month-day form of a birth date, or no value: a date cell, or a
// text of the form d/m/yyyy, d.m.yyyy (either separator), yyyy-m-d or
// d-m-yyyy that names a real calendar date. The first form that covers the
// text decides alone.
std::optional<std::string> _fecha(const CeldaVista& v);
std::optional<std::string> _fecha(const Celda& v);

// "si", "no" or no value, by the folded text of the cell.
std::optional<std::string> _consentimiento(const CeldaVista& v);
std::optional<std::string> _consentimiento(const Celda& v);

// The customer columns that a row record fills, in the order of `campos`.
inline constexpr std::array<std::string_view, 7> COLUMNAS = {"nombre",    "apellidos",        "poblacion", "provincia",
                                                             "cp",        "fecha_nacimiento", "notas"};

// What one data row says about one customer.
struct Registro {
    // Non-empty trimmed texts by the position of their column in COLUMNAS.
    std::array<std::optional<std::string>, COLUMNAS.size()> campos;
    // Free fields in the order of their first appearance; values non-empty.
    std::vector<std::pair<std::string, std::string>> extra;
    std::vector<std::string> etiquetas;
    std::optional<std::string> consentimiento;  // "si", "no" or none
    // The last mobile column's cell as the table holds it; none when no
    // column of the row is mapped to "movil".
    std::optional<Celda> movil_crudo;

    // The value of a customer column by name, or none.
    const std::optional<std::string>& campo(std::string_view columna) const;
};

// The row record of `fila` under a validated mapping. The row counts as
// `ancho` cells wide (empty texts after its last cell; its own length when
// `ancho` is smaller); cells and mapping members are paired by position up
// to the shorter of the mapping and that width.
Registro _registro(const std::vector<Celda>& fila, const std::vector<std::string>& mapeo, std::size_t ancho = 0);

// What one member of a validated mapping feeds, read once for all the rows.
struct Destino {
    enum class Tipo { Nada, Movil, NombreCompleto, Fecha, Etiquetas, Consentimiento, Libre, Cp, Campo };
    Tipo tipo = Tipo::Nada;
    std::size_t campo = 0;  // the position in COLUMNAS of a Campo
    std::string libre;      // the name of a free field, trimmed
};
// The members of a mapping, with the count of the columns before each
// position that feed the mobile and the consent (the two that an empty cell
// changes), one more than the members.
struct Destinos {
    std::vector<Destino> lista;
    std::vector<std::uint32_t> moviles;
    std::vector<std::uint32_t> consentimientos;
};
Destinos _destinos(const std::vector<std::string>& mapeo);

// The same record for a row of a table, made in `r` (emptied first, its
// room kept for the next row).
void _registro(const lector::FilaTabla& fila, const Destinos& destinos, std::size_t ancho, Registro& r);

// A cell as a JSON value: dates as year-month-day text, integers beyond 64
// bits as `valores::entero_grande`, the rest unchanged.
Json celda_json(const CeldaVista& v);
Json celda_json(const Celda& v);

}  // namespace importar
