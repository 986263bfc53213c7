// Backups of the database: create, list, prune, check, restore, and the
// change of data folder.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/valores.hpp"

namespace copias {

// How many backups pruning leaves in the backup folder.
inline constexpr int CONSERVAR = 10;

// Writes a backup and returns its path. `destino_carpeta`: empty (the six
// empty values) for the backup folder, a text ending in ".db" (any case) for
// an exact file, any other text for a folder. Prunes only when no
// destination was given and `podar` is true.
std::string crear(const Json& destino_carpeta = nullptr, bool podar = true);

// The backups of the current backup folder, newest first, as entries
// {nombre, ruta, tamano, fecha}.
Json listar();

// Reserves the free backup name in `carpeta` and returns its path.
std::string _nombre_libre(const std::string& carpeta);

// Writes a copy of the live database to `destino`.
void _volcar(const std::string& destino);

// Sort key of a backup: the 15 characters after the slug and its hyphen,
// then the modification time in nanoseconds.
std::pair<std::string, long long> _clave_orden(const std::string& nombre, const std::string& ruta);

// Prunes the backup folder to CONSERVAR backups, keeping `proteger`.
void _podar(const std::optional<std::string>& proteger = std::nullopt);

// Checks that `ruta` is an acceptable backup; invalid-value errors otherwise.
void _comprobar(const std::string& ruta);

// Replaces the live database with the backup at `ruta`.
void restaurar(const std::string& ruta);

// Moves the data into the folder `nueva` (the request's value as it came)
// and returns the new data folder, absolute.
std::string cambiar_carpeta(const Json& nueva);

}  // namespace copias
