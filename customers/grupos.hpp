// Groups of customers: fixed member lists and saved filters.
#pragma once

#include <cstdint>

#include "common/valores.hpp"

namespace grupos {

// Every group by name, with `total`, `descripcion` and `error`.
Json listar();
// Creates or updates a group from the request record; returns its id.
Json guardar(const Json& datos);
void borrar(const Json& gid);
std::int64_t anadir(const Json& gid, const Json& cliente_ids);
std::int64_t quitar(const Json& gid, const Json& cliente_ids);
std::int64_t convertir_en_fijo(const Json& gid);
Json filtro_de(const Json& gid);

Json _filtro(const Json& g);
void _fijo(const Json& gid);

}  // namespace grupos
