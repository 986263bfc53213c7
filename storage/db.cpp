#include "storage/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <thread>

#include "common/texto.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"

namespace db {

// ---- Errors ----

bool ErrorIntegridad::es_unicidad() const {
    return codigo() == SQLITE_CONSTRAINT_UNIQUE || codigo() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

ErrorCerrada::ErrorCerrada() : ErrorBD("La conexión con la base de datos está cerrada.", SQLITE_MISUSE) {}

namespace {

[[noreturn]] void lanzar(const std::string& mensaje, int codigo) {
    if ((codigo & 0xFF) == SQLITE_CONSTRAINT) throw ErrorIntegridad(mensaje, codigo);
    throw ErrorBD(mensaje, codigo);
}

Json valor_columna(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            return Json(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
        case SQLITE_FLOAT:
            return Json(sqlite3_column_double(st, i));
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            return Json(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
            return Json::binary(std::vector<std::uint8_t>(p, p + n));
        }
        default:
            return Json(nullptr);
    }
}

Json registro(sqlite3_stmt* st) {
    Json r = Json::object();
    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) r[sqlite3_column_name(st, i)] = valor_columna(st, i);
    return r;
}

void enlazar(sqlite3* bd, sqlite3_stmt* st, const Args& args) {
    const int esperados = sqlite3_bind_parameter_count(st);
    if (static_cast<int>(args.size()) != esperados) {
        throw ErrorBD("Número de parámetros incorrecto: la sentencia usa " + std::to_string(esperados) +
                          " y se dieron " + std::to_string(args.size()) + ".",
                      SQLITE_RANGE);
    }
    for (int i = 0; i < esperados; ++i) {
        const Json& v = args[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        switch (v.type()) {
            case Json::value_t::null:
                rc = sqlite3_bind_null(st, i + 1);
                break;
            case Json::value_t::boolean:
                rc = sqlite3_bind_int64(st, i + 1, v.get<bool>() ? 1 : 0);
                break;
            case Json::value_t::number_integer:
                rc = sqlite3_bind_int64(st, i + 1, v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned: {
                const auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(INT64_MAX)) {
                    throw ErrorBD("El parámetro " + std::to_string(i + 1) +
                                      " es un entero demasiado grande para la base de datos.",
                                  SQLITE_RANGE);
                }
                rc = sqlite3_bind_int64(st, i + 1, static_cast<sqlite3_int64>(u));
                break;
            }
            case Json::value_t::number_float:
                rc = sqlite3_bind_double(st, i + 1, v.get<double>());
                break;
            case Json::value_t::string: {
                const auto& s = v.get_ref<const std::string&>();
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
                                  ": una lista o un objeto no se pueden guardar como valor.",
                              SQLITE_MISMATCH);
        }
        if (rc != SQLITE_OK) lanzar(sqlite3_errmsg(bd), sqlite3_extended_errcode(bd));
    }
}

// The SQL function plano(): the same folding as db::plano.
void funcion_plano(sqlite3_context* ctx, int, sqlite3_value** argv) {
    thread_local std::string salida;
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

// ---- Conexion ----

Conexion::Conexion(const std::string& ruta, int flags, bool uri) {
    // Memory statistics cost a global lock on every allocation; the engine reads none.
    static std::once_flag configurada;
    std::call_once(configurada, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    if (rutas::tiene_nul(ruta)) throw ErrorBD("La ruta de la base de datos contiene un carácter nulo.", SQLITE_CANTOPEN);
    // No descriptor of a database file is ever opened here outside SQLite
    // while a connection of this process may hold it: on POSIX, closing any
    // descriptor of a file drops every lock the process holds on it, and
    // another program would then take itself for the last user. A missing
    // file is created private before SQLite opens it; being new, no
    // connection holds it, and the lock keeps every other opening of this
    // process waiting until it is closed again.
    static std::mutex apertura;
    std::lock_guard<std::mutex> l(apertura);
    if (!uri) {
        std::error_code ec;
        const auto estado = std::filesystem::status(rutas::camino(ruta), ec);
        if (std::filesystem::exists(estado) && !std::filesystem::is_regular_file(estado)) {
            throw ErrorBD("La base de datos " + ruta + " no es un fichero.", SQLITE_CANTOPEN);
        }
        if ((flags & SQLITE_OPEN_CREATE) != 0 && estado.type() == std::filesystem::file_type::not_found) {
            try {
                rutas::crear_exclusivo(ruta);
            } catch (const std::exception&) {
                // SQLite reports why the file cannot be created.
            }
        }
    }
    flags |= SQLITE_OPEN_FULLMUTEX;
    if (uri) flags |= SQLITE_OPEN_URI;
    const int rc = sqlite3_open_v2(ruta.c_str(), &bd_, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string mensaje = bd_ != nullptr ? sqlite3_errmsg(bd_) : sqlite3_errstr(rc);
        const int codigo = bd_ != nullptr ? sqlite3_extended_errcode(bd_) : rc;
        sqlite3_close_v2(bd_);
        bd_ = nullptr;
        lanzar(mensaje + " (" + ruta + ")", codigo);
    }
    sqlite3_extended_result_codes(bd_, 1);
    sqlite3_limit(bd_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, LARGO_MAXIMO_PATRON);
}

Conexion::~Conexion() { cerrar(); }

void Conexion::comprobar_abierta() {
    if (cerrada_ || bd_ == nullptr) throw ErrorCerrada();
}

void Conexion::fallar(int rc) {
    (void)rc;
    lanzar(sqlite3_errmsg(bd_), sqlite3_extended_errcode(bd_));
}

sqlite3_stmt* Conexion::preparar(std::string_view sql, bool& propia) {
    propia = false;
    const std::string clave(sql);
    auto it = cache_.find(clave);
    if (it != cache_.end() && !en_uso_[it->second]) {
        en_uso_[it->second] = true;
        return it->second;
    }
    sqlite3_stmt* st = nullptr;
    const char* resto = nullptr;
    const int rc = sqlite3_prepare_v2(bd_, sql.data(), static_cast<int>(sql.size()), &st, &resto);
    if (rc != SQLITE_OK) fallar(rc);
    if (st == nullptr) throw ErrorBD("La sentencia está vacía.", SQLITE_MISUSE);
    if (it == cache_.end() && cache_.size() < 200) {
        cache_.emplace(clave, st);
        en_uso_[st] = true;
    } else {
        propia = true;
    }
    return st;
}

void Conexion::soltar(sqlite3_stmt* st, bool propia) {
    if (propia) {
        sqlite3_finalize(st);
        return;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    en_uso_[st] = false;
}

void Conexion::paso_a_paso(std::string_view sql, const Args& args,
                           const std::function<void(sqlite3_stmt*)>& cada) {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    bool propia = false;
    sqlite3_stmt* st = preparar(sql, propia);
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
            if (cerrada_) throw ErrorCerrada();
            continue;
        }
        if (rc == SQLITE_DONE) break;
        fallar(rc);
    }
}

Cambio Conexion::ejecutar(std::string_view sql, const Args& args) {
    std::lock_guard<std::recursive_mutex> g(m_);
    paso_a_paso(sql, args, nullptr);
    return Cambio{sqlite3_changes64(bd_), sqlite3_last_insert_rowid(bd_)};
}

Json Conexion::filas(std::string_view sql, const Args& args) {
    Json r = Json::array();
    paso_a_paso(sql, args, [&](sqlite3_stmt* st) { r.push_back(registro(st)); });
    return r;
}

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
        else if (rc != SQLITE_DONE) fallar(rc);
    } catch (...) {
        soltar(st, propia);
        throw;
    }
    soltar(st, propia);
    return r;
}

void Conexion::cada_fila(std::string_view sql, const Args& args, const std::function<void(const Json&)>& f) {
    paso_a_paso(sql, args, [&](sqlite3_stmt* st) { f(registro(st)); });
}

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
    return sqlite3_get_autocommit(bd_) == 0;
}

void Conexion::copiar_en(Conexion& destino, int espera_ms) {
    std::scoped_lock g(m_, destino.m_);
    comprobar_abierta();
    destino.comprobar_abierta();
    sqlite3_backup* copia = sqlite3_backup_init(destino.bd_, "main", bd_, "main");
    if (copia == nullptr) destino.fallar(sqlite3_errcode(destino.bd_));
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
    if (rc != SQLITE_DONE) {
        const int codigo = (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED ? rc : sqlite3_extended_errcode(destino.bd_);
        lanzar(std::string("La copia de la base de datos ha fallado: ") + sqlite3_errstr(rc), codigo);
    }
    if (fin != SQLITE_OK) destino.fallar(fin);
}

void Conexion::cerrar() {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (cerrada_) return;
    cerrada_ = true;
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
    en_uso_.clear();
    if (bd_ != nullptr) {
        // Statements still being stepped by this thread (a row callback that
        // closed its own connection) are finalized by their owners; close_v2
        // defers the release until then.
        sqlite3_close_v2(bd_);
        bd_ = nullptr;
    }
}

void Conexion::registrar_funciones() {
    std::lock_guard<std::recursive_mutex> g(m_);
    comprobar_abierta();
    const int rc = sqlite3_create_function_v2(bd_, "plano", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                              funcion_plano, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fallar(rc);
}

bool Conexion::cerrada() {
    std::lock_guard<std::recursive_mutex> g(m_);
    return cerrada_;
}

// ---- The maintenance gate ----

namespace {

class Compuerta {
public:
    void entrar_compartida() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !exclusiva_ && esperando_ == 0; });
        ++compartidas_;
    }
    void salir_compartida() {
        std::lock_guard<std::mutex> l(m_);
        if (--compartidas_ == 0) cv_.notify_all();
    }
    void entrar_exclusiva() {
        std::unique_lock<std::mutex> l(m_);
        ++esperando_;
        cv_.wait(l, [&] { return !exclusiva_ && compartidas_ == 0; });
        --esperando_;
        exclusiva_ = true;
    }
    void salir_exclusiva() {
        std::lock_guard<std::mutex> l(m_);
        exclusiva_ = false;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int compartidas_ = 0;
    int esperando_ = 0;
    bool exclusiva_ = false;
};

Compuerta& compuerta() {
    static Compuerta c;
    return c;
}

thread_local int t_compartida = 0;
thread_local bool t_exclusiva = false;

}  // namespace

Mantenimiento::Mantenimiento() {
    if (t_compartida > 0 || t_exclusiva) {
        throw std::logic_error("El mantenimiento de la base de datos no puede empezar dentro de otra operación.");
    }
    compuerta().entrar_exclusiva();
    t_exclusiva = true;
}

Mantenimiento::~Mantenimiento() {
    t_exclusiva = false;
    compuerta().salir_exclusiva();
}

Paso::Paso() : tomado_(false) {
    if (t_exclusiva) return;
    if (t_compartida == 0) compuerta().entrar_compartida();
    ++t_compartida;
    tomado_ = true;
}

Paso::~Paso() {
    if (!tomado_) return;
    if (--t_compartida == 0) compuerta().salir_compartida();
}

// ---- Connection slots and list ----

namespace {

std::mutex g_mutex_conexiones;
std::vector<std::shared_ptr<Conexion>>& lista_conexiones() {
    static std::vector<std::shared_ptr<Conexion>> lista;
    return lista;
}

std::mutex g_mutex_migrar;
std::atomic<bool> g_migrado{false};

thread_local bool t_en_transaccion = false;

// The thread's slot. When the thread ends, its connection is closed and
// taken off the list, as `cerrar_hilo` would.
struct Ranura {
    std::shared_ptr<Conexion> c;
    ~Ranura() {
        if (!c) return;
        try {
            std::lock_guard<std::mutex> l(g_mutex_conexiones);
            auto& lista = lista_conexiones();
            lista.erase(std::remove(lista.begin(), lista.end(), c), lista.end());
        } catch (...) {
        }
        c->cerrar();
    }
};
thread_local Ranura t_ranura;

std::shared_ptr<Conexion> abrir_nueva() {
    const std::string ruta = rutas::BD();
    auto c = std::make_shared<Conexion>(ruta, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    try {
        c->ejecutar("PRAGMA busy_timeout=30000");
        // Switching a file in rollback-journal mode to WAL needs it alone for a
        // moment; SQLite answers "locked" at once, without its busy handler,
        // when another connection opens it at the same time. Retry for as
        // long as the busy timeout would wait.
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                c->filas("PRAGMA journal_mode=WAL");
                break;
            } catch (const ErrorBD& e) {
                const int primario = e.codigo() & 0xFF;
                if ((primario != SQLITE_BUSY && primario != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= limite) {
                    throw;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        c->ejecutar("PRAGMA synchronous=NORMAL");
        c->ejecutar("PRAGMA foreign_keys=ON");
        c->registrar_funciones();
    } catch (...) {
        c->cerrar();
        throw;
    }
    return c;
}

}  // namespace

Conexion& conexion() {
    Paso paso;
    if (t_ranura.c) return *t_ranura.c;
    auto c = abrir_nueva();
    t_ranura.c = c;
    {
        std::lock_guard<std::mutex> l(g_mutex_conexiones);
        lista_conexiones().push_back(c);
    }
    _migrar(*c);
    return *c;
}

bool _viva(Conexion& c) {
    try {
        c.fila("SELECT 1");
        return true;
    } catch (const ErrorCerrada&) {
        return false;
    }
}

std::shared_ptr<Conexion> _con() {
    Paso paso;
    if (!t_ranura.c) conexion();
    std::shared_ptr<Conexion> c = t_ranura.c;
    if (t_en_transaccion) return c;
    if (_viva(*c)) return c;
    t_ranura.c.reset();
    conexion();
    return t_ranura.c;
}

void cerrar_hilo() {
    std::shared_ptr<Conexion> c = std::move(t_ranura.c);
    t_ranura.c.reset();
    if (!c) return;
    {
        std::lock_guard<std::mutex> l(g_mutex_conexiones);
        auto& lista = lista_conexiones();
        lista.erase(std::remove(lista.begin(), lista.end(), c), lista.end());
    }
    c->cerrar();
}

void cerrar() {
    {
        std::lock_guard<std::mutex> l(g_mutex_conexiones);
        for (auto& c : lista_conexiones()) c->cerrar();
        lista_conexiones().clear();
    }
    t_ranura.c.reset();
    g_migrado.store(false);
}

Json filas(std::string_view sql, const Args& args) {
    Paso paso;
    return _con()->filas(sql, args);
}

std::optional<Json> fila(std::string_view sql, const Args& args) {
    Paso paso;
    return _con()->fila(sql, args);
}

std::int64_t ejecutar(std::string_view sql, const Args& args) {
    Paso paso;
    return _con()->ejecutar(sql, args).id;
}

std::int64_t ejecutar_varios(std::string_view sql, const std::vector<Args>& lista) {
    Paso paso;
    return _con()->ejecutar_varios(sql, lista);
}

// ---- Transactions ----

Transaccion::Transaccion() {
    c_ = _con();
    c_->ejecutar("BEGIN IMMEDIATE");
    abierta_ = true;
    t_en_transaccion = true;
}

Transaccion::~Transaccion() {
    if (!abierta_) return;
    try {
        deshacer();
    } catch (...) {
    }
}

void Transaccion::confirmar() {
    if (!abierta_) return;
    try {
        c_->ejecutar("COMMIT");
    } catch (...) {
        // A COMMIT that fails may leave the transaction open: roll it back so
        // that the connection is usable again, and report the COMMIT's error.
        abierta_ = false;
        t_en_transaccion = false;
        try {
            if (c_->en_transaccion()) c_->ejecutar("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    abierta_ = false;
    t_en_transaccion = false;
}

void Transaccion::deshacer() {
    if (!abierta_) return;
    abierta_ = false;
    t_en_transaccion = false;
    c_->ejecutar("ROLLBACK");
}

// ---- Time and folding ----

std::string hora_local(std::time_t t, const char* formato) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, formato, &tm);
    return std::string(buf, n);
}

std::string ahora() { return hora_local(std::time(nullptr), "%Y-%m-%d %H:%M:%S"); }

std::string plano(std::string_view t) {
    std::string r;
    r.reserve(t.size());
    texto::plegar(t, r);
    return r;
}

std::optional<std::string> plano(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return plano(std::string_view(v.get_ref<const std::string&>()));
    return plano(std::string_view(valores::texto_de(v)));
}

// ---- Schema and migrations ----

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
    if (g_migrado.load()) return;
    const auto fila_version = c.fila("PRAGMA user_version");
    const std::int64_t v = fila_version ? fila_version->begin()->get<std::int64_t>() : 0;
    const auto n = static_cast<std::int64_t>(MIGRACIONES.size());
    if (v > n) {
        throw ErrorBD("La base de datos es de una versión más nueva de " + std::string(producto::NOMBRE) +
                          ". Actualiza el programa.",
                      SQLITE_ERROR);
    }
    if (v < 0) {
        throw ErrorBD("La base de datos tiene una versión de esquema no válida (" + std::to_string(v) + ").",
                      SQLITE_ERROR);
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
            throw;
        }
    }
    g_migrado.store(true);
}

// ---- Settings ----

const Json AJUSTES_POR_DEFECTO = Json{{"tema", "claro"}};

Json _valor(const std::string& t) {
    if (auto v = valores::leer_o_nada(t)) return std::move(*v);
    return Json(t);
}

Json ajustes() {
    Json r = AJUSTES_POR_DEFECTO;
    for (const auto& f : filas("SELECT clave, valor FROM ajustes")) {
        r[valores::texto_de(f["clave"])] = _valor(valores::texto_de(f["valor"]));
    }
    return r;
}

std::optional<Json> ajuste(const std::string& clave) {
    if (auto f = fila("SELECT valor FROM ajustes WHERE clave=?", {Json(clave)})) {
        return _valor(valores::texto_de((*f)["valor"]));
    }
    const auto it = AJUSTES_POR_DEFECTO.find(clave);
    if (it != AJUSTES_POR_DEFECTO.end()) return *it;
    return std::nullopt;
}

void guardar_ajuste(const std::string& clave, const Json& valor) {
    ejecutar("INSERT INTO ajustes(clave, valor) VALUES(?, ?) ON CONFLICT(clave) DO UPDATE SET valor=excluded.valor",
             {Json(clave), Json(valores::escribir(valor))});
}

}  // namespace db
