// Importing customers from one table read by `lector`, in three steps:
// `proponer_mapeo` suggests which customer field each column feeds,
// `analizar` reports what an import would do without writing, and `aplicar`
// writes it in one transaction with its row in the import history.
//
// This header declares the two entries that read the file first
// (importar.cpp) and brings in the module's other pieces: the vocabulary and
// the mapping rules (mapeo.hpp), the cell conversions and the row record
// (registro.hpp), the analysis and the database reads it shares with the
// application (analizar.hpp), the application (aplicar.hpp).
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

#include "import/analizar.hpp"
#include "import/aplicar.hpp"
#include "import/mapeo.hpp"
#include "import/registro.hpp"

namespace importar {

// What importing the file would do: {leidas, nuevos, duplicados,
// no_validos, excluidos, ejemplos_no_validos, ejemplos_duplicados}. Checks
// the mapping first (its errors), then reads the whole table (ErrorLectura).
// Writes nothing; two plain reads of the database.
Json analizar(const std::string& ruta, const std::optional<std::string>& hoja, const Json& mapeo);

// Imports the file: refuses a `duplicados` other than "actualizar",
// "ignorar" or "nuevo" ("Opción de duplicados no válida."), checks the
// mapping, reads the whole table (ErrorLectura), then writes every row, the
// unsubscription of listed mobiles and the `importaciones` row in one
// transaction (all or nothing). Returns {creadas, actualizadas, ignoradas,
// erroneas, ids, importacion_id}.
Json aplicar(const std::string& ruta, const std::optional<std::string>& hoja, const Json& mapeo,
             const Json& duplicados = "actualizar");

}  // namespace importar
