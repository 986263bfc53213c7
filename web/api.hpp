// The API's route tables, GET and POST, with their entries, and the route
// operations that compute replies of their own (dashboard, choice lists,
// the selection of a bulk action).
//
// An entry takes the query record (GET) or the body record (POST) and returns
// the reply value; its failures are turned into replies by the request layer
// (server::_responder in web/peticiones.hpp). The tables are filled on first
// use and only read afterwards, from any connection thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/valores.hpp"

namespace server {

// The values allowed for the setting `tema`.
extern const std::vector<std::string> TEMAS;

// A route: takes the query record (GET) or the body record (POST) and
// returns the reply value.
using Operacion = std::function<Json(const Json&)>;
// A route table: route keys (the path after /api/) with their operations, in
// table order.
using TablaApi = std::vector<std::pair<std::string, Operacion>>;

// The two tables. Raise nothing.
const TablaApi& GET();
const TablaApi& POST();

// The operation of `clave` in `tabla` (exact comparison), or nullptr. Raises nothing.
const Operacion* buscar(const TablaApi& tabla, std::string_view clave);

// ---- Reading members of a request record ----
// None of these touches the database.

// The member's value, or null when it is absent (or `d` is no record).
Json leer(const Json& d, std::string_view nombre);
// The member's value (null when it is null), or `defecto` when it is absent.
Json leer(const Json& d, std::string_view nombre, Json defecto);
// A member that must be there; ErrorFalta when it is absent.
const Json& requerido(const Json& d, std::string_view nombre);
// The reply of an operation with nothing to return: {"ok": true}.
Json ok();

// ---- Route operations with logic of their own ----

// The dashboard record: six counts, the five newest imports, the version and
// the product name. Each count is a statement of its own, without a
// transaction. Raises the database's errors.
Json inicio();
// The choice list of a filter field; ErrorApi "Campo desconocido." for any
// field but poblacion, provincia, etiqueta, libre, campana and grupo. One
// statement; db::ErrorBD when the database fails.
Json valores(const Json& campo);
// The customer selection of a bulk action, as a list of integer ids: every id
// that the filter and search select when `todos` counts as set, else the
// members of `ids` converted in order. Raises ErrorApi "No hay ningún cliente
// seleccionado." for a missing or empty list, the integer conversion's errors
// and those of the filter. Reads only: one statement for `todos`, none else.
Json _ids(const Json& d);

}  // namespace server
