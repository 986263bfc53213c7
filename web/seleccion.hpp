// The customer selection of a bulk action (the customer routes and the
// routes that add customers to a fixed group or remove them from it): every
// customer that a filter and a search select, or a list of ids.
#pragma once

#include <cstdint>
#include <vector>

#include "common/valores.hpp"

namespace server {

// The customer selection of a bulk action, as a list of integer ids: every id
// that the filter and search select when `todos` counts as set, else the
// members of `ids` converted in order. Raises ErrorApi "No hay ningún cliente
// seleccionado." for a missing or empty list, the integer conversion's errors
// and those of the filter. Reads only: one statement for `todos`, none else.
Json _ids(const Json& d);

// The same selection as plain ids, converted once.
std::vector<std::int64_t> _seleccion(const Json& d);

// The member `ids` of a selection by ids, unconverted; ErrorApi "No hay
// ningún cliente seleccionado." when it is not a list or is an empty one.
const Json& _lista_de_ids(const Json& d);

}  // namespace server
