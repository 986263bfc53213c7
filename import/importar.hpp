// Importing customers from one table read by `lector`, in three steps:
// `proponer_mapeo` suggests which customer field each column feeds,
// `analizar` reports what an import would do without writing, and `aplicar`
// writes it in one transaction with its row in the import history.
//
// An import mapping is a list of texts, one per column in column order, each
// a key of `CAMPOS` or "libre:" followed by the name of a free field.
//
// The table's rows may be shorter than its headers; the missing cells at
// the end of a row are read as empty texts wherever a cell is looked at.
//
// mapeo.cpp holds the vocabulary and the mapping rules, registro.cpp the
// cell conversions and the row record, analizar.cpp the analysis and the
// database reads it shares with the application, aplicar.cpp the application,
// importar.cpp the two entries that read the file first.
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

namespace db {
class Conexion;
}

namespace importar {

using lector::Celda;

// ---- Vocabulary ----

// The import targets as (key, label) pairs, in display order.
extern const std::vector<std::pair<std::string, std::string>> CAMPOS;
// The keys of CAMPOS.
extern const std::unordered_set<std::string> CLAVES;
// The reason written when the final step unsubscribes a listed mobile.
extern const std::string MOTIVO_EXCLUSION;
// Consent words, compared after folding with `_normalizar`.
extern const std::unordered_set<std::string> SI;
extern const std::unordered_set<std::string> NO;

// ---- Mapping ----

// Folded header text: compatibility decomposition, every character outside
// ASCII dropped, lower case, every run of characters other than a-z and 0-9
// turned into one blank, trimmed.
std::string _normalizar(std::string_view texto);

// The proposed mapping for a header row: one key per header, in order; a
// header that no rule claims becomes "libre:" and the header as written,
// trimmed. Never fails; writes and reads nothing.
std::vector<std::string> proponer_mapeo(const std::vector<std::string>& cabeceras);

// Checks a mapping as the request carried it and returns it as texts.
// Raises ErrorValor "Campo desconocido en la asignación de columnas: X." for
// the first member that is neither a key nor "libre:" with a name (a member
// that is not a text shows its JSON text), then "Asigna la columna del
// móvil: es imprescindible para enviar SMS." when no member is "movil";
// a mapping that is not a list is refused as "La asignación de columnas no
// es válida.".
std::vector<std::string> _validar_mapeo(const Json& mapeo);

// ---- Cell values and row records ----

// The text of a cell: a date as year-month-day, a whole real as the integer
// of the same value, a text trimmed, numbers in their shortest form.
std::string _texto(const Celda& v);

// The year-month-day form of a birth date, or no value: a date cell, or a
// text of the form d/m/yyyy, d.m.yyyy (either separator), yyyy-m-d or
// d-m-yyyy that names a real calendar date. The first form that covers the
// text decides alone.
std::optional<std::string> _fecha(const Celda& v);

// "si", "no" or no value, by the folded text of the cell.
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

// A cell as a JSON value: dates as year-month-day text, integers beyond 64
// bits as `valores::entero_grande`, the rest unchanged.
Json celda_json(const Celda& v);

// ---- Analysis ----

// Mobiles to customer ids. A mobile written in ASCII digits without a
// leading zero (every valid mobile that comes from ASCII input) is kept by
// its number, any other by its text.
class Moviles {
public:
    void reservar(std::size_t n) { numeros_.reserve(n); }
    // The id kept for `movil`, or none.
    std::optional<std::int64_t> buscar(std::string_view movil) const;
    // Keeps `id` for `movil`, replacing an id kept before.
    void poner(std::string_view movil, std::int64_t id);

private:
    std::unordered_map<std::int64_t, std::int64_t> numeros_;
    std::unordered_map<std::string, std::int64_t> textos_;
};

// Valid mobile to customer id, for every customer with a valid mobile, read
// on `c` (the open transaction's connection) or on this thread's connection.
Moviles _existentes();
Moviles _existentes(db::Conexion& c);
// Every mobile of the exclusion list.
std::unordered_set<std::string> _excluidos();

// What importing the file would do: {leidas, nuevos, duplicados,
// no_validos, excluidos, ejemplos_no_validos, ejemplos_duplicados}. Checks
// the mapping first (its errors), then reads the whole table (ErrorLectura).
// Writes nothing; two plain reads of the database.
Json analizar(const std::string& ruta, const std::optional<std::string>& hoja, const Json& mapeo);
// The same over a table already read, under a validated mapping.
Json _analizar(const lector::Tabla& tabla, const std::vector<std::string>& mapeo);

// ---- Application ----

// The file-name part of a path: after the last "\" or "/" and after a
// leading drive letter and colon.
std::string nombre_fichero(std::string_view ruta);

// Imports the file: refuses a `duplicados` other than "actualizar",
// "ignorar" or "nuevo" ("Opción de duplicados no válida."), checks the
// mapping, reads the whole table (ErrorLectura), then writes every row, the
// unsubscription of listed mobiles and the `importaciones` row in one
// transaction (all or nothing). Returns {creadas, actualizadas, ignoradas,
// erroneas, ids, importacion_id}.
Json aplicar(const std::string& ruta, const std::optional<std::string>& hoja, const Json& mapeo,
             const Json& duplicados = "actualizar");
// The same over a table already read from `ruta`, under a validated mapping
// and option; one transaction.
Json _aplicar(const lector::Tabla& tabla, const std::string& ruta, const std::vector<std::string>& mapeo,
              const std::string& duplicados);

}  // namespace importar
