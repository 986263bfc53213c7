// The import analysis over a table read, and the two reads of the database
// that it shares with the application.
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

// The same over a table already read, under a validated mapping.
Json _analizar(const lector::Tabla& tabla, const std::vector<std::string>& mapeo);

}  // namespace importar
