// Filter documents: their format and validation, their translation into a
// WHERE fragment with bound parameters, counts, and Spanish descriptions.
//
// A document is {"y": [element, ...]}: every element must hold, and an
// element is a condition {campo, op, valor} or {"o": [condition, ...]}, of
// which one must hold. An empty value (null, an empty text, list or object)
// selects everyone. Raised for a document that does not hold: ErrorValor
// with a message for the user; for a shape the interface never sends,
// ErrorTipo. Nothing here writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/valores.hpp"
#include "storage/db.hpp"

namespace filtros {

// A WHERE fragment over `clientes c` (without the word WHERE) and its
// bound parameters, one per "?", in order.
using Where = std::pair<std::string, db::Args>;

// Field to its operators, in order (14 entries).
extern const std::vector<std::pair<std::string, std::vector<std::string>>> OPERADORES;
// Display labels of the plain text fields.
extern const std::vector<std::pair<std::string, std::string>> NOMBRES;
// Consent value to its word.
extern const std::vector<std::pair<std::string, std::string>> CONSENTIMIENTO;
// The twelve month names in calendar order.
extern const std::vector<std::string> MESES;

// ---- Validation ----

// Checks every element of the document, in order; ErrorValor for the first that does not hold.
void validar(const Json& filtro);
// The element list of a document (empty for an empty document). ErrorValor when it is no list.
Json _elementos(const Json& filtro);
// Checks one condition. ErrorValor for an unknown field or operator and a missing or bad value.
void _validar_condicion(const Json& c);
// "libre" for a free field ("libre:<clave>"), else the field itself.
Json _campo_base(const Json& campo);
// Whether the value is no value or a real calendar date "YYYY-MM-DD".
bool _es_fecha(const Json& v);
// The text escaped for a LIKE pattern with ESCAPE '\'.
std::string _escapar_like(std::string_view t);
// `patron` as it stands; an invalid-value error with `mensaje` when it is
// longer than a LIKE of the database accepts.
std::string patron_like(std::string patron, const std::string& mensaje);

// ---- Translation ----

// The WHERE fragment of a validated document, ages counted on the day `hoy`
// (today by default). Reads the dynamic groups it names; ErrorValor for a
// group that no longer exists, a circle of groups, too many group
// expansions, an age or date out of range and a text too long to compare;
// db::ErrorBD when the database fails.
Where a_sql(const Json& filtro, std::optional<std::chrono::year_month_day> hoy = std::nullopt);
// How many customers the document selects. Raises as `a_sql`.
std::int64_t contar(const Json& filtro);

// ---- Descriptions ----

// The document in Spanish words, one sentence of its conditions (reads the
// names of the groups and campaigns it names). ErrorValor for a document
// that does not hold.
std::string describir(const Json& filtro);

}  // namespace filtros
