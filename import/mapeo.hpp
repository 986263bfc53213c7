// The import vocabulary and the mapping of columns to customer fields.
//
// An import mapping is a list of texts, one per column in column order, each
// a key of `CAMPOS` or "libre:" followed by the name of a free field.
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

}  // namespace importar
