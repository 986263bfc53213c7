/*
 * Holds the SQL that builds the database and applies to a connection the scripts its database
 * lacks. The version stored in the file decides where to begin, and the number of scripts is the
 * version to reach. Each script is committed together with its new version number, so an
 * interrupted run resumes at the first script not committed. A mutex lets one thread at a time do
 * the work, and a process-wide flag lets later connections skip it until the flag is cleared.
 */
#include "storage/esquema.hpp"

#include <atomic>
#include <mutex>

#include "storage/producto.hpp"

namespace db {

namespace {

// Set by the first successful migration step, cleared by `_olvidar_migracion`.
std::mutex g_mutex_migrar;
// Atomic because `_olvidar_migracion` clears it without taking the mutex; `_migrar` reads and sets
// it while holding the mutex.
std::atomic<bool> g_migrado{false};

}  // namespace

// An entry's position is its version, so a schema change goes in as a new entry at the end: a
// database already at version 1 does not run entry 0 again. An entry has no BEGIN, COMMIT or
// closing semicolon, because `_migrar` adds them. In this schema clientes.movil must be unique
// only among rows with movil_valido=1, and deleting a client keeps its envios rows with a null
// cliente_id, which the UNIQUE pair does not count as duplicates.
const std::vector<std::string> MIGRACIONES = {
    // 1: the whole schema.
    "CREATE TABLE clientes ("
    "id INTEGER PRIMARY KEY, "
    "nombre TEXT NOT NULL DEFAULT '', "
    "apellidos TEXT NOT NULL DEFAULT '', "
    "movil TEXT, "
    "movil_original TEXT NOT NULL DEFAULT '', "
    "movil_valido INTEGER NOT NULL DEFAULT 0, "
    "poblacion TEXT NOT NULL DEFAULT '', "
    "provincia TEXT NOT NULL DEFAULT '', "
    "cp TEXT NOT NULL DEFAULT '', "
    "fecha_nacimiento TEXT, "
    "notas TEXT NOT NULL DEFAULT '', "
    "extra TEXT NOT NULL DEFAULT '{}', "
    "consentimiento TEXT NOT NULL DEFAULT 'desconocido' CHECK (consentimiento IN ('si', 'no', 'desconocido')), "
    "consentimiento_fecha TEXT, "
    "consentimiento_origen TEXT NOT NULL DEFAULT '', "
    "baja_fecha TEXT, "
    "baja_motivo TEXT NOT NULL DEFAULT '', "
    "alta TEXT NOT NULL, "
    "modificado TEXT NOT NULL); "
    "CREATE UNIQUE INDEX ux_clientes_movil ON clientes(movil) WHERE movil_valido=1; "
    "CREATE INDEX ix_clientes_poblacion ON clientes(poblacion COLLATE NOCASE); "
    "CREATE INDEX ix_clientes_provincia ON clientes(provincia COLLATE NOCASE); "
    "CREATE INDEX ix_clientes_cp ON clientes(cp); "
    "CREATE INDEX ix_clientes_nombre ON clientes(nombre COLLATE NOCASE, apellidos COLLATE NOCASE); "
    "CREATE TABLE exclusiones ("
    "movil TEXT PRIMARY KEY, "
    "fecha TEXT NOT NULL, "
    "motivo TEXT NOT NULL DEFAULT ''); "
    "CREATE TABLE etiquetas ("
    "id INTEGER PRIMARY KEY, "
    "nombre TEXT NOT NULL UNIQUE COLLATE NOCASE); "
    "CREATE TABLE cliente_etiquetas ("
    "cliente_id INTEGER NOT NULL REFERENCES clientes(id) ON DELETE CASCADE, "
    "etiqueta_id INTEGER NOT NULL REFERENCES etiquetas(id) ON DELETE CASCADE, "
    "PRIMARY KEY (cliente_id, etiqueta_id)); "
    "CREATE INDEX ix_cliente_etiquetas_etiqueta ON cliente_etiquetas(etiqueta_id); "
    "CREATE TABLE grupos ("
    "id INTEGER PRIMARY KEY, "
    "nombre TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "tipo TEXT NOT NULL CHECK (tipo IN ('fijo', 'dinamico')), "
    "filtro TEXT NOT NULL DEFAULT '{}', "
    "creado TEXT NOT NULL, "
    "modificado TEXT NOT NULL); "
    "CREATE TABLE grupo_clientes ("
    "grupo_id INTEGER NOT NULL REFERENCES grupos(id) ON DELETE CASCADE, "
    "cliente_id INTEGER NOT NULL REFERENCES clientes(id) ON DELETE CASCADE, "
    "PRIMARY KEY (grupo_id, cliente_id)); "
    "CREATE INDEX ix_grupo_clientes_cliente ON grupo_clientes(cliente_id); "
    "CREATE TABLE importaciones ("
    "id INTEGER PRIMARY KEY, "
    "fichero TEXT NOT NULL, "
    "fecha TEXT NOT NULL, "
    "leidas INTEGER NOT NULL DEFAULT 0, "
    "creadas INTEGER NOT NULL DEFAULT 0, "
    "actualizadas INTEGER NOT NULL DEFAULT 0, "
    "ignoradas INTEGER NOT NULL DEFAULT 0, "
    "erroneas INTEGER NOT NULL DEFAULT 0); "
    "CREATE TABLE campanas ("
    "id INTEGER PRIMARY KEY, "
    "nombre TEXT NOT NULL, "
    "texto TEXT NOT NULL DEFAULT '', "
    "remitente TEXT NOT NULL DEFAULT '', "
    "destino TEXT NOT NULL DEFAULT '{}', "
    "estado TEXT NOT NULL DEFAULT 'borrador', "
    "programada_para TEXT, "
    "creada TEXT NOT NULL, "
    "iniciada TEXT); "
    "CREATE TABLE envios ("
    "id INTEGER PRIMARY KEY, "
    "campana_id INTEGER NOT NULL REFERENCES campanas(id) ON DELETE CASCADE, "
    "cliente_id INTEGER REFERENCES clientes(id) ON DELETE SET NULL, "
    "movil TEXT NOT NULL, "
    "texto TEXT NOT NULL DEFAULT '', "
    "partes INTEGER NOT NULL DEFAULT 1, "
    "estado TEXT NOT NULL DEFAULT 'pendiente', "
    "codigo TEXT NOT NULL DEFAULT '', "
    "motivo TEXT NOT NULL DEFAULT '', "
    "id_externo TEXT NOT NULL DEFAULT '', "
    "intentos INTEGER NOT NULL DEFAULT 0, "
    "enviado TEXT, "
    "actualizado TEXT, "
    "UNIQUE (campana_id, cliente_id)); "
    "CREATE INDEX ix_envios_cliente ON envios(cliente_id, estado); "
    "CREATE TABLE ajustes ("
    "clave TEXT PRIMARY KEY, "
    "valor TEXT NOT NULL)",
};

void _migrar(Conexion& c) {
    std::lock_guard<std::mutex> l(g_mutex_migrar);
    // Checked under the mutex: of two threads opening connections together, the second waits and
    // then finds the work done.
    if (g_migrado.load()) return;
    const auto fila_version = c.fila("PRAGMA user_version");
    // A new database reports 0, so it runs the scripts from the first.
    const std::int64_t v = fila_version ? fila_version->begin()->get<std::int64_t>() : 0;
    const auto n = static_cast<std::int64_t>(MIGRACIONES.size());
    if (v > n) {
        throw ErrorBD("La base de datos es de una versión más nueva de " + std::string(producto::NOMBRE) +
                      ". Actualiza el programa.");
    }
    if (v < 0) {
        throw ErrorBD("La base de datos tiene una versión de esquema no válida (" + std::to_string(v) + ").");
    }
    for (std::int64_t i = v; i < n; ++i) {
        const std::string script = "BEGIN;" + MIGRACIONES[static_cast<std::size_t>(i)] +
                                   "; PRAGMA user_version=" + std::to_string(i + 1) + "; COMMIT;";
        try {
            c.script(script);
        } catch (...) {
            // Leave no open transaction behind a failed script.
            try {
                if (c.en_transaccion()) c.script("ROLLBACK");
            } catch (...) {
            }
            // The script's own error goes on to the caller even when the rollback failed too; the
            // flag stays false, so the next `_migrar` tries again.
            throw;
        }
    }
    g_migrado.store(true);
}


void _olvidar_migracion() { g_migrado.store(false); }

}  // namespace db
