// One connection on its own: how it opens, the kinds of its errors, and the
// statements it keeps for reuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "storage/conexion.hpp"

namespace fs = std::filesystem;

TEST(Conexion, LosModosDeApertura) {
    const std::string carpeta = apoyo::nueva_carpeta("modos");
    const std::string ruta = carpeta + apoyo::SEP + "base.db";
    EXPECT_THROW(db::Conexion(ruta, db::Apertura::Lectura), db::ErrorBD);
    EXPECT_THROW(db::Conexion(ruta, db::Apertura::Escritura), db::ErrorBD);
    EXPECT_FALSE(fs::exists(ruta));
    {
        db::Conexion c(ruta, db::Apertura::Crear);
        c.ejecutar("CREATE TABLE t(x)");
    }
    EXPECT_PERMISOS(ruta, 0600);
    {
        db::Conexion c(ruta, db::Apertura::Escritura);
        c.ejecutar("INSERT INTO t VALUES(1)");
    }
    db::Conexion lectura(ruta, db::Apertura::Lectura);
    EXPECT_EQ(lectura.fila("SELECT x FROM t"), Json({{"x", 1}}));
    EXPECT_THROW(lectura.ejecutar("INSERT INTO t VALUES(2)"), db::ErrorBD);
    // A folder in the place of the file.
    fs::create_directory(carpeta + apoyo::SEP + "carpeta.db");
    for (const auto modo : {db::Apertura::Lectura, db::Apertura::Escritura, db::Apertura::Crear}) {
        try {
            db::Conexion c(carpeta + apoyo::SEP + "carpeta.db", modo);
            ADD_FAILURE() << "se esperaba un error";
        } catch (const db::ErrorBD& e) {
            EXPECT_EQ(std::string(e.what()), "La base de datos " + carpeta + apoyo::SEP + "carpeta.db no es un fichero.");
        }
    }
}

TEST(Conexion, CadaFalloConSuTipo) {
    const std::string carpeta = apoyo::nueva_carpeta("fallos");
    db::Conexion c(carpeta + apoyo::SEP + "base.db", db::Apertura::Crear);
    c.script("CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, n INTEGER CHECK (n > 0)); "
             "INSERT INTO t VALUES(1, 'a', 1)");
    db::Conexion otra(carpeta + apoyo::SEP + "base.db", db::Apertura::Escritura);
    apoyo::escribir(carpeta + apoyo::SEP + "texto.db", std::string(4096, 'x'));
    db::Conexion texto(carpeta + apoyo::SEP + "texto.db", db::Apertura::Escritura);
    db::Conexion cerrada(carpeta + apoyo::SEP + "base.db", db::Apertura::Escritura);
    cerrada.cerrar();

    const std::vector<std::pair<std::function<void()>, db::FalloBD>> casos = {
        {[&] { c.ejecutar("INSERT INTO t VALUES(2, 'a', 1)"); }, db::FalloBD::Unicidad},
        {[&] { c.ejecutar("INSERT INTO t VALUES(1, 'b', 1)"); }, db::FalloBD::Unicidad},
        {[&] { c.ejecutar("INSERT INTO t VALUES(2, 'b', 0)"); }, db::FalloBD::Restriccion},
        {[&] {
             c.ejecutar("BEGIN IMMEDIATE");
             try {
                 otra.ejecutar("BEGIN IMMEDIATE");
             } catch (...) {
                 c.ejecutar("ROLLBACK");
                 throw;
             }
         },
         db::FalloBD::Ocupada},
        {[&] { texto.filas("SELECT * FROM sqlite_master"); }, db::FalloBD::Danada},
        {[&] { cerrada.fila("SELECT 1"); }, db::FalloBD::Cerrada},
        {[&] { c.fila("SELECT * FROM no_existe"); }, db::FalloBD::Otro},
        {[&] { c.fila("SELECT ?"); }, db::FalloBD::Otro},
    };
    for (std::size_t i = 0; i < casos.size(); ++i) {
        try {
            casos[i].first();
            ADD_FAILURE() << "caso " << i << ": se esperaba un error";
        } catch (const db::ErrorBD& e) {
            EXPECT_EQ(e.tipo(), casos[i].second) << "caso " << i << ": " << e.what();
            const bool integridad = dynamic_cast<const db::ErrorIntegridad*>(&e) != nullptr;
            EXPECT_EQ(integridad, e.tipo() == db::FalloBD::Unicidad || e.tipo() == db::FalloBD::Restriccion) << i;
            EXPECT_EQ(dynamic_cast<const db::ErrorCerrada*>(&e) != nullptr, e.tipo() == db::FalloBD::Cerrada) << i;
        }
    }
}

TEST(Conexion, LasSentenciasGuardadasTienenUnLimite) {
    db::Conexion c(apoyo::nueva_carpeta("sentencias") + apoyo::SEP + "base.db", db::Apertura::Crear);
    const auto numero = [&](std::size_t i) {
        return c.fila("SELECT " + std::to_string(i) + " AS n")->at("n").get<std::size_t>();
    };
    const std::size_t muchas = db::LIMITE_SENTENCIAS + 50;
    for (std::size_t i = 0; i < muchas; ++i) EXPECT_EQ(numero(i), i);
    EXPECT_EQ(c.sentencias_guardadas(), db::LIMITE_SENTENCIAS);
    // The oldest were given up and come back prepared anew.
    for (std::size_t i = 0; i < muchas; ++i) EXPECT_EQ(numero(i), i);
    EXPECT_EQ(c.sentencias_guardadas(), db::LIMITE_SENTENCIAS);

    // A statement being stepped is never given up, however many others run
    // meanwhile, and the same text run again inside it gets its own copy.
    std::vector<std::int64_t> vistas;
    const std::string tres = "SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3";
    c.cada_fila(tres, {}, [&](const Json& f) {
        vistas.push_back(f["n"].get<std::int64_t>());
        for (std::size_t i = 0; i < db::LIMITE_SENTENCIAS + 10; ++i) EXPECT_EQ(numero(1000 + i), 1000 + i);
        EXPECT_EQ(c.filas(tres).size(), 3u);
    });
    EXPECT_EQ(vistas, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(c.sentencias_guardadas(), db::LIMITE_SENTENCIAS);
    c.cerrar();
    EXPECT_EQ(c.sentencias_guardadas(), 0u);
}
