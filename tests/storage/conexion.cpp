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
    // Reading and writing modes need an existing file. The check on fs::exists makes sure that the
    // failed attempts did not leave an empty one behind.
    EXPECT_THROW(db::Conexion(ruta, db::Apertura::Lectura), db::ErrorBD);
    EXPECT_THROW(db::Conexion(ruta, db::Apertura::Escritura), db::ErrorBD);
    EXPECT_FALSE(fs::exists(ruta));
    {
        db::Conexion c(ruta, db::Apertura::Crear);
        // The table gives the next two modes something to work on: the writing mode adds the row 1
        // that the reading mode then finds.
        c.ejecutar("CREATE TABLE t(x)");
    }
    EXPECT_PERMISOS(ruta, 0600);
    {
        db::Conexion c(ruta, db::Apertura::Escritura);
        c.ejecutar("INSERT INTO t VALUES(1)");
    }
    db::Conexion lectura(ruta, db::Apertura::Lectura);
    EXPECT_EQ(lectura.fila("SELECT x FROM t"), Json({{"x", 1}}));
    // The same statement form succeeded in writing mode, so what fails here is the mode of the
    // connection and not the SQL.
    EXPECT_THROW(lectura.ejecutar("INSERT INTO t VALUES(2)"), db::ErrorBD);
    // A folder in the place of the file.
    fs::create_directory(carpeta + apoyo::SEP + "carpeta.db");
    // The kind of path is checked in all three modes, so Crear also reports the folder by its full
    // path instead of a general failure to open.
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
    // The row (1, 'a', 1) is what the first two cases collide with, one through u and the other
    // through id.
    c.script("CREATE TABLE t(id INTEGER PRIMARY KEY, u TEXT UNIQUE, n INTEGER CHECK (n > 0)); "
             "INSERT INTO t VALUES(1, 'a', 1)");
    db::Conexion otra(carpeta + apoyo::SEP + "base.db", db::Apertura::Escritura);
    // The content is not an SQLite database, yet opening it has to succeed, since the constructor
    // below stands outside any try. SQLite reads the header at the first query, and that is where
    // the damage shows.
    apoyo::escribir(carpeta + apoyo::SEP + "texto.db", std::string(4096, 'x'));
    db::Conexion texto(carpeta + apoyo::SEP + "texto.db", db::Apertura::Escritura);
    db::Conexion cerrada(carpeta + apoyo::SEP + "base.db", db::Apertura::Escritura);
    cerrada.cerrar();

    // The failing calls are wrapped in functions so that they run inside the try of the loop. The
    // third case uses the free values 2 and 'b', which leaves n = 0 against CHECK (n > 0) as its
    // sole fault. The last one passes no value for its parameter, which is an error here, whereas
    // a prepared Sentencia takes an unbound value as null.
    const std::vector<std::pair<std::function<void()>, db::FalloBD>> casos = {
        {[&] { c.ejecutar("INSERT INTO t VALUES(2, 'a', 1)"); }, db::FalloBD::Unicidad},
        {[&] { c.ejecutar("INSERT INTO t VALUES(1, 'b', 1)"); }, db::FalloBD::Unicidad},
        {[&] { c.ejecutar("INSERT INTO t VALUES(2, 'b', 0)"); }, db::FalloBD::Restriccion},
        {[&] {
             // BEGIN IMMEDIATE takes the write lock at once, so the second connection finds it
             // held. The rollback comes before the rethrow because c is used again by later cases
             // and must not stay inside a transaction.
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
            // The exception is caught by reference, so it keeps its real class for the cast. The
            // class and tipo() must agree both ways: ErrorIntegridad goes with Unicidad and
            // Restriccion and with no other kind, and ErrorCerrada with Cerrada.
            const bool integridad = dynamic_cast<const db::ErrorIntegridad*>(&e) != nullptr;
            EXPECT_EQ(integridad, e.tipo() == db::FalloBD::Unicidad || e.tipo() == db::FalloBD::Restriccion) << i;
            EXPECT_EQ(dynamic_cast<const db::ErrorCerrada*>(&e) != nullptr, e.tipo() == db::FalloBD::Cerrada) << i;
        }
    }
}

TEST(Conexion, LasSentenciasGuardadasTienenUnLimite) {
    db::Conexion c(apoyo::nueva_carpeta("sentencias") + apoyo::SEP + "base.db", db::Apertura::Crear);
    // The number is part of the SQL text, so each value of i is a different statement to keep. A
    // parameter would have given one text for them all.
    const auto numero = [&](std::size_t i) {
        return c.fila("SELECT " + std::to_string(i) + " AS n")->at("n").get<std::size_t>();
    };
    const std::size_t muchas = db::LIMITE_SENTENCIAS + 50;
    // These are 50 more texts than fit, so with the oldest leaving first, numbers 0 to 49 are gone
    // at the end. The second pass starts with exactly those.
    for (std::size_t i = 0; i < muchas; ++i) EXPECT_EQ(numero(i), i);
    EXPECT_EQ(c.sentencias_guardadas(), db::LIMITE_SENTENCIAS);
    // The oldest were given up and come back prepared anew.
    for (std::size_t i = 0; i < muchas; ++i) EXPECT_EQ(numero(i), i);
    EXPECT_EQ(c.sentencias_guardadas(), db::LIMITE_SENTENCIAS);

    // A statement being stepped is never given up, however many others run
    // meanwhile, and the same text run again inside it gets its own copy.
    std::vector<std::int64_t> vistas;
    const std::string tres = "SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3";
    // The callback runs while the outer statement is halfway through its rows. It first asks for
    // more texts than fit, then runs the same text to its end. Sharing one statement would reset
    // the outer reading, and vistas would not come out as 1, 2, 3.
    c.cada_fila(tres, {}, [&](const Json& f) {
        vistas.push_back(f["n"].get<std::int64_t>());
        for (std::size_t i = 0; i < db::LIMITE_SENTENCIAS + 10; ++i) EXPECT_EQ(numero(1000 + i), 1000 + i);
        EXPECT_EQ(c.filas(tres).size(), 3u);
    });
    EXPECT_EQ(vistas, (std::vector<std::int64_t>{1, 2, 3}));
    // The extra copy and the statement that was in use do not push the count over the limit once
    // the reading is over.
    EXPECT_EQ(c.sentencias_guardadas(), db::LIMITE_SENTENCIAS);
    c.cerrar();
    EXPECT_EQ(c.sentencias_guardadas(), 0u);
}

// A statement prepared once and run many times: its values bound in place
// and dropped after every run, its failures those of the connection, and a
// close of the connection (here, as from another thread, between two runs)
// that leaves it failing cleanly until it ends.
TEST(Conexion, UnaSentenciaPreparadaUnaVez) {
    db::Conexion c(apoyo::nueva_carpeta("preparada") + apoyo::SEP + "base.db", db::Apertura::Crear);
    // y has no declared type, so SQLite stores what is bound without converting it, which the
    // typeof check below depends on. The id is left to SQLite, which gives the highest one plus 1.
    c.ejecutar("CREATE TABLE t(id INTEGER PRIMARY KEY, x UNIQUE, y)");
    {
        db::Sentencia meter(c, "INSERT INTO t(x, y) VALUES(?, ?)");
        for (int i = 0; i < 3; ++i) {
            const std::string x = "uno" + std::to_string(i);  // bound in place: it must last until the run
            meter.texto(1, x);
            meter.entero(2, i);
            const db::Cambio cambio = meter.ejecutar();
            EXPECT_EQ(cambio.filas, 1);
            EXPECT_EQ(cambio.id, i + 1);
        }
        // The empty text is a text, not a null; an unbound value is null.
        meter.texto(1, std::string_view());
        // An empty string_view has a null data pointer, which SQLite would bind as null if passed
        // on as it is. The 2 bound in the last turn of the loop is already dropped, so row 4 is an
        // empty text and a null.
        meter.ejecutar();
        meter.nulo(1);
        meter.texto(2, "");
        meter.ejecutar();
        // Nothing is bound since the previous run, so row 6 holds two nulls. The UNIQUE on x
        // allows it next to row 5, because SQLite treats nulls as different from one another.
        meter.ejecutar();
        meter.texto(1, "uno0");
        // "uno0" is already in row 1. The failed insert takes no id, which is why "dos" gets 7
        // after the six rows stored before.
        EXPECT_THROW(meter.ejecutar(), db::ErrorIntegridad);
        // The statement runs again after its failure.
        meter.texto(1, "dos");
        EXPECT_EQ(meter.ejecutar().id, 7);
        // Parameters are numbered from 1 and this statement has two, so 3 is out of range and
        // fails when it is bound.
        EXPECT_THROW(meter.entero(3, 1), db::ErrorBD);
    }
    // Rows 4 to 7 are the ones stored after the loop. typeof tells an empty text from a null
    // inside the database itself, without relying on how the values are read back.
    EXPECT_EQ(valores::escribir(c.filas("SELECT x, y, typeof(x) tx, typeof(y) ty FROM t WHERE id > 3")),
              "[{\"x\": \"\", \"y\": null, \"tx\": \"text\", \"ty\": \"null\"}, "
              "{\"x\": null, \"y\": \"\", \"tx\": \"null\", \"ty\": \"text\"}, "
              "{\"x\": null, \"y\": null, \"tx\": \"null\", \"ty\": \"null\"}, "
              "{\"x\": \"dos\", \"y\": null, \"tx\": \"text\", \"ty\": \"null\"}]");

    db::Sentencia leer(c, "SELECT x, y FROM t WHERE id=?");
    std::string visto;
    // Row 2 came from the turn with i = 1, so it reads "uno1" and 1. Columns are counted from 0,
    // unlike parameters, and the text is copied into visto while the row is still current.
    leer.entero(1, 2);
    EXPECT_TRUE(leer.primera([&](const db::FilaSql& f) { visto = std::string(f.texto(0)) + "/" + std::to_string(f.entero(1)); }));
    EXPECT_EQ(visto, "uno1/1");
    leer.entero(1, 99);
    // With no matching row the callback is not called and the result is false; the ADD_FAILURE
    // inside would reveal a call.
    EXPECT_FALSE(leer.primera([&](const db::FilaSql&) { ADD_FAILURE(); }));
    // A wrong column is reported when the statement is prepared, before any run.
    EXPECT_THROW(db::Sentencia(c, "SELECT nada FROM t"), db::ErrorBD);

    c.cerrar();
    // Binding on a closed connection must not throw, since this line has no check around it. The
    // error comes at the run, and preparing a new statement gives the same type.
    leer.entero(1, 2);
    EXPECT_THROW(leer.primera([](const db::FilaSql&) {}), db::ErrorCerrada);
    EXPECT_THROW(db::Sentencia(c, "SELECT 1"), db::ErrorCerrada);
}

// Rows read as they come, without records: each kind of value with its
// column's name.
TEST(Conexion, FilasLeidasSinRegistros) {
    db::Conexion c(apoyo::nueva_carpeta("recorrer") + apoyo::SEP + "base.db", db::Apertura::Crear);
    std::vector<std::string> vistos;
    c.recorrer("SELECT NULL AS nulo, -7 AS entero, 2.5 AS real, 'Mérida' AS texto, X'00FF' AS blob, 12 AS numero", {},
               [&](const db::FilaSql& f) {
                   // ASSERT_EQ leaves the lambda on a mismatch, so the reads below do not go past
                   // the last column.
                   ASSERT_EQ(f.columnas(), 6);
                   for (int i = 0; i < f.columnas(); ++i) vistos.push_back(std::string(f.nombre(i)));
                   EXPECT_EQ(f.tipo(0), db::TipoValor::Nulo);
                   // A null reads as empty text, so tipo() is what tells it from a real empty
                   // text.
                   EXPECT_EQ(f.texto(0), "");
                   EXPECT_EQ(f.tipo(1), db::TipoValor::Entero);
                   EXPECT_EQ(f.entero(1), -7);
                   EXPECT_EQ(f.tipo(2), db::TipoValor::Real);
                   EXPECT_EQ(f.real(2), 2.5);
                   EXPECT_EQ(f.tipo(3), db::TipoValor::Texto);
                   EXPECT_EQ(f.texto(3), "Mérida");
                   EXPECT_EQ(f.tipo(4), db::TipoValor::Blob);
                   EXPECT_TRUE(f.valor(4).is_binary());
                   // The length 2 is given because the bytes begin with a zero; built from the
                   // bare literal, the view would be empty.
                   EXPECT_EQ(f.texto(4), std::string_view("\0\xFF", 2));
                   // The column holds the integer 12, and asking for its text converts it.
                   EXPECT_EQ(f.texto(5), "12");
                   EXPECT_EQ(valores::escribir(Json::array({f.valor(0), f.valor(1), f.valor(2), f.valor(3)})),
                             "[null, -7, 2.5, \"Mérida\"]");
               });
    // This also proves that the callback ran. With no row, vistos would be empty and the checks
    // inside would have been skipped without notice.
    EXPECT_EQ(vistos, (std::vector<std::string>{"nulo", "entero", "real", "texto", "blob", "numero"}));
}
