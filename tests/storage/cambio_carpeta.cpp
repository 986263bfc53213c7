// The change of data folder while the engine runs.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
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

// Each test starts and ends without a pointer file.
class CambioCarpeta : public BaseLimpia {
protected:
    // fs::remove returns false without an error when the file is missing, so a first run with no
    // pointer file passes through here too.
    void SetUp() override {
        BaseLimpia::SetUp();
        fs::remove(rutas::FICHERO_CARPETA());
    }
    // A successful change writes the pointer file, so it is removed again here; otherwise it would
    // go on naming a test's folder after that test has ended.
    void TearDown() override {
        BaseLimpia::TearDown();
        fs::remove(rutas::FICHERO_CARPETA());
    }
};

}  // namespace

// The cases share one starting state and run in sequence. If one were accepted by mistake, the
// current folder would move and the cases after it would be judged against the wrong one.
TEST_F(CambioCarpeta, CadaRechazoConSuMensajeSinCambiarNada) {
    const std::string distinta = "Elige una carpeta distinta de la actual.";
    const std::string dentro = "La carpeta nueva no puede estar dentro de la actual.";
    const std::string no_escribe = "No se puede escribir en esa carpeta.";
    const std::string ya_hay = "En esa carpeta ya hay datos de Orvela. Elige una carpeta vacía.";
    insertar("Ana");
    const std::string actual = rutas::DATOS();
    const std::string nombre_actual = fs::path(actual).filename().string();
    // Three obstacles are prepared in one outside folder: a plain file where a folder is expected,
    // a folder with an empty orvela.db, and a folder where orvela.db is itself a directory. The
    // last two show that the name alone counts as existing data, whatever its size or kind.
    const std::string fuera = apoyo::nueva_carpeta("fuera");
    apoyo::escribir(fuera + apoyo::SEP + "fichero", "x");
    fs::create_directories(fuera + apoyo::SEP + "con-datos");
    apoyo::escribir(fuera + apoyo::SEP + "con-datos/orvela.db", "");
    fs::create_directories(fuera + apoyo::SEP + "con-carpeta/orvela.db");

    // The expected messages also fix which refusal wins: a path equal to the current one, then one
    // inside it, then the rest. Paths are compared after tidying, so "./sub/.." under the current
    // folder comes back to that folder even though "sub" does not exist, and "/a/b/" after a
    // separator still counts as inside despite the doubled slash. Null, false, 0, empty containers
    // and blanks (the no-break space included) count as no choice and get the message for the
    // current folder.
    const std::pair<Json, std::string> casos[] = {
        {Json(nullptr), distinta},
        {Json(""), distinta},
        {Json(" \t\n\u00a0"), distinta},
        {Json(false), distinta},
        {Json(0), distinta},
        {Json::array(), distinta},
        {Json::object(), distinta},
        {Json(actual), distinta},
        {Json(actual + "/"), distinta},
        {Json("  " + actual + "  "), distinta},
        {Json(actual + apoyo::SEP + "./sub/.."), distinta},
        {Json(actual + apoyo::SEP + "../" + nombre_actual), distinta},
        {Json(actual + apoyo::SEP + "sub"), dentro},
        {Json(actual + apoyo::SEP + "copias"), dentro},
        {Json(actual + apoyo::SEP + "/a/b/"), dentro},
        {Json(fuera + apoyo::SEP + "fichero"), no_escribe},
        {Json(fuera + apoyo::SEP + "fichero/sub"), no_escribe},
#ifndef _WIN32
        {Json("/proc"), no_escribe},
        {Json("/proc/orvela-nueva"), no_escribe},
#endif
        {Json(fuera + apoyo::SEP + "a" + std::string(1, '\0') + "b"), no_escribe},
        {Json(fuera + apoyo::SEP + "con-datos"), ya_hay},
        {Json(fuera + apoyo::SEP + "con-carpeta"), ya_hay},
#ifdef _WIN32
        // Windows names a folder in any letter case and with either slash.
        {Json(apoyo::otra_forma(actual)), distinta},
        {Json(apoyo::otra_forma(actual) + "/SUB"), dentro},
        {Json(apoyo::otra_forma(actual) + "/COPIAS"), dentro},
        {Json(apoyo::otra_forma(fuera) + "/CON-DATOS"), ya_hay},
        {Json(fuera + apoyo::SEP + "con-datos" + apoyo::SEP + "ORVELA.DB"), no_escribe},
#endif
    };
    for (const auto& [eleccion, mensaje] : casos) {
        try {
            copias::cambiar_carpeta(eleccion);
            // ADD_FAILURE records the failure and lets the loop go on, so the remaining cases
            // still run. An exception of a type other than ErrorValor would leave the loop and end
            // the test.
            ADD_FAILURE() << "se esperaba un rechazo: " << eleccion;
        } catch (const ErrorValor& e) {
            EXPECT_EQ(e.what(), mensaje) << eleccion;
        }
        // Both places that hold the folder are checked after each case: the path in use now and
        // the pointer file for the next start.
        EXPECT_EQ(rutas::DATOS(), actual);
        EXPECT_FALSE(fs::exists(rutas::FICHERO_CARPETA()));
    }
    // The folders refused before the write test are not created.
    EXPECT_FALSE(fs::exists(actual + apoyo::SEP + "sub"));
    // The choice with a null character inside was "a", null, "b". Had the name been cut at the
    // null, a folder called "a" would have appeared here.
    EXPECT_FALSE(fs::exists(fuera + apoyo::SEP + "a"));
    EXPECT_EQ(apoyo::ficheros(fuera + apoyo::SEP + "con-datos"), std::set<std::string>{"orvela.db"});
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
}

TEST_F(CambioCarpeta, UnaCarpetaSinPermisoDeEscritura) {
#ifdef _WIN32
    GTEST_SKIP() << "los permisos de una carpeta (modo sin escritura) son de POSIX";
#else
    // For root the permission bits do not stop a write, so the folder would be accepted and the
    // test would fail for no reason.
    if (::geteuid() == 0) GTEST_SKIP() << "el administrador escribe en cualquier carpeta";
#endif
    const std::string cerrada = apoyo::nueva_carpeta("cerrada");
    // Reading and entering stay allowed, so creating something inside is what has to fail, not
    // finding or listing the folder.
    fs::permissions(cerrada, fs::perms::owner_read | fs::perms::owner_exec);
    try {
        copias::cambiar_carpeta(Json(cerrada));
        ADD_FAILURE() << "se esperaba un rechazo";
    } catch (const ErrorValor& e) {
        EXPECT_STREQ(e.what(), "No se puede escribir en esa carpeta.");
    }
    fs::permissions(cerrada, fs::perms::owner_all);
}

TEST_F(CambioCarpeta, LosDatosPasanALaNuevaYLaViejaQuedaIntacta) {
    insertar("Ana");
    // A group and a setting travel along with the name, so a copy that carried over just one table
    // would be noticed further down.
    db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('Zona', 'fijo', 'x', 'x')");
    db::guardar_ajuste("tema", Json("oscuro"));
    const std::string vieja = rutas::DATOS();
    const std::string bd_vieja = rutas::BD();
    const std::string copia_vieja = copias::crear();
    // A sibling whose name begins with the current one, holding other files, and given with blanks.
    const std::string nueva = vieja + "-2";
    // A plain text prefix test would take "datos-2" for a folder inside "datos" and refuse it; the
    // comparison has to respect whole folder names.
    fs::create_directories(nueva);
    apoyo::escribir(nueva + apoyo::SEP + "notas.txt", "otras cosas");
    // The folder that holds the pointer file goes too, so the change has to create it before
    // writing the file.
    fs::remove_all(fs::path(rutas::FICHERO_CARPETA()).parent_path());

    EXPECT_EQ(copias::cambiar_carpeta(Json("  " + nueva + apoyo::SEP + " ")), nueva);
    // Already in WAL mode when the change returns, before any other thread opens it.
    const std::string cabecera = apoyo::leer(nueva + apoyo::SEP + "orvela.db").substr(0, 20);
    // Bytes 18 and 19 of an SQLite header are the write and read versions, where 2 means WAL and 1
    // a rollback journal. They are read from the raw file because opening a connection could
    // itself switch the mode and hide a late change.
    EXPECT_EQ(cabecera[18], 2);
    EXPECT_EQ(cabecera[19], 2);

    // The pointer file names the new folder for the next start.
    EXPECT_EQ(apoyo::leer(rutas::FICHERO_CARPETA()), nueva + apoyo::FIN);
    const auto d = rutas::actuales();
    EXPECT_EQ(d->DATOS, nueva);
    EXPECT_EQ(d->BD, nueva + apoyo::SEP + "orvela.db");
    EXPECT_EQ(d->COPIAS, nueva + apoyo::SEP + "copias");
    EXPECT_TRUE(fs::is_directory(d->COPIAS));
    // The backup made before the change stays in the old folder, so the new list starts empty.
    EXPECT_EQ(copias::listar(), Json::array());
    const auto en_nueva = apoyo::ficheros(nueva);
    EXPECT_TRUE(en_nueva.count("orvela.db"));
    EXPECT_TRUE(en_nueva.count("notas.txt"));
    EXPECT_FALSE(en_nueva.count(".prueba-escritura"));
    EXPECT_PERMISOS(d->BD, 0600);

    // Same data, and a write right after lands in the new database only.
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
    EXPECT_EQ((*db::fila("SELECT nombre FROM grupos"))["nombre"], "Zona");
    EXPECT_EQ(db::ajustes()["tema"], "oscuro");
    EXPECT_EQ((*db::fila("PRAGMA journal_mode"))["journal_mode"], "wal");
    // This thread begins after the change and has no earlier connection, while the main thread had
    // already used the old database. Berta and Carla thus cover both situations. The thread closes
    // its own connection before it ends, and unir() waits for it, so Berta is stored before Carla.
    apoyo::Hilo([] {
        insertar("Berta");
        db::cerrar_hilo();
    }).unir();
    insertar("Carla");
    EXPECT_EQ(nombres_en(d->BD), (std::set<std::string>{"Ana", "Berta", "Carla"}));

    // The old folder keeps its database and its backups.
    EXPECT_EQ(nombres_en(bd_vieja), std::set<std::string>{"Ana"});
    EXPECT_TRUE(fs::exists(copia_vieja));
    EXPECT_EQ(nombres_en(copia_vieja), std::set<std::string>{"Ana"});
}

TEST_F(CambioCarpeta, UnaEleccionRelativaOQueNoEsTexto) {
    insertar("Ana");
    const std::string trabajo = apoyo::nueva_carpeta("trabajo");
    // The working directory belongs to the whole process, so it is put back on the normal way out
    // and in the catch, before the exception goes on to the framework.
    const auto antes = fs::current_path();
    fs::current_path(trabajo);
    std::string primera;
    std::string segunda;
    try {
        // Relative choices are resolved against the working directory and not against the data
        // folder in use. After the first change that folder is trabajo/datos2, yet the choice 7
        // gives trabajo/7 and not trabajo/datos2/7.
        primera = copias::cambiar_carpeta(Json("datos2"));
        segunda = copias::cambiar_carpeta(Json(7));  // taken as its text form
    } catch (...) {
        fs::current_path(antes);
        throw;
    }
    fs::current_path(antes);
    EXPECT_EQ(primera, trabajo + apoyo::SEP + "datos2");
    EXPECT_EQ(segunda, trabajo + apoyo::SEP + "7");
    EXPECT_EQ(rutas::DATOS(), trabajo + apoyo::SEP + "7");
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
}

TEST_F(CambioCarpeta, UnaCopiaFallidaNoDejaNadaYSigueEnLaVieja) {
    const std::string vieja = rutas::DATOS();
    {
        // The inner block closes this connection before the change starts. The version number is
        // stored in the database file, so it outlives the connection.
        db::Conexion c(rutas::BD(), db::Apertura::Crear);
        c.ejecutar("PRAGMA user_version=99");  // the engine cannot open it: the copy fails
    }
    const std::string nueva = apoyo::nueva_carpeta("nueva");
    // The folder itself is acceptable, so the error is the database's own type and not the
    // ErrorValor of a refused choice.
    EXPECT_THROW(copias::cambiar_carpeta(Json(nueva)), db::ErrorBD);
    EXPECT_EQ(rutas::DATOS(), vieja);
    EXPECT_FALSE(fs::exists(rutas::FICHERO_CARPETA()));
    // A half-made orvela.db left here would make the retry below fail as a folder that already has
    // data.
    EXPECT_EQ(apoyo::ficheros(nueva), std::set<std::string>{});
    // Once the database is sound again, the same folder is accepted.
    db::cerrar();
    // The file is deleted after db::cerrar() because Windows refuses to delete an open file, and
    // on POSIX an open connection would go on using the deleted one.
    fs::remove(rutas::BD());
    insertar("Ana");
    EXPECT_EQ(copias::cambiar_carpeta(Json(nueva)), nueva);
    EXPECT_EQ(nombres(), std::set<std::string>{"Ana"});
}

TEST_F(CambioCarpeta, MientrasOtrosHilosEscriben) {
    insertar("inicial");
    const std::string bd_vieja = rutas::BD();
    // Even values of h write through insertar; odd ones use a transaction that inserts and then
    // reads, so the change may also arrive between two statements of one transaction.
    apoyo::Escritores escritores(4, [](int h, const std::string& nombre) {
        if (h % 2 == 0) {
            insertar(nombre);
        } else {
            db::transaccion([&](db::Conexion& c) {
                c.ejecutar("INSERT INTO clientes(nombre, alta, modificado) VALUES(?, 'x', 'x')", {Json(nombre)});
                c.filas("SELECT COUNT(*) FROM clientes");
            });
        }
        return true;
    });
    // The pause lets the writers get going, so that the change happens among writes under way.
    std::this_thread::sleep_for(200ms);
    const std::string nueva = copias::cambiar_carpeta(Json(apoyo::nueva_carpeta("nueva")));
    escritores.marcar();  // writes marked 1 began after the change returned
    std::this_thread::sleep_for(200ms);
    const auto escritas = escritores.detener();
    EXPECT_EQ(escritores.errores(), 0);

    // Every acknowledged write is in the new database; none made after the change reached the old one.
    EXPECT_EQ(rutas::DATOS(), nueva);
    const std::set<std::string> nuevos = nombres();
    const std::set<std::string> viejos = nombres_en(bd_vieja);
    int tras = 0;
    for (const auto& e : escritas) {
        EXPECT_TRUE(nuevos.count(e.nombre)) << e.nombre;
        // A write with mark 0 may have begun before or during the change, so it may be in the old
        // database as well. With a higher mark it must be in the new one alone.
        if (e.marca > 0) {
            ++tras;
            EXPECT_FALSE(viejos.count(e.nombre)) << e.nombre;
        }
    }
    // Without a marked write the check on the old database would never have run, and the test
    // would pass without proving anything.
    EXPECT_GT(tras, 0);
    // The opposite direction: a row that reached the old database must also have been carried
    // over, even if it is not in the list of recorded writes.
    for (const auto& n : viejos) EXPECT_TRUE(nuevos.count(n)) << n;
    EXPECT_EQ((*db::fila("PRAGMA integrity_check"))["integrity_check"], "ok");
}
