// The settings: key-value pairs stored as JSON texts in the table `ajustes`,
// over the defaults AJUSTES_POR_DEFECTO. Each operation is one statement on
// this thread's connection and raises ErrorBD on a database failure.
#pragma once

#include <optional>
#include <string>

#include "common/valores.hpp"

namespace db {

extern const Json AJUSTES_POR_DEFECTO;

// Every setting: the defaults, then the stored values over them in the database's order.
Json ajustes();

// The stored value of `clave`, else its default, else no value.
std::optional<Json> ajuste(const std::string& clave);

// Stores `valor` under `clave`, replacing what was there.
void guardar_ajuste(const std::string& clave, const Json& valor);

// A stored text as its value: the JSON it holds, or the text itself when it is no JSON.
Json _valor(const std::string& texto);

}  // namespace db
