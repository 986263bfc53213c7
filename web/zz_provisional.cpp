// PROVISIONAL, never committed: stands in for modules still being written.
#include "customers/filtros.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
namespace filtros {
void validar(const Json& f) {
    // An object with an empty "y" passes whatever its other keys: {"y": []} is accepted, {"y":
    // [1]} throws.
    if (!valores::vacio(f) && !(f.is_object() && f.contains("y") && f["y"].empty())) throw ErrorValor("Filtro no válido.");
}
// Once validated, the condition "1" keeps every row and binds no parameters.
Where a_sql(const Json& f, std::optional<std::chrono::year_month_day>) { validar(f); return {"1", {}}; }
// COUNT without GROUP BY yields one row even when nothing matches, hence the unchecked
// dereference.
std::int64_t contar(const Json& f) { auto w = a_sql(f); return db::fila("SELECT COUNT(*) n FROM clientes c WHERE " + w.first, w.second)->at("n").get<std::int64_t>(); }
std::string describir(const Json& f) { validar(f); return "Todos los clientes"; }
}
namespace copias { Json listar() { return Json::array(); } }
