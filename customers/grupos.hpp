// Groups of customers: fixed member lists and saved filters (dynamic
// groups, whose members are whoever the filter selects at the moment).
//
// Every operation raises db::ErrorBD when the database fails, and
// ErrorValor with a message for the user when the request cannot be done.
#pragma once

#include <cstdint>

#include "common/valores.hpp"

namespace grupos {

// Every group by name, as stored, with its filter read back and `total`,
// `descripcion` and `error` (the message of a filter that no longer holds,
// with total 0). Reads only.
Json listar();

// Creates or updates a group from the request record {id?, nombre, tipo,
// filtro}; returns its id. The type is fixed at creation; a dynamic group's
// filter is validated, and translated inside the write, so that a group it
// names that is missing or a circle of groups leaves nothing written. One
// transaction. ErrorValor for a missing group, an empty name, a bad type, a
// taken name or a filter that does not hold.
Json guardar(const Json& datos);

// Deletes the group (none of that id is no error). One statement.
void borrar(const Json& gid);

// Adds to, or removes from, a fixed group the listed customers that exist;
// returns how many memberships changed. One transaction. ErrorValor for a
// missing or dynamic group; ErrorTipo for a list that is not one.
std::int64_t anadir(const Json& gid, const Json& cliente_ids);
std::int64_t quitar(const Json& gid, const Json& cliente_ids);

// Turns a dynamic group into a fixed one with the customers its filter
// selects now; returns the number of members (of a group already fixed,
// its members). One transaction for the change. ErrorValor for a missing group.
std::int64_t convertir_en_fijo(const Json& gid);

// The filter document that selects the group's members. ErrorValor for a missing group.
Json filtro_de(const Json& gid);

// The stored filter of a group row as a document; an empty document when it
// is missing or no JSON.
Json _filtro(const Json& g);
// ErrorValor unless `gid` is an existing fixed group.
void _fijo(const Json& gid);

}  // namespace grupos
