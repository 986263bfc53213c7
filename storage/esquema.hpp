// The schema of the database and its migrations. Every new connection runs
// the migration step before it is used: the schema version (PRAGMA
// user_version) says which scripts a database still lacks, and each script
// runs as one transaction of its own. The step runs once per process until
// `_olvidar_migracion` asks for it again (after the database file changed).
#pragma once

#include <string>
#include <vector>

#include "storage/conexion.hpp"

namespace db {

// The schema scripts; entry i takes a database from version i to i + 1.
extern const std::vector<std::string> MIGRACIONES;

// Brings the database of `c` up to date, one transaction per script, under
// the migration lock; does nothing once a step has succeeded in this process.
// Raises ErrorBD for a version newer than MIGRACIONES knows or below zero
// (the database untouched) and for a failed script (that script rolled back).
void _migrar(Conexion& c);

// Makes the next `_migrar` check and migrate again.
void _olvidar_migracion();

}  // namespace db
