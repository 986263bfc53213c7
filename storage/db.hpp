// The only road to the database file: every thread has its own connection,
// opened on first use on the current rutas::BD() and kept; the operations
// here run on it and return records keyed by column name; a scoped write
// transaction hands it to a block. `cerrar` closes every thread's
// connection when the database file is replaced under the running engine.
//
// Every operation may be called from any thread, holds the maintenance gate
// shared while it runs, and raises ErrorBD (or a kind below it) with the
// database's message when the database fails. Outside a transaction each
// statement takes effect on its own.
//
// The connection (storage/conexion.hpp), the gate (storage/mantenimiento.hpp)
// and the settings (storage/ajustes.hpp) come with this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/valores.hpp"
#include "storage/ajustes.hpp"
#include "storage/conexion.hpp"
#include "storage/mantenimiento.hpp"

namespace db {

// ---- This thread's connection ----

// This thread's connection, as it is (no liveness probe); when the thread
// has none, opens one on rutas::BD() (WAL journal, foreign keys, plano()),
// keeps it and runs the migration step on it. Raises ErrorBD when the file
// cannot be opened or migrated (a connection that failed its migration stays
// this thread's).
Conexion& conexion();
// This thread's connection after the liveness probe: one found closed is
// replaced by a new one. Inside a transaction the probe and the reopening
// are skipped, so that nothing escapes the transaction. Raises as `conexion`.
std::shared_ptr<Conexion> _con();
// Whether `c` is open: false only when the probe finds it closed; any
// other error of the probe is raised.
bool _viva(Conexion& c);

// Closes and forgets this thread's connection (none is no error). Raises
// std::logic_error inside a transaction of this thread.
void cerrar_hilo();
// Closes every connection of every thread and makes the next new
// connection migrate again; other threads find theirs closed and reopen on
// their next operation. Raises std::logic_error inside a transaction of
// this thread.
void cerrar();

// ---- Operations on this thread's connection, one statement each ----

// Every result row (an empty list when there is none).
Json filas(std::string_view sql, const Args& args = {});
// The first result row, or no value.
std::optional<Json> fila(std::string_view sql, const Args& args = {});
// Hands every result row to `f` as it is read, without making records.
void recorrer(std::string_view sql, const Args& args, const std::function<void(const FilaSql&)>& f);
// The connection's last inserted row id (after an INSERT, the new row's id).
std::int64_t ejecutar(std::string_view sql, const Args& args = {});
// Runs the statement once per list of values; the rows changed by all runs together.
std::int64_t ejecutar_varios(std::string_view sql, const std::vector<Args>& lista);

// ---- Transactions ----

// A write transaction on this thread's connection: BEGIN IMMEDIATE (waiting
// up to 30 seconds for another writer, then FalloBD::Ocupada), then COMMIT
// by `confirmar`, or ROLLBACK by `deshacer` or when the object ends unconfirmed.
// Not nestable: a second one on the same thread fails at its BEGIN.
class Transaccion {
public:
    Transaccion();
    ~Transaccion();
    Transaccion(const Transaccion&) = delete;
    Transaccion& operator=(const Transaccion&) = delete;
    Conexion& conexion() { return *c_; }
    // Raises the COMMIT's error, after rolling back what it left open.
    void confirmar();
    // Raises the ROLLBACK's error.
    void deshacer();

private:
    Paso paso_;
    std::shared_ptr<Conexion> c_;
    bool abierta_ = false;
};

// Runs `bloque` with this thread's connection as one write transaction and
// returns what it returns: COMMIT when it ends normally (an early return
// included), ROLLBACK and the same error passed on when it raises. A failure
// of that ROLLBACK is dropped, so that the caller always gets the block's
// own error.
template <class F>
auto transaccion(F&& bloque) -> std::invoke_result_t<F, Conexion&> {
    Transaccion t;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F, Conexion&>>) {
            bloque(t.conexion());
            t.confirmar();
        } else {
            auto resultado = bloque(t.conexion());
            t.confirmar();
            return resultado;
        }
    } catch (...) {
        try {
            t.deshacer();
        } catch (...) {
        }
        throw;
    }
}

// ---- The WAL journal ----
//
// Committed writes land first in the journal beside the database file
// (orvela.db-wal); a checkpoint copies them into the file, which then holds
// them alone and may be copied by itself.

// A passive checkpoint on this thread's connection: as far as the readers
// and writers of other connections allow, never waiting for one and never
// taking the write lock. Whether the database file alone now holds every
// committed write. Raises ErrorBD as the query operations do.
bool volcar_diario();

// The checkpoint before the process ends, on a connection of its own: the
// journal is copied into the database file and emptied, waiting up to
// `plazo` in short steps for connections that stand in the way (another
// program's reader, a writer) and then giving up; what the journal holds is
// never lost, it stays beside the file. Whether the database file alone now
// holds every committed write. Raises ErrorBD when the database cannot be opened.
bool volcar_al_salir(std::chrono::milliseconds plazo);

// ---- Time stamps and folding ----

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string ahora();
// The local time `t` in the strftime form `formato`.
std::string hora_local(std::time_t t, const char* formato);

// Lower case without accents: NFKD, combining marks dropped, full lower case.
// No value gives no value; a number folds its text form.
std::optional<std::string> plano(const Json& v);
std::string plano(std::string_view texto);

}  // namespace db
