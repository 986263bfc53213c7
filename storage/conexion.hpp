// One connection to an SQLite database file, and the only place where
// SQLite's own types and codes are known.
//
// A connection runs statements with values bound to their "?" placeholders,
// hands back rows as records keyed by column name, keeps its prepared
// statements for reuse (at most LIMITE_SENTENCIAS, the least recently used
// given up first), copies a whole database with the online backup, and
// carries the SQL function plano(). Every operation runs under the
// connection's own lock, so another thread may close it at any time: the
// close waits for the statement in progress, and from then on every use
// fails with ErrorCerrada. Errors of the database engine come out as ErrorBD
// (or a kind below it) with the engine's message and a kind named by FalloBD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errores.hpp"
#include "common/valores.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// ---- Errors ----

// What went wrong in the database, as callers tell the cases apart.
enum class FalloBD {
    Otro,         // any other failure of the database engine or of this layer
    Ocupada,      // the database stayed busy or locked for longer than the wait allowed
    Unicidad,     // a UNIQUE or PRIMARY KEY violation
    Restriccion,  // another constraint violation (CHECK, NOT NULL, foreign key)
    Danada,       // the file is damaged or is not a database
    Cerrada,      // the connection has been closed
};

// An error of the database engine or of this layer.
class ErrorBD : public ErrorOrvela {
public:
    explicit ErrorBD(const std::string& mensaje, FalloBD tipo = FalloBD::Otro) : ErrorOrvela(mensaje), tipo_(tipo) {}
    FalloBD tipo() const { return tipo_; }

private:
    FalloBD tipo_;
};

// A constraint violation (uniqueness, CHECK, NOT NULL, foreign key).
class ErrorIntegridad : public ErrorBD {
public:
    using ErrorBD::ErrorBD;
    // True for a UNIQUE or PRIMARY KEY violation.
    bool es_unicidad() const { return tipo() == FalloBD::Unicidad; }
};

// An operation on a connection that has been closed.
class ErrorCerrada : public ErrorBD {
public:
    ErrorCerrada();
};

// ---- Connections ----

// How a connection opens its file.
enum class Apertura {
    Lectura,    // read only; the file must exist
    Escritura,  // read and write; the file must exist
    Crear,      // read and write; a missing file is created, private to the user
};

// How many writes the connections of the process have made so far: every
// transaction committed through one (a statement outside a transaction
// included) and every copy into a database. It only grows; its value tells
// nothing, its changes tell that something was written. Raises nothing.
std::uint64_t escrituras();

// What a checkpoint of the WAL journal did: the frames that the journal
// holds and how many of them the database file holds now (both -1 when the
// database is not in WAL mode, or when the checkpoint could not run at all).
struct Volcado {
    int marcos = -1;
    int copiados = -1;
    bool ocupada = false;  // another connection stood in the way of part of it
    // Whether the database file alone holds every committed write.
    bool entero() const { return marcos == copiados && (marcos >= 0 || !ocupada); }
};

// Values bound to the "?" placeholders, in order: null, booleans (as 1/0),
// integers, real numbers, texts and blobs.
using Args = std::vector<Json>;

// The outcome of one statement that changes rows.
struct Cambio {
    std::int64_t filas = 0;  // rows changed by this statement
    std::int64_t id = 0;     // the connection's last inserted row id
};

// The kind of a value read from a result row.
enum class TipoValor { Nulo, Entero, Real, Texto, Blob };

// One result row while it is read: its values by column position, without
// making a record. Valid only inside the callback that receives it; the
// texts it gives point into the database's own buffers.
class FilaSql {
public:
    explicit FilaSql(sqlite3_stmt* st) : st_(st) {}
    int columnas() const;
    // The column's name as the database reports it (the alias where the statement gives one).
    std::string_view nombre(int i) const;
    TipoValor tipo(int i) const;
    std::int64_t entero(int i) const;
    double real(int i) const;
    // The text of a text value, the bytes of a blob, the text that the
    // database makes of a number; empty for a null. On anything but a text
    // it converts the value in place: ask for its kind and its value first.
    std::string_view texto(int i) const;
    // The value as a record holds it (a blob as binary).
    Json valor(int i) const;

private:
    sqlite3_stmt* st_;
};

class Conexion;

// One statement prepared once on a connection and run many times, its
// values bound in place: texts are not copied, so a bound text must stay
// as it is until the run. Every run resets the statement and drops its
// values. Raises ErrorBD as the connection's own operations do, and
// ErrorCerrada once the connection has been closed (the statement then only
// waits for its end). It must end before its connection.
class Sentencia {
public:
    Sentencia(Conexion& c, std::string_view sql);
    ~Sentencia();
    Sentencia(const Sentencia&) = delete;
    Sentencia& operator=(const Sentencia&) = delete;

    // Values for the placeholders, by position from 1.
    void nulo(int i);
    void entero(int i, std::int64_t v);
    void texto(int i, std::string_view v);
    // Runs the statement to its end, its rows left unread.
    Cambio ejecutar();
    // Runs it and hands its first row to `f`; false when there is none.
    bool primera(const std::function<void(const FilaSql&)>& f);

private:
    void enlazado(int rc);
    Conexion& c_;
    sqlite3_stmt* st_ = nullptr;
};

// The longest LIKE pattern, in bytes, that a connection accepts.
inline constexpr int LARGO_MAXIMO_PATRON = 50000;

// How many prepared statements a connection keeps for reuse.
inline constexpr std::size_t LIMITE_SENTENCIAS = 200;

class Conexion {
public:
    // Opens `ruta` as `modo` says; with `uri` the name is read as an SQLite
    // URI, else `ruta` is a path, opened by its absolute form. Raises ErrorBD
    // when the file cannot be opened, and when `ruta`, or a file of its WAL
    // journal beside it (`ruta` followed by "-wal" or "-shm"), names something
    // that is not a regular file. No descriptor of the file
    // is opened outside SQLite: a missing file is created before SQLite
    // opens it, while no other connection of the process is being opened.
    Conexion(const std::string& ruta, Apertura modo, bool uri = false);
    ~Conexion();
    Conexion(const Conexion&) = delete;
    Conexion& operator=(const Conexion&) = delete;

    // Each runs one statement and raises ErrorBD on any failure.
    // The rows changed and the last inserted row id.
    Cambio ejecutar(std::string_view sql, const Args& args = {});
    // Every result row, in SQLite's order.
    Json filas(std::string_view sql, const Args& args = {});
    // The first result row, or no value.
    std::optional<Json> fila(std::string_view sql, const Args& args = {});
    // Hands the result rows to `f` one at a time.
    void cada_fila(std::string_view sql, const Args& args, const std::function<void(const Json&)>& f);
    // The same without making records: each row as it is read.
    void recorrer(std::string_view sql, const Args& args, const std::function<void(const FilaSql&)>& f);
    // Runs the statement once per list of values; the rows changed by all runs together.
    std::int64_t ejecutar_varios(std::string_view sql, const std::vector<Args>& lista);
    // Runs a script of several statements separated by semicolons.
    void script(std::string_view sql);
    std::int64_t ultimo_id();
    // Copies the whole main database into `destino` with the online backup,
    // in one step, retrying while a database is busy or locked for at most
    // `espera_ms`, then failing with FalloBD::Ocupada.
    void copiar_en(Conexion& destino, int espera_ms = 30000);
    // Copies into the database file what the WAL journal holds. Passive: as
    // far as readers and writers of other connections allow, without waiting
    // for any and without taking the write lock. With `truncar`, waiting (by
    // the busy timeout) for the write lock and for the readers, then emptying
    // the journal; what it cannot wait for it leaves, as a passive one does.
    // Raises ErrorBD for any other failure.
    Volcado volcar_diario(bool truncar = false);
    // Registers the SQL function plano() on this connection.
    void registrar_funciones();
    // Whether the connection is inside an explicit transaction.
    bool en_transaccion();

    // Closes the connection; closing a closed connection does nothing.
    // Database errors of the close are ignored.
    void cerrar();
    bool cerrada();

    // How many prepared statements are kept at this moment (at most LIMITE_SENTENCIAS).
    std::size_t sentencias_guardadas();

private:
    friend class Sentencia;

    // A kept statement; `orden` is its place in `recientes_`.
    struct Guardada {
        sqlite3_stmt* st;
        bool en_uso;
        std::list<const std::string*>::iterator orden;
    };

    sqlite3_stmt* preparar(std::string_view sql, bool& propia);
    void soltar(sqlite3_stmt* st, bool propia);
    void desalojar();
    void comprobar_guardadas() const;
    void comprobar_abierta();
    [[noreturn]] void fallar();
    void paso_a_paso(std::string_view sql, const Args& args, const std::function<void(sqlite3_stmt*)>& fila);

    std::recursive_mutex m_;
    sqlite3* bd_ = nullptr;
    bool cerrada_ = false;
    // Looks up kept statements by a view of their text, without a copy.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // The kept statements, by text and by statement; `recientes_` holds
    // their texts, the most recently used first. The three always agree.
    std::unordered_map<std::string, Guardada, Hash, std::equal_to<>> por_texto_;
    std::unordered_map<sqlite3_stmt*, Guardada*> por_sentencia_;
    std::list<const std::string*> recientes_;
    // Where the SQL function plano() builds its results.
    std::string plano_;
};

}  // namespace db
