#include "storage/conexion.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "common/ficheros.hpp"
#include "storage/rutas.hpp"

namespace db {

ErrorCerrada::ErrorCerrada() : ErrorBD("La conexión con la base de datos está cerrada.", FalloBD::Cerrada) {}

namespace {

// Every write that a connection of the process has committed.
std::atomic<std::uint64_t> g_escrituras{0};

extern "C" int al_confirmar(void*) {
    g_escrituras.fetch_add(1, std::memory_order_relaxed);
    return 0;  // the commit goes ahead
}

// The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067
// & 0xFF is 19, SQLITE_CONSTRAINT. The full code is needed to tell a duplicate key from the other
// constraints, so callers pass the extended one.
FalloBD tipo_de(int codigo) {
    switch (codigo & 0xFF) {
        case SQLITE_CONSTRAINT:
            return codigo == SQLITE_CONSTRAINT_UNIQUE || codigo == SQLITE_CONSTRAINT_PRIMARYKEY ? FalloBD::Unicidad
                                                                                                : FalloBD::Restriccion;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return FalloBD::Ocupada;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return FalloBD::Danada;
        default:
            return FalloBD::Otro;
    }
}

// The error of the engine's result code `codigo`, with its kind.
[[noreturn]] void lanzar(const std::string& mensaje, int codigo) {
    const FalloBD tipo = tipo_de(codigo);
    if (tipo == FalloBD::Unicidad || tipo == FalloBD::Restriccion) throw ErrorIntegridad(mensaje, tipo);
    throw ErrorBD(mensaje, tipo);
}

// Only Crear lets SQLite make a missing file; the other two modes fail on it.
int banderas(Apertura modo) {
    switch (modo) {
        case Apertura::Lectura:
            return SQLITE_OPEN_READONLY;
        case Apertura::Escritura:
            return SQLITE_OPEN_READWRITE;
        case Apertura::Crear:
            break;
    }
    return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
}

Json registro(sqlite3_stmt* st) {
    const FilaSql f(st);
    Json r = Json::object();
    const int n = f.columnas();
    for (int i = 0; i < n; ++i) r[std::string(f.nombre(i))] = f.valor(i);
    return r;
}

void enlazar(sqlite3* bd, sqlite3_stmt* st, const Args& args) {
    const int esperados = sqlite3_bind_parameter_count(st);
    // SQLite reads an unbound parameter as NULL without complaint, so a wrong count is refused
    // here. The count is the highest parameter number: a statement that uses ?1 twice takes one
    // argument.
    if (static_cast<int>(args.size()) != esperados) {
        throw ErrorBD("Número de parámetros incorrecto: la sentencia usa " + std::to_string(esperados) +
                          " y se dieron " + std::to_string(args.size()) + ".");
    }
    for (int i = 0; i < esperados; ++i) {
        const Json& v = args[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        switch (v.type()) {
            case Json::value_t::null:
                rc = sqlite3_bind_null(st, i + 1);
                break;
            case Json::value_t::boolean:
                // SQLite has no boolean type: true is stored as 1 and reads back as an integer.
                rc = sqlite3_bind_int64(st, i + 1, v.get<bool>() ? 1 : 0);
                break;
            case Json::value_t::number_integer:
                rc = sqlite3_bind_int64(st, i + 1, v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned: {
                const auto u = v.get<std::uint64_t>();
                // SQLite integers are signed 64-bit. Without this test 9223372036854775808 would
                // be stored as a negative number.
                if (u > static_cast<std::uint64_t>(INT64_MAX)) {
                    throw ErrorBD("El parámetro " + std::to_string(i + 1) +
                                      " es un entero demasiado grande para la base de datos.");
                }
                rc = sqlite3_bind_int64(st, i + 1, static_cast<sqlite3_int64>(u));
                break;
            }
            case Json::value_t::number_float:
                rc = sqlite3_bind_double(st, i + 1, v.get<double>());
                break;
            case Json::value_t::string: {
                const auto& s = v.get_ref<const std::string&>();
                // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so args must
                // stay alive and unchanged until the statement is reset or finalized.
                rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            }
            case Json::value_t::binary: {
                const auto& b = v.get_binary();
                rc = sqlite3_bind_blob64(st, i + 1, b.data(), b.size(), SQLITE_STATIC);
                break;
            }
            default:
                throw ErrorBD("Error al enlazar el parámetro " + std::to_string(i + 1) +
                                  ": una lista o un objeto no se pueden guardar como valor.");
        }
        if (rc != SQLITE_OK) lanzar(sqlite3_errmsg(bd), sqlite3_extended_errcode(bd));
    }
}

// The SQL function plano(): the same folding as db::plano. Its result is
// built in the calling connection's own buffer (its user data); SQLite
// copies it before the call returns, and the calls of one connection never
// overlap.
void funcion_plano(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::string& salida = *static_cast<std::string*>(sqlite3_user_data(ctx));
    salida.clear();
    switch (sqlite3_value_type(argv[0])) {
        case SQLITE_NULL:
            sqlite3_result_null(ctx);
            return;
        case SQLITE_INTEGER:
            salida = std::to_string(sqlite3_value_int64(argv[0]));
            break;
        case SQLITE_FLOAT:
            salida = valores::real_a_texto(sqlite3_value_double(argv[0]));
            break;
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
            const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
            texto::plegar(std::string_view(p == nullptr ? "" : p, n), salida);
        }
    }
    sqlite3_result_text64(ctx, salida.data(), salida.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}


}  // namespace

// ---- Rows and statements ----

int FilaSql::columnas() const { return sqlite3_column_count(st_); }

std::string_view FilaSql::nombre(int i) const {
    const char* n = sqlite3_column_name(st_, i);
    return n != nullptr ? std::string_view(n) : std::string_view();
}

TipoValor FilaSql::tipo(int i) const {
    switch (sqlite3_column_type(st_, i)) {
        case SQLITE_INTEGER:
            return TipoValor::Entero;
        case SQLITE_FLOAT:
            return TipoValor::Real;
        case SQLITE_TEXT:
            return TipoValor::Texto;
        case SQLITE_BLOB:
            return TipoValor::Blob;
        default:
            return TipoValor::Nulo;
    }
}

std::int64_t FilaSql::entero(int i) const { return sqlite3_column_int64(st_, i); }

double FilaSql::real(int i) const { return sqlite3_column_double(st_, i); }

std::string_view FilaSql::texto(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    if (p == nullptr) return {};
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}

Json FilaSql::valor(int i) const {
    switch (tipo(i)) {
        case TipoValor::Entero:
            return Json(entero(i));
        case TipoValor::Real:
            return Json(real(i));
        case TipoValor::Texto:
            return Json(std::string(texto(i)));
        case TipoValor::Blob: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, i));
            return Json::binary(std::vector<std::uint8_t>(p, p + n));
        }
        case TipoValor::Nulo:
            break;
    }
    return Json(nullptr);
}

Sentencia::Sentencia(Conexion& c, std::string_view sql) : c_(c) {
    std::lock_guard<std::recursive_mutex> g(c_.m_);
    c_.comprobar_abierta();
    const int rc = sqlite3_prepare_v2(c_.bd_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
    if (rc != SQLITE_OK) c_.fallar();
    if (st_ == nullptr) throw ErrorBD("La sentencia está vacía.");
}

// The statement is its own, never one of the connection's kept ones, so a
// close by another thread leaves it valid: SQLite keeps a closed
// connection's memory until its last statement is finalized.
Sentencia::~Sentencia() {
    std::lock_guard<std::recursive_mutex> g(c_.m_);
    sqlite3_finalize(st_);
}

// Binding touches only this statement, under the database's own lock.
void Sentencia::enlazado(int rc) {
    if (rc == SQLITE_OK) return;
    sqlite3* bd = sqlite3_db_handle(st_);
    lanzar(sqlite3_errmsg(bd), sqlite3_extended_errcode(bd));
}

void Sentencia::nulo(int i) { enlazado(sqlite3_bind_null(st_, i)); }

void Sentencia::entero(int i, std::int64_t v) { enlazado(sqlite3_bind_int64(st_, i, v)); }

void Sentencia::texto(int i, std::string_view v) {
    // A null pointer would bind a null, not the empty text.
    const char* p = v.data() != nullptr ? v.data() : "";
    enlazado(sqlite3_bind_text64(st_, i, p, v.size(), SQLITE_STATIC, SQLITE_UTF8));
}

namespace {

// Resets a statement of a Sentencia after its run, whatever happens in it.
struct Reposicion {
    sqlite3_stmt* st;
    ~Reposicion() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

}  // namespace

Cambio Sentencia::ejecutar() {
    std::lock_guard<std::recursive_mutex> g(c_.m_);
    c_.comprobar_abierta();
    const Reposicion r{st_};
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) c_.fallar();
    return Cambio{sqlite3_changes64(c_.bd_), sqlite3_last_insert_rowid(c_.bd_)};
}

bool Sentencia::primera(const std::function<void(const FilaSql&)>& f) {
    std::lock_guard<std::recursive_mutex> g(c_.m_);
    c_.comprobar_abierta();
    const Reposicion r{st_};
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) {
        f(FilaSql(st_));
        return true;
    }
    if (rc != SQLITE_DONE) c_.fallar();
    return false;
}

// ---- Conexion ----

Conexion::Conexion(const std::string& ruta, Apertura modo, bool uri) {
    // Memory statistics cost a global lock on every allocation; the engine reads none.
    static std::once_flag configurada;
    std::call_once(configurada, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    if (rutas::tiene_nul(ruta)) throw ErrorBD("La ruta de la base de datos contiene un carácter nulo.");
    // No descriptor of a database file is ever opened here outside SQLite
    // while a connection of this process may hold it: on POSIX, closing any
    // descriptor of a file drops every lock the process holds on it, and
    // another program would then take itself for the last user. A missing
    // file is created private before SQLite opens it; being new, no
    // connection holds it, and the lock keeps every other opening of this
    // process waiting until it is closed again.
    static std::mutex apertura;
    std::lock_guard<std::mutex> l(apertura);
    // A plain name is opened by its absolute path: SQLite may be built to
    // read any name that starts with "file:" as a URI, and an absolute path
    // never starts so.
    std::string nombre = ruta;
    if (!uri) {
        std::error_code ec;
        const std::filesystem::path absoluta = std::filesystem::absolute(ficheros::camino(ruta), ec);
        if (ec) {
            lanzar("No se puede abrir la base de datos: " + errores::texto(ec) + " (" + ruta + ")", SQLITE_CANTOPEN);
        }
        nombre = ficheros::texto_camino(absoluta);
        const ficheros::Tipo tipo = ficheros::estado(nombre).tipo;
        if (tipo != ficheros::Tipo::ninguno && tipo != ficheros::Tipo::fichero) {
            throw ErrorBD("La base de datos " + ruta + " no es un fichero.");
        }
        // The files of the WAL journal beside it: in their place, a folder
        // would let the database be read but never written.
        for (const char* sufijo : {"-wal", "-shm"}) {
            const ficheros::Tipo suyo = ficheros::estado(nombre + sufijo).tipo;
            if (suyo != ficheros::Tipo::ninguno && suyo != ficheros::Tipo::fichero) {
                throw ErrorBD("La base de datos no se puede usar: " + ruta + sufijo + " no es un fichero.");
            }
        }
        if (modo == Apertura::Crear && !ficheros::existe(nombre)) {
            try {
                rutas::crear_exclusivo(nombre);
            } catch (const std::exception&) {
                // SQLite reports why the file cannot be created.
            }
        }
    }
    int flags = banderas(modo) | SQLITE_OPEN_FULLMUTEX;
    if (uri) flags |= SQLITE_OPEN_URI;
    // A long path goes in its long form, which the system takes past MAX_PATH.
    // (The database library's default file layer takes names of up to about
    // a thousand bytes, its journal's included: its layer for longer ones
    // would read a journal's record of another journal's name into a buffer
    // of one page.)
    if (!uri) nombre = ficheros::texto_sistema(nombre);
    const int rc = sqlite3_open_v2(nombre.c_str(), &bd_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string mensaje = bd_ != nullptr ? sqlite3_errmsg(bd_) : sqlite3_errstr(rc);
        const int codigo = bd_ != nullptr ? sqlite3_extended_errcode(bd_) : rc;
        sqlite3_close_v2(bd_);
        bd_ = nullptr;
        lanzar(mensaje + " (" + ruta + ")", codigo);
    }
    sqlite3_extended_result_codes(bd_, 1);
    sqlite3_limit(bd_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, LARGO_MAXIMO_PATRON);
    sqlite3_commit_hook(bd_, al_confirmar, nullptr);
}

std::uint64_t escrituras() { return g_escrituras.load(std::memory_order_relaxed); }

Conexion::~Conexion() { cerrar(); }

void Conexion::comprobar_abierta() {
    if (cerrada_ || bd_ == nullptr) throw ErrorCerrada();
}

// Call it right after the failing SQLite call: the next call on the handle may replace the message
// and the code. Both are read before unwinding resets the statement.
void Conexion::fallar() {
    lanzar(sqlite3_errmsg(bd_), sqlite3_extended_errcode(bd_));
}

sqlite3_stmt* Conexion::preparar(std::string_view sql, bool& propia) {
    propia = false;
    auto it = por_texto_.find(sql);
    if (it != por_texto_.end() && !it->second.en_uso) {
        it->second.en_uso = true;
        recientes_.splice(recientes_.begin(), recientes_, it->second.orden);
        return it->second.st;
    }
    sqlite3_stmt* st = nullptr;
    const char* resto = nullptr;
    const int rc = sqlite3_prepare_v2(bd_, sql.data(), static_cast<int>(sql.size()), &st, &resto);
    if (rc != SQLITE_OK) fallar();
    if (st == nullptr) throw ErrorBD("La sentencia está vacía.");
    // A statement already in use (a row callback that runs it again) gets a
    // copy of its own, finalized after use.
    if (it == por_texto_.end()) {
        if (por_texto_.size() >= LIMITE_SENTENCIAS) desalojar();
        if (por_texto_.size() < LIMITE_SENTENCIAS) {
            const auto nueva = por_texto_.emplace(std::string(sql), Guardada{st, true, {}}).first;
            recientes_.push_front(&nueva->first);
            nueva->second.orden = recientes_.begin();
            por_sentencia_.emplace(st, &nueva->second);
            comprobar_guardadas();
            return st;
        }
    }
    propia = true;
    return st;
}

// Gives up the least recently used statement that is not in use, when there is one.
void Conexion::desalojar() {
    // Walks from the least recent end; the step back comes first because end() has no element.
    for (auto orden = recientes_.end(); orden != recientes_.begin();) {
        --orden;
        const auto it = por_texto_.find(**orden);
        assert(it != por_texto_.end());
        if (it->second.en_uso) continue;
        sqlite3_finalize(it->second.st);
        por_sentencia_.erase(it->second.st);
        // The list node points to the key in por_texto_, so that entry is erased last.
        recientes_.erase(orden);
        por_texto_.erase(it);
        comprobar_guardadas();
        return;
    }
}

void Conexion::comprobar_guardadas() const {
    assert(por_texto_.size() == por_sentencia_.size() && por_texto_.size() == recientes_.size());
    assert(por_texto_.size() <= LIMITE_SENTENCIAS);
#ifndef NDEBUG
    // Each entry must be found from its statement and its list node must point back to its own
    // key. The walk covers the whole cache at every change, so it runs in debug builds only.
    for (const auto& [texto, g] : por_texto_) {
        const auto it = por_sentencia_.find(g.st);
        assert(it != por_sentencia_.end() && it->second == &g && *g.orden == &texto);
    }
#endif
}

void Conexion::soltar(sqlite3_stmt* st, bool propia) {
    if (propia) {
        sqlite3_finalize(st);
        return;
    }
    // Without the reset the statement would stay open, could keep its read lock and would refuse
    // new bindings. Its result only repeats the failure of the last step. Clearing the bindings
    // drops the pointers into the caller's arguments.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    const auto it = por_sentencia_.find(st);
    assert(it != por_sentencia_.end() && it->second->en_uso);
    it->second->en_uso = false;
}

std::size_t Conexion::sentencias_guardadas() {
    std::lock_guard<std::recursive_mutex> g(m_);
    return por_texto_.size();
}

// Runs a statement to its end and calls cada on each row, if given; without it rows are discarded.
// The lock is held throughout, callbacks included, so other threads wait for the whole run.
void Conexion::paso_a_paso(std::string_view sql, const Args& args,
                           const std::function<void(sqlite3_stmt*)>& cada) {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    bool propia = false;
    sqlite3_stmt* st = preparar(sql, propia);
    // Gives the statement back on every way out, also when binding or the callback throws. If the
    // callback closed the connection, cerrar has already finalized the cached statements and only
    // a copy of its own is left to finalize.
    struct Suelta {
        Conexion* c;
        sqlite3_stmt* st;
        bool propia;
        ~Suelta() {
            if (!c->cerrada_) c->soltar(st, propia);
            else if (propia) sqlite3_finalize(st);
        }
    } suelta{this, st, propia};
    enlazar(bd_, st, args);
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            if (cada) cada(st);
            // After a close the statement may be gone, so this test must come before the next
            // step.
            if (cerrada_) throw ErrorCerrada();
            continue;
        }
        if (rc == SQLITE_DONE) break;
        fallar();
    }
}

Cambio Conexion::ejecutar(std::string_view sql, const Args& args) {
    // Held over both calls, so no other thread can run a statement before the two numbers are
    // read. SQLite changes them only on INSERT, UPDATE or DELETE; after another kind of statement
    // they are those of an earlier one.
    std::lock_guard<std::recursive_mutex> g(m_);
    paso_a_paso(sql, args, nullptr);
    return Cambio{sqlite3_changes64(bd_), sqlite3_last_insert_rowid(bd_)};
}

Json Conexion::filas(std::string_view sql, const Args& args) {
    Json r = Json::array();
    paso_a_paso(sql, args, [&](sqlite3_stmt* st) { r.push_back(registro(st)); });
    return r;
}

// Steps once, so further rows are never fetched. The row is copied into r before soltar, since the
// reset invalidates the column values. No callback runs here, so the connection cannot be closed
// halfway and a plain catch is enough.
std::optional<Json> Conexion::fila(std::string_view sql, const Args& args) {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    bool propia = false;
    sqlite3_stmt* st = preparar(sql, propia);
    std::optional<Json> r;
    try {
        enlazar(bd_, st, args);
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) r = registro(st);
        else if (rc != SQLITE_DONE) fallar();
    } catch (...) {
        soltar(st, propia);
        throw;
    }
    soltar(st, propia);
    return r;
}

// The row is already a copy when f gets it, so f may run the same SQL again. If f closes the
// connection, ErrorCerrada follows as soon as it returns.
void Conexion::cada_fila(std::string_view sql, const Args& args, const std::function<void(const Json&)>& f) {
    paso_a_paso(sql, args, [&](sqlite3_stmt* st) { f(registro(st)); });
}

void Conexion::recorrer(std::string_view sql, const Args& args, const std::function<void(const FilaSql&)>& f) {
    paso_a_paso(sql, args, [&](sqlite3_stmt* st) { f(FilaSql(st)); });
}

// The text is compiled once and found in the cache for the following argument lists. No
// transaction is opened: if the third list fails, the first two stay applied unless the caller
// began one. Changes of 1, 0 and 2 rows give 3.
std::int64_t Conexion::ejecutar_varios(std::string_view sql, const std::vector<Args>& lista) {
    std::lock_guard<std::recursive_mutex> g(m_);
    std::int64_t total = 0;
    for (const auto& args : lista) {
        paso_a_paso(sql, args, nullptr);
        total += sqlite3_changes64(bd_);
    }
    return total;
}

void Conexion::script(std::string_view sql) {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    // sqlite3_exec needs a terminated string, which a string_view does not promise. It runs the
    // statements one after another outside the cache; those before a failing one have already run.
    const std::string texto(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(bd_, texto.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const std::string mensaje = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        lanzar(mensaje, sqlite3_extended_errcode(bd_));
    }
}

std::int64_t Conexion::ultimo_id() {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    return sqlite3_last_insert_rowid(bd_);
}

bool Conexion::en_transaccion() {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    // Autocommit is off between BEGIN and its COMMIT or ROLLBACK. The engine is asked because
    // SQLite can roll back by itself after some errors.
    return sqlite3_get_autocommit(bd_) == 0;
}

void Conexion::copiar_en(Conexion& destino, int espera_ms) {
    std::scoped_lock g(m_, destino.m_);
    comprobar_abierta();
    destino.comprobar_abierta();
    sqlite3_backup* copia = sqlite3_backup_init(destino.bd_, "main", bd_, "main");
    if (copia == nullptr) destino.fallar();
    const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(espera_ms);
    int rc;
    for (;;) {
        rc = sqlite3_backup_step(copia, -1);
        if (rc == SQLITE_DONE) break;
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < limite) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }
        break;
    }
    const int fin = sqlite3_backup_finish(copia);
    // The destination was written, whether or not its last step succeeded.
    g_escrituras.fetch_add(1, std::memory_order_relaxed);
    if (rc != SQLITE_DONE) {
        // A busy or locked database is the step's own answer; any other
        // failure is the destination's.
        const int codigo = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED ? rc : sqlite3_extended_errcode(destino.bd_);
        lanzar(std::string("La copia de la base de datos ha fallado: ") + sqlite3_errstr(rc), codigo);
    }
    if (fin != SQLITE_OK) destino.fallar();
}

void Conexion::cerrar() {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (cerrada_) return;
    // Set before anything is released, so that a second call does nothing and the code that is
    // still stepping a statement leaves the cached ones alone.
    cerrada_ = true;
    for (auto& [sql, guardada] : por_texto_) sqlite3_finalize(guardada.st);
    por_texto_.clear();
    por_sentencia_.clear();
    recientes_.clear();
    if (bd_ != nullptr) {
        // Statements still being stepped by this thread (a row callback that
        // closed its own connection) are finalized by their owners; close_v2
        // defers the release until then.
        sqlite3_close_v2(bd_);
        bd_ = nullptr;
    }
}

Volcado Conexion::volcar_diario(bool truncar) {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    Volcado v;
    // A connection learns that the database is in WAL mode when it first
    // reads it: until then a checkpoint would find nothing to do.
    fila("PRAGMA schema_version");
    const int rc = sqlite3_wal_checkpoint_v2(bd_, "main", truncar ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                             &v.marcos, &v.copiados);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        v.ocupada = true;
    } else if (rc != SQLITE_OK) {
        fallar();
    }
    return v;
}

void Conexion::registrar_funciones() {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    const int rc = sqlite3_create_function_v2(bd_, "plano", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &plano_,
                                              funcion_plano, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fallar();
}

bool Conexion::cerrada() {
    std::lock_guard<std::recursive_mutex> g(m_);
    return cerrada_;
}


}  // namespace db
