// The API's route tables, GET and POST, with their entries, and the route
// operations that compute replies of their own (dashboard, choice lists).
//
// An entry takes the query record (GET) or the body record (POST) with the
// request's context (web/ruta.hpp) and returns the reply value; its failures
// are turned into replies by the request layer (server::_responder in
// web/peticiones.hpp). The tables are filled on first use and only read
// afterwards, from any connection thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/valores.hpp"
#include "web/ruta.hpp"

namespace server {

// A route table: route keys (the path after /api/) with their operations, in
// table order. A key that ends in "<id>" stands for its text before "<id>"
// followed by one or more ASCII digits (the customer reader clientes/<id>).
using TablaApi = std::vector<std::pair<std::string, Operacion>>;

// The two tables. Raise nothing.
const TablaApi& GET();
const TablaApi& POST();

// The operation of `clave` in `tabla`, or nullptr: the entry of that exact
// key, or the one whose key ends in "<id>" when `clave` is that key's text
// followed by ASCII digits and nothing else; `id` then receives the digits
// (and no value for an exact key). Raises nothing.
const Operacion* buscar(const TablaApi& tabla, std::string_view clave, std::optional<std::string>* id = nullptr);

// ---- Route operations with logic of their own ----

// The dashboard record: six counts, the five newest imports, the version and
// the product name. Each count is a statement of its own, without a
// transaction. Raises the database's errors.
Json inicio();
// The choice list of a filter field; ErrorApi "Campo desconocido." for any
// field but poblacion, provincia, etiqueta, libre, campana and grupo. One
// statement; db::ErrorBD when the database fails.
Json valores(const Json& campo);

}  // namespace server
