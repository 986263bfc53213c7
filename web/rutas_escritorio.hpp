// The POST routes for groups, settings, backups, the data folder, folders
// and links. Each takes the body record and returns the reply record; the
// request layer sends it and turns a failure into an error reply.
//
// The routes that act on a group read `id` first, with the integer
// conversion of the request layer: absent gives ErrorFalta, null, a list or
// a record ErrorTipo, a text that is no whole number ErrorValor, all before
// the group or the selection is looked at. A route runs in a transaction only
// where its lines say so; the others make one statement at a time, or none.
#pragma once

#include <string>
#include <vector>

#include "common/valores.hpp"

namespace server {

// The values allowed for the setting `tema`.
extern const std::vector<std::string> TEMAS;

// {"id"} of the group created or updated from the whole body. Raises as
// grupos::guardar. One transaction.
Json grupos_guardar(const Json& d);
// Deletes the group `id` (no existence check); {"ok": true}. One statement;
// raises db::ErrorBD.
Json grupos_borrar(const Json& d);
// Adds or removes the customer selection (`todos`, `filtro`, `busqueda`,
// `ids`) to or from the fixed group `id`; {"n"}. Raises as _ids (web/seleccion.hpp)
// and grupos::anadir or grupos::quitar. One transaction each.
Json grupos_anadir(const Json& d);
Json grupos_quitar(const Json& d);
// Turns the group `id` into a fixed group; {"n": its members}. Raises as
// grupos::convertir_en_fijo. One transaction.
Json grupos_convertir(const Json& d);

// Saves `tema` when the body has it (ErrorApi "Tema no válido." for a value
// outside TEMAS, nothing saved) and returns the whole settings record. One
// statement to save, one to read; db::ErrorBD when the database fails.
Json guardar_ajustes(const Json& d);

// {"ruta"} of a new backup: into the backup folder (pruned afterwards) or
// into `destino`, a folder or a file ending in ".db". Raises as copias::crear;
// the copy is SQLite's online backup, not a transaction of this thread.
Json copias_crear(const Json& d);
// Asks for the target file in the save dialog and writes the backup there,
// whatever its extension: {"ruta"}, or {"ruta": null} when nothing was chosen.
// Raises as copias::crear_fichero.
Json copias_guardar_como(const Json& d);
// The backup the user picks in the open dialog: {"ruta"} or {"ruta": null}.
// Raises nothing; touches no database.
Json copias_elegir(const Json& d);
// Restores the backup `ruta` (taken as text, not trimmed); {"ok": true}.
// Raises as copias::restaurar; holds the maintenance gate while the database
// is replaced.
Json copias_restaurar(const Json& d);
// Moves the data to the folder `carpeta`; {"carpeta": the new data folder}.
// Raises as copias::cambiar_carpeta; holds the maintenance gate from its
// checks until the data folder is switched.
Json copias_carpeta(const Json& d);
// Shows the data folder (`que` exactly "datos") or the backup folder in the
// file explorer; {"ok": true}. Raises sistema::ErrorSistema when the shell
// refuses; touches no database.
Json copias_abrir_carpeta(const Json& d);
// Opens `url` when it is a web or mail link; {"ok": true} in every case.
// Never raises; touches no database.
Json abrir_url(const Json& d);

// The name suggested for a backup saved through the dialog: the product slug,
// a hyphen, today's local date as eight digits and ".db".
std::string _nombre_sugerido();

// The folder `copias/abrir_carpeta` shows: the data folder when `que` is
// exactly "datos", else the backup folder, both as they are now.
std::string _carpeta_a_mostrar(const Json& d);

}  // namespace server
