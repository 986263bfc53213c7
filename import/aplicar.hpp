// The import application over a table read: every row written in one
// transaction with its row in the import history.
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

// ---- Application ----

// The file-name part of a path: after the last "\" or "/" and after a
// leading drive letter and colon.
std::string nombre_fichero(std::string_view ruta);

// The same over a table already read from `ruta`, under a validated mapping
// and option; one transaction.
Json _aplicar(const lector::Tabla& tabla, const std::string& ruta, const std::vector<std::string>& mapeo,
              const std::string& duplicados);

}  // namespace importar
