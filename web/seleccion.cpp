// The customer selection of a bulk action.
#include "web/seleccion.hpp"

#include "customers/clientes.hpp"
#include "web/ruta.hpp"

namespace server {

const Json& _lista_de_ids(const Json& d) {
    const Json* lista = valores::miembro(d, "ids");
    // The null test comes first because the others dereference `lista`.
    if (lista == nullptr || !lista->is_array() || lista->empty()) throw ErrorApi("No hay ningún cliente seleccionado.");
    return *lista;
}

std::vector<std::int64_t> _seleccion(const Json& d) {
    // The default covers only an absent `busqueda`; an explicit null is passed on.
    if (bandera(d, "todos")) return clientes::_enteros(clientes::ids(leer(d, "filtro"), leer(d, "busqueda", "")));
    return clientes::_enteros(_lista_de_ids(d));
}

Json _ids(const Json& d) {
    // Returns the query's list directly, sparing a large selection the round trip through a vector
    // that the `ids` branch makes.
    if (bandera(d, "todos")) return clientes::ids(leer(d, "filtro"), leer(d, "busqueda", ""));
    return Json(_seleccion(d));
}

}  // namespace server
