#include "storage/db.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "common/texto.hpp"
#include "storage/esquema.hpp"
#include "storage/rutas.hpp"

namespace db {

// ---- Connection slots and list ----

namespace {

// Guards the shared list; the slots need no lock because they are thread-local.
std::mutex g_mutex_conexiones;
std::vector<std::shared_ptr<Conexion>>& lista_conexiones() {
    static std::vector<std::shared_ptr<Conexion>> lista;
    return lista;
}

thread_local bool t_en_transaccion = false;

// The thread's slot. It lives on the heap behind a thread key, whose
// destructor closes the thread's connection when the thread ends and takes
// it off the list, as `cerrar_hilo` would. (A thread_local object with a
// destructor would not do: some C++ runtimes, MinGW-w64's among them, free
// its storage before they run its destructor.)
struct Ranura {
    std::shared_ptr<Conexion> c;
};

extern "C" void al_terminar_hilo(void* p) {
    const std::unique_ptr<Ranura> r(static_cast<Ranura*>(p));
    if (!r->c) return;
    try {
        std::lock_guard<std::mutex> l(g_mutex_conexiones);
        auto& lista = lista_conexiones();
        lista.erase(std::remove(lista.begin(), lista.end(), r->c), lista.end());
    } catch (...) {
    }
    r->c->cerrar();
}

pthread_key_t clave_ranura() {
    static const pthread_key_t clave = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, al_terminar_hilo) != 0) throw std::runtime_error("pthread_key_create");
        return k;
    }();
    return clave;
}

// This thread's slot, made on first use.
Ranura& ranura() {
    const pthread_key_t clave = clave_ranura();
    if (void* p = pthread_getspecific(clave)) return *static_cast<Ranura*>(p);
    auto r = std::make_unique<Ranura>();
    if (pthread_setspecific(clave, r.get()) != 0) throw std::runtime_error("pthread_setspecific");
    return *r.release();
}

std::shared_ptr<Conexion> abrir_nueva() {
    const std::string ruta = rutas::BD();
    auto c = std::make_shared<Conexion>(ruta, Apertura::Crear);
    try {
        // Set first, so that the later statements already wait up to 30 seconds for a lock.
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
                if (e.tipo() != FalloBD::Ocupada || std::chrono::steady_clock::now() >= limite) {
                    throw;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        c->ejecutar("PRAGMA synchronous=NORMAL");
        // SQLite keeps this setting per connection, so every newly opened one has to set it again.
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
    Ranura& mia = ranura();
    if (mia.c) return *mia.c;
    auto c = abrir_nueva();
    mia.c = c;
    {
        std::lock_guard<std::mutex> l(g_mutex_conexiones);
        lista_conexiones().push_back(c);
    }
    _migrar(*c);
    return *c;
}

// Only a closed connection counts as not alive; any other database error passes on to the caller.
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
    Ranura& mia = ranura();
    if (!mia.c) conexion();
    std::shared_ptr<Conexion> c = mia.c;
    if (t_en_transaccion) return c;
    if (_viva(*c)) return c;
    mia.c.reset();
    conexion();
    return mia.c;
}

namespace {

void fuera_de_transaccion() {
    if (t_en_transaccion) {
        throw std::logic_error("No se puede cerrar la conexión con la base de datos dentro de una transacción.");
    }
}

}  // namespace

void cerrar_hilo() {
    fuera_de_transaccion();
    Ranura& mia = ranura();
    std::shared_ptr<Conexion> c = std::move(mia.c);
    mia.c.reset();
    if (!c) return;
    {
        std::lock_guard<std::mutex> l(g_mutex_conexiones);
        auto& lista = lista_conexiones();
        lista.erase(std::remove(lista.begin(), lista.end(), c), lista.end());
    }
    c->cerrar();
}

void cerrar() {
    fuera_de_transaccion();
    {
        std::lock_guard<std::mutex> l(g_mutex_conexiones);
        for (auto& c : lista_conexiones()) c->cerrar();
        lista_conexiones().clear();
    }
    ranura().c.reset();
    _olvidar_migracion();
}

Json filas(std::string_view sql, const Args& args) {
    Paso paso;
    return _con()->filas(sql, args);
}

std::optional<Json> fila(std::string_view sql, const Args& args) {
    Paso paso;
    return _con()->fila(sql, args);
}

void recorrer(std::string_view sql, const Args& args, const std::function<void(const FilaSql&)>& f) {
    Paso paso;
    _con()->recorrer(sql, args, f);
}

std::int64_t ejecutar(std::string_view sql, const Args& args) {
    Paso paso;
    // Gives the last inserted row id, not the rows changed; after an UPDATE it is still the id of
    // an earlier insert.
    return _con()->ejecutar(sql, args).id;
}

std::int64_t ejecutar_varios(std::string_view sql, const std::vector<Args>& lista) {
    Paso paso;
    return _con()->ejecutar_varios(sql, lista);
}

// ---- Transactions ----

Transaccion::Transaccion() {
    c_ = _con();
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at
    // the first write. If it throws, neither flag has been set.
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
            // SQLite may already have rolled back by itself, and a ROLLBACK without a transaction
            // is an error.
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
    // Cleared before the ROLLBACK, so that if it throws the thread is not left marked and the
    // destructor does not try again.
    abierta_ = false;
    t_en_transaccion = false;
    c_->ejecutar("ROLLBACK");
}

// ---- The WAL journal ----

bool volcar_diario() {
    Paso paso;
    return _con()->volcar_diario().entero();
}

bool volcar_al_salir(std::chrono::milliseconds plazo) {
    const auto limite = std::chrono::steady_clock::now() + plazo;
    Paso paso;
    Conexion c(rutas::BD(), Apertura::Escritura);
    // Each try waits briefly; the tries go on until the time allowed is up.
    c.ejecutar("PRAGMA busy_timeout=50");
    for (;;) {
        if (c.volcar_diario(/*truncar=*/true).entero()) return true;
        if (std::chrono::steady_clock::now() >= limite) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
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
    // strftime returns 0 when the result does not fit in the 64 bytes, which gives an empty
    // string.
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
}  // namespace db
