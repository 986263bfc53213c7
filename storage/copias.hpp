// Backups of the database: create, list, prune, check, restore, and the
// change of data folder.
//
// A backup is a whole copy of the live database made with SQLite's online
// backup while the engine keeps serving, left in rollback-journal mode so
// that it stands alone as one file, private to the user. The restore and the
// change of data folder replace the database under the running engine: they
// hold the maintenance gate, so no other thread touches the database
// meanwhile, and every thread's connection is reopened on the new file.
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
// destination was given and `podar` is true. Raises ErrorOrvela for a
// destination that is no text, db::ErrorBD when the copy fails (a file it
// created is removed again; an existing file keeps its content), ErrorValor
// for an exact file that is the live database or that another program holds
// (see `crear_fichero`) and, on Windows, for a destination with a name that
// Windows refuses (ficheros::comprobar_nombre), before anything is created;
// the file system's error when a folder cannot be created.
std::string crear(const Json& destino_carpeta = nullptr, bool podar = true);

// Writes a backup of the live database into exactly the file `ruta`, whatever
// its name, creating its folder when missing; returns `ruta`. Never prunes.
// Raises ErrorValor, before anything is written, when `ruta` is the live
// database or a file of its journal, when another program holds the file so
// that it cannot be written (Windows), or for a name that Windows refuses;
// otherwise as `crear`.
std::string crear_fichero(const std::string& ruta);

// The backups of the current backup folder, newest first, as entries
// {nombre, ruta, tamano, fecha}; an empty list when the folder cannot be read.
Json listar();

// Reserves the free backup name in `carpeta` (creating the file empty) and
// returns its path. Raises the file system's error when it cannot create one.
std::string _nombre_libre(const std::string& carpeta);

// Writes a copy of the live database to `destino`. Raises as `crear`.
void _volcar(const std::string& destino);

// Sort key of a backup: the 15 characters after the slug and its hyphen,
// then the modification time in nanoseconds.
std::pair<std::string, long long> _clave_orden(const std::string& nombre, const std::string& ruta);

// Prunes the backup folder to CONSERVAR backups, keeping `proteger`.
void _podar(const std::optional<std::string>& proteger = std::nullopt);

// Checks that `ruta` is an acceptable backup (read only); ErrorValor with
// the user's message otherwise: missing, a name that Windows refuses, held
// by another program so that it cannot be read (Windows), not a backup,
// damaged, or of a newer version.
void _comprobar(const std::string& ruta);

// Replaces the live database with the backup at `ruta`, after a safety
// backup of the current one, and reopens this thread's connection on it
// (migrating it). Raises as `_comprobar` before anything changes, and
// db::ErrorBD when a copy fails.
void restaurar(const std::string& ruta);

// Moves the data into the folder `nueva` (the request's value as it came):
// copies the database there, points the pointer file at it and switches the
// data folder; returns the new data folder, absolute. ErrorValor for the
// current folder, a folder inside it, a name that Windows refuses, one that
// cannot be written and one that already holds a database; db::ErrorBD when
// the copy fails (nothing switched).
std::string cambiar_carpeta(const Json& nueva);

}  // namespace copias
