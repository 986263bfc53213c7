// Filter documents: their format and validation, their translation into a
// WHERE fragment with bound parameters, counts, and Spanish descriptions.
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
void validar(const Json& filtro);
Json _elementos(const Json& filtro);
void _validar_condicion(const Json& c);
Json _campo_base(const Json& campo);
bool _es_fecha(const Json& v);
std::string _escapar_like(std::string_view t);
// `patron` as it stands; an invalid-value error with `mensaje` when it is
// longer than a LIKE of the database accepts.
std::string patron_like(std::string patron, const std::string& mensaje);

// ---- Translation ----
Where a_sql(const Json& filtro, std::optional<std::chrono::year_month_day> hoy = std::nullopt);
std::int64_t contar(const Json& filtro);

// ---- Descriptions ----
std::string describir(const Json& filtro);

}  // namespace filtros
