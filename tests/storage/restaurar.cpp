// The check of a backup and the restore over the live database.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <queue>
#include <set>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using apoyo::insertar;
using apoyo::nombres;
using apoyo::nombres_en;

// A database file made by hand: `sql` run on it, then its version set.
void fabricar(const std::string& ruta, const std::string& sql, int version) {
    db::Conexion c(ruta, db::Apertura::Crear);
    if (!sql.empty()) c.script(sql);
    c.ejecutar("PRAGMA user_version=" + std::to_string(version));
}

// A database whose structure fails the quick check while its schema still reads.
void fabricar_danada(const std::string& ruta, int version) {
    fabricar(ruta,
             "CREATE TABLE clientes(id INTEGER PRIMARY KEY, nombre TEXT); "
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
             "INSERT INTO clientes(nombre) SELECT printf('%0100d', i) FROM n",
             version);
    std::string bytes = apoyo::leer(ruta);
    bytes[39] = 7;  // the free-list page count in the header, with no free list at all
    apoyo::escribir(ruta, bytes);
}

// A thread that stays alive between tasks, so that its database connection does too.
class Hilo {
public:
    Hilo() : t_([this] { bucle(); }) {}
    ~Hilo() {
        hacer([] { db::cerrar_hilo(); });
        {
            std::lock_guard<std::mutex> l(m_);
            fin_ = true;
        }
        cv_.notify_all();
        t_.unir();
    }
    // Runs `f` on the thread and waits for it; its error comes back here.
    void hacer(std::function<void()> f) {
        std::packaged_task<void()> tarea(std::move(f));
        auto hecho = tarea.get_future();
        {
            std::lock_guard<std::mutex> l(m_);
            tareas_.push(std::move(tarea));
        }
        cv_.notify_all();
        hecho.get();
    }

private:
    void bucle() {
        for (;;) {
            std::packaged_task<void()> tarea;
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [&] { return fin_ || !tareas_.empty(); });
                if (tareas_.empty()) return;
                tarea = std::move(tareas_.front());
                tareas_.pop();
            }
            tarea();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::queue<std::packaged_task<void()>> tareas_;
    bool fin_ = false;
    apoyo::Hilo t_;
};

}  // namespace

using Comprobar = BaseLimpia;

TEST_F(Comprobar, CadaRechazoConSuMensajeYSinCopiaDeSeguridad) {
    const std::string no_encuentra = "No se encuentra el fichero de la copia.";
    const std::string no_es = "Ese fichero no es una copia de seguridad de Orvela.";
    const std::string danada = "La copia está dañada y no se puede restaurar.";
    const std::string nueva = "La copia es de una versión más nueva de Orvela. Actualiza el programa.";
    const std::string c = apoyo::nueva_carpeta("malas");
    const std::string clientes = "CREATE TABLE clientes(id INTEGER PRIMARY KEY, nombre TEXT)";

    apoyo::escribir(c + apoyo::SEP + "texto.db", "Esto es un fichero de texto cualquiera, de más de cien bytes de largo: "
                                      "no empieza como una base de datos y no lo es en ningún sitio.\n");
    apoyo::escribir(c + apoyo::SEP + "vacio.db", "");
    fabricar(c + apoyo::SEP + "sin-clientes.db", "CREATE TABLE otra(x)", 1);
    fabricar(c + apoyo::SEP + "mayusculas.db", "CREATE TABLE Clientes(x)", 1);
    fabricar(c + apoyo::SEP + "version-0.db", clientes, 0);
    fabricar(c + apoyo::SEP + "version-2.db", clientes, 2);
    fabricar_danada(c + apoyo::SEP + "danada.db", 1);
    fabricar_danada(c + apoyo::SEP + "danada-2.db", 2);
    fs::create_directory(c + apoyo::SEP + "carpeta.db");

    const std::pair<std::string, std::string> casos[] = {
        {"", no_encuentra},
        {c + apoyo::SEP + "no-existe.db", no_encuentra},
        {c + apoyo::SEP + "carpeta.db", no_encuentra},
        {c + apoyo::SEP + "texto.db" + std::string(1, '\0') + "x", no_encuentra},
        {c + apoyo::SEP + "texto.db", no_es},
        {c + apoyo::SEP + "vacio.db", no_es},
        {c + apoyo::SEP + "sin-clientes.db", no_es},
        {c + apoyo::SEP + "mayusculas.db", no_es},
        {c + apoyo::SEP + "version-0.db", no_es},
        {c + apoyo::SEP + "danada.db", danada},
        {c + apoyo::SEP + "danada-2.db", danada},  // damage is told before the version
        {c + apoyo::SEP + "version-2.db", nueva},
    };
    insertar("Ana");
    for (const auto& [ruta, mensaje] : casos) {
        for (const bool restaurando : {false, true}) {
            try {
                if (restaurando) copias::restaurar(ruta);
                else copias::_comprobar(ruta);
                ADD_FAILURE() << "se esperaba un rechazo: " << ruta;
            } catch (const ErrorValor& e) {
                EXPECT_EQ(e.what(), mensaje) << ruta;
            }
        }
    }
    EXPECT_EQ(copias::listar(), Json::array());
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
    // The check never left a companion file beside what it opened.
    EXPECT_EQ(apoyo::ficheros(c), (std::set<std::string>{"texto.db", "vacio.db", "sin-clientes.db", "mayusculas.db",
                                                  "version-0.db", "version-2.db", "danada.db", "danada-2.db",
                                                  "carpeta.db"}));

    // What passes: a backup of this engine, and a minimal database at the current version.
    EXPECT_NO_THROW(copias::_comprobar(copias::crear(Json(c + apoyo::SEP + "buena.db"))));
    fabricar(c + apoyo::SEP + "minima.db", clientes, 1);
    EXPECT_NO_THROW(copias::_comprobar(c + apoyo::SEP + "minima.db"));
}

using Restaurar = BaseLimpia;

TEST_F(Restaurar, IdaYVuelta) {
    insertar("Ana");
    db::guardar_ajuste("tema", Json("oscuro"));
    // A name that a URI would read otherwise.
    // Characters that a URI reads otherwise (Windows allows no "?" in a name).
#ifdef _WIN32
    const std::string nombre = "copia #1 %41.db";
#else
    const std::string nombre = "copia #1 %41?.db";
#endif
    const std::string copia = apoyo::nueva_carpeta("fuera") + apoyo::SEP + nombre;
    ASSERT_EQ(copias::crear(Json(copia)), copia);
    const std::string bytes = apoyo::leer(copia);

    // Another thread opens its connection before the restore.
    Hilo otro;
    otro.hacer([] { EXPECT_EQ(nombres(), std::set<std::string>{"Ana"}); });
    insertar("Berta");
    db::ejecutar("DELETE FROM clientes WHERE nombre='Ana'");
    db::guardar_ajuste("tema", Json("claro"));

    copias::restaurar(copia);
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
    EXPECT_EQ(db::ajustes()["tema"], "oscuro");
    otro.hacer([] {
        EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
        insertar("Carla");
    });
    EXPECT_EQ(nombres(), (std::set<std::string>{"Ana", "Carla"}));

    // The live database: WAL, whole, at the current version.
    EXPECT_EQ((*db::fila("PRAGMA journal_mode"))["journal_mode"], "wal");
    EXPECT_EQ((*db::fila("PRAGMA integrity_check"))["integrity_check"], "ok");
    EXPECT_EQ((*db::fila("PRAGMA user_version"))["user_version"], 1);

    // The restored file is untouched, with nothing beside it.
    EXPECT_EQ(apoyo::leer(copia), bytes);
    EXPECT_EQ(apoyo::ficheros(fs::path(copia).parent_path().string()), std::set<std::string>{nombre});

    // The safety copy holds the data as it was; restoring it brings that back.
    const Json lista = copias::listar();
    ASSERT_EQ(lista.size(), 1u);
    const std::string seguridad = lista[0]["ruta"].get<std::string>();
    EXPECT_EQ(nombres_en(seguridad), std::set<std::string>{"Berta"});
    copias::restaurar(seguridad);
    EXPECT_EQ(nombres(), std::set<std::string>{"Berta"});
    EXPECT_EQ(db::ajustes()["tema"], "claro");
    otro.hacer([] { EXPECT_EQ(nombres(), std::set<std::string>{"Berta"}); });
    EXPECT_EQ(copias::listar().size(), 2u);
    EXPECT_TRUE(fs::exists(seguridad));
}

#ifdef _WIN32
TEST_F(Restaurar, DesdeUnaCopiaRetenidaPorOtroProgramaNadaCambia) {
    insertar("Ana");
    const std::string copia = apoyo::unir(apoyo::nueva_carpeta("fuera"), "copia.db");
    ASSERT_EQ(copias::crear(Json(copia)), copia);
    insertar("Berta");
    {
        // Another program holds the backup without sharing it.
        const apoyo::Retenido retenida(copia);
        EXPECT_THROW(copias::restaurar(copia), std::exception);
        EXPECT_EQ(nombres(), (std::set<std::string>{"Ana", "Berta"}));
    }
    // Released, the backup restores.
    copias::restaurar(copia);
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
}
#endif

TEST_F(Restaurar, DesdeUnaCarpetaDeSoloLectura) {
#ifdef _WIN32
    GTEST_SKIP() << "los permisos de una carpeta (modo sin escritura) son de POSIX";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "el administrador escribe en cualquier carpeta";
#endif
    insertar("Ana");
    const std::string carpeta = apoyo::nueva_carpeta("solo-lectura");
    const std::string copia = copias::crear(Json(carpeta + apoyo::SEP + "copia.db"));
    insertar("Berta");
    fs::permissions(carpeta, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_NO_THROW(copias::_comprobar(copia));
    EXPECT_NO_THROW(copias::restaurar(copia));
    fs::permissions(carpeta, fs::perms::owner_all);
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
    EXPECT_EQ(apoyo::ficheros(carpeta), std::set<std::string>{"copia.db"});
}

TEST_F(Restaurar, LaPodaGuardaLaRestauradaYLaDeSeguridad) {
    insertar("Ana");
    const std::string c = rutas::COPIAS();
    // The oldest backup of the folder is the one restored; ten others sort
    // above every dated backup, the safety copy included.
    const std::string vieja = c + apoyo::SEP + "orvela-20000101-000000.db";
    copias::crear(Json(vieja));
    for (int i = 0; i < 10; ++i) apoyo::escribir(c + apoyo::SEP + "orvela-m" + std::to_string(i) + ".db", "");
    insertar("Berta");

    copias::restaurar(vieja);
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
    const Json lista = copias::listar();
    EXPECT_EQ(lista.size(), 10u);
    EXPECT_TRUE(fs::exists(vieja));
    int de_seguridad = 0;
    for (const auto& e : lista) {
        const std::string n = e["nombre"].get<std::string>();
        if (n != "orvela-20000101-000000.db" && n.rfind("orvela-m", 0) != 0) {
            ++de_seguridad;
            EXPECT_EQ(nombres_en(e["ruta"].get<std::string>()), (std::set<std::string>{"Ana", "Berta"}));
        }
    }
    EXPECT_EQ(de_seguridad, 1);
    EXPECT_FALSE(fs::exists(c + apoyo::SEP + "orvela-m0.db"));
    EXPECT_FALSE(fs::exists(c + apoyo::SEP + "orvela-m1.db"));
}

TEST_F(Restaurar, SiLaCopiaDeSeguridadFallaNadaCambia) {
    insertar("Ana");
    const std::string copia = copias::crear(Json(apoyo::nueva_carpeta("fuera") + apoyo::SEP + "copia.db"));
    insertar("Berta");
    Hilo otro;
    otro.hacer([] { nombres(); });
    // The backup folder cannot be created: a file is in its place.
    fs::remove_all(rutas::COPIAS());
    apoyo::escribir(rutas::COPIAS(), "");
    EXPECT_THROW(copias::restaurar(copia), fs::filesystem_error);
    EXPECT_EQ(nombres(), (std::set<std::string>{"Ana", "Berta"}));
    otro.hacer([] { EXPECT_EQ(nombres(), (std::set<std::string>{"Ana", "Berta"})); });
}

TEST_F(Restaurar, MientrasOtrosHilosLeenYEscriben) {
    insertar("respaldo-a");
    const std::string fuera = apoyo::nueva_carpeta("fuera");
    const std::string a = copias::crear(Json(fuera + apoyo::SEP + "a.db"));
    db::ejecutar("DELETE FROM clientes");
    insertar("respaldo-b");
    const std::string b = copias::crear(Json(fuera + apoyo::SEP + "b.db"));

    // Each write's mark is the number of restores finished before it began.
    apoyo::Escritores escritores(6, [](int h, const std::string& nombre) {
        switch (h % 3) {
            case 0:
                insertar(nombre);
                return true;
            case 1:
                // Two rows in one transaction: both or neither.
                db::transaccion([&](db::Conexion& c) {
                    for (const char* parte : {"-x", "-y"}) {
                        c.ejecutar("INSERT INTO clientes(nombre, alta, modificado) VALUES(?, 'x', 'x')",
                                   {Json(nombre + parte)});
                    }
                });
                return true;
            default:
                db::filas("SELECT COUNT(*) AS n FROM clientes");
                db::fila("SELECT nombre FROM clientes ORDER BY id DESC LIMIT 1");
                return false;
        }
    });
    const int veces = 4;
    for (int i = 0; i < veces; ++i) {
        std::this_thread::sleep_for(150ms);
        copias::restaurar(i % 2 == 0 ? a : b);
        escritores.marcar();
    }
    std::this_thread::sleep_for(150ms);
    const auto escritas = escritores.detener();
    EXPECT_EQ(escritores.errores(), 0);

    // The last restore's content is there, and nothing acknowledged is lost:
    // each write is in the live database or in the safety copy of a later restore.
    const std::set<std::string> vivos = nombres();
    EXPECT_TRUE(vivos.count("respaldo-b"));
    EXPECT_FALSE(vivos.count("respaldo-a"));
    std::set<std::string> guardados = vivos;
    const Json lista = copias::listar();
    EXPECT_EQ(lista.size(), static_cast<std::size_t>(veces));
    for (const auto& e : lista) {
        const auto en_copia = nombres_en(e["ruta"].get<std::string>());
        guardados.insert(en_copia.begin(), en_copia.end());
    }
    int tras_la_ultima = 0;
    for (const auto& e : escritas) {
        if (e.marca == veces) {
            ++tras_la_ultima;
            const bool esta = vivos.count(e.nombre) || vivos.count(e.nombre + "-x");
            EXPECT_TRUE(esta) << e.nombre;
        } else {
            const bool esta = guardados.count(e.nombre) || guardados.count(e.nombre + "-x");
            EXPECT_TRUE(esta) << e.nombre;
        }
    }
    EXPECT_GT(tras_la_ultima, 0);
    for (const auto& n : vivos) {
        if (n.size() > 2 && n.compare(n.size() - 2, 2, "-x") == 0) {
            EXPECT_TRUE(vivos.count(n.substr(0, n.size() - 2) + "-y")) << n;
        }
    }
    EXPECT_EQ((*db::fila("PRAGMA integrity_check"))["integrity_check"], "ok");
    EXPECT_EQ((*db::fila("PRAGMA journal_mode"))["journal_mode"], "wal");
}
