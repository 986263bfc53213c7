// The only road to the database file: a connection per thread, queries that
// return records keyed by column name, single statements, scoped write
// transactions, timestamps, the text folding `plano`, the schema migrations
// and the settings.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errores.hpp"
#include "common/valores.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// ---- Errors ----

// An error of the database engine, with its extended result code.
class ErrorBD : public ErrorOrvela {
public:
    ErrorBD(const std::string& mensaje, int codigo) : ErrorOrvela(mensaje), codigo_(codigo) {}
    int codigo() const { return codigo_; }

private:
    int codigo_;
};

// A constraint violation (uniqueness, CHECK, NOT NULL, foreign key).
class ErrorIntegridad : public ErrorBD {
public:
    using ErrorBD::ErrorBD;
    // True for a UNIQUE or PRIMARY KEY violation.
    bool es_unicidad() const;
};

// An operation on a connection that has been closed.
class ErrorCerrada : public ErrorBD {
public:
    ErrorCerrada();
};

// ---- Connections ----

// Values bound to the "?" placeholders, in order: null, booleans (as 1/0),
// integers, real numbers, texts and blobs.
using Args = std::vector<Json>;

// The outcome of one statement that changes rows.
struct Cambio {
    std::int64_t filas = 0;  // rows changed by this statement
    std::int64_t id = 0;     // the connection's last inserted row id
};

// The longest LIKE pattern, in bytes, that a connection accepts.
inline constexpr int LARGO_MAXIMO_PATRON = 50000;

// One SQLite connection. Every operation runs under the connection's own
// lock, so another thread may close it at any time: the close waits for the
// statement in progress, and from then on every use fails with ErrorCerrada.
class Conexion {
public:
    // Opens `ruta` with SQLite's open flags. `uri` lets the name be read as a URI.
    Conexion(const std::string& ruta, int flags, bool uri = false);
    ~Conexion();
    Conexion(const Conexion&) = delete;
    Conexion& operator=(const Conexion&) = delete;

    Cambio ejecutar(std::string_view sql, const Args& args = {});
    Json filas(std::string_view sql, const Args& args = {});
    std::optional<Json> fila(std::string_view sql, const Args& args = {});
    // Hands the result rows to `f` one at a time.
    void cada_fila(std::string_view sql, const Args& args, const std::function<void(const Json&)>& f);
    // Runs the statement once per list of values; the rows changed by all runs together.
    std::int64_t ejecutar_varios(std::string_view sql, const std::vector<Args>& lista);
    // Runs a script of several statements separated by semicolons.
    void script(std::string_view sql);
    std::int64_t ultimo_id();
    // Copies the whole main database into `destino` with the online backup,
    // in one step, retrying while a database is busy or locked for at most
    // `espera_ms`, then failing.
    void copiar_en(Conexion& destino, int espera_ms = 30000);
    // Registers the SQL function plano() on this connection.
    void registrar_funciones();
    // Whether the connection is inside an explicit transaction.
    bool en_transaccion();

    // Closes the connection; closing a closed connection does nothing.
    // Database errors of the close are ignored.
    void cerrar();
    bool cerrada();

private:
    sqlite3_stmt* preparar(std::string_view sql, bool& propia);
    void soltar(sqlite3_stmt* st, bool propia);
    void comprobar_abierta();
    [[noreturn]] void fallar(int rc);
    void paso_a_paso(std::string_view sql, const Args& args, const std::function<void(sqlite3_stmt*)>& fila);

    std::recursive_mutex m_;
    sqlite3* bd_ = nullptr;
    bool cerrada_ = false;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    std::unordered_map<sqlite3_stmt*, bool> en_uso_;
};

// ---- The maintenance gate ----

// Every database operation and transaction holds the gate shared for its
// duration (once per thread: nested operations do not take it again). The
// restore and the change of data folder hold it exclusively, so that no
// other thread touches the database while it is replaced. The holder's own
// database work passes freely.
class Mantenimiento {
public:
    Mantenimiento();
    ~Mantenimiento();
    Mantenimiento(const Mantenimiento&) = delete;
    Mantenimiento& operator=(const Mantenimiento&) = delete;
};

// Holds the gate shared for the life of the object (re-entrant per thread).
class Paso {
public:
    Paso();
    ~Paso();
    Paso(const Paso&) = delete;
    Paso& operator=(const Paso&) = delete;

private:
    bool tomado_;
};

// ---- Operations of the layer ----

// This thread's connection: opened, registered and migrated when the slot is empty.
Conexion& conexion();
// This thread's connection after the liveness probe (reopened when found
// closed). Inside a transaction the probe and the reopening are skipped.
std::shared_ptr<Conexion> _con();
bool _viva(Conexion& c);

void cerrar_hilo();
void cerrar();

Json filas(std::string_view sql, const Args& args = {});
std::optional<Json> fila(std::string_view sql, const Args& args = {});
std::int64_t ejecutar(std::string_view sql, const Args& args = {});
std::int64_t ejecutar_varios(std::string_view sql, const std::vector<Args>& lista);

// A write transaction on this thread's connection: BEGIN IMMEDIATE, then
// COMMIT when the block ends normally, or ROLLBACK and the same error passed
// on. Not nestable.
class Transaccion {
public:
    Transaccion();
    ~Transaccion();
    Transaccion(const Transaccion&) = delete;
    Transaccion& operator=(const Transaccion&) = delete;
    Conexion& conexion() { return *c_; }
    void confirmar();
    void deshacer();

private:
    Paso paso_;
    std::shared_ptr<Conexion> c_;
    bool abierta_ = false;
};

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
        t.deshacer();
        throw;
    }
}

// The current local time as "%Y-%m-%d %H:%M:%S".
std::string ahora();
// The local time `t` in the strftime form `formato`.
std::string hora_local(std::time_t t, const char* formato);

// Lower case without accents: NFKD, combining marks dropped, full lower case.
// No value gives no value; a number folds its text form.
std::optional<std::string> plano(const Json& v);
std::string plano(std::string_view texto);

// ---- Schema ----

// The schema scripts; entry i takes a database from version i to i + 1.
extern const std::vector<std::string> MIGRACIONES;
void _migrar(Conexion& c);

// ---- Settings ----

extern const Json AJUSTES_POR_DEFECTO;
Json ajustes();
std::optional<Json> ajuste(const std::string& clave);
void guardar_ajuste(const std::string& clave, const Json& valor);
Json _valor(const std::string& texto);

}  // namespace db
