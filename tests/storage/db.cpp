// The per-thread connections, the query operations, the transactions and
// the closing of connections.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/hilos.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

using namespace std::chrono_literals;

namespace {

#ifndef _WIN32
// Whether another process sees a lock of this process on the file `ruta`:
// a child asks for a write lock on the whole file without taking it.
bool bloqueada_para_otro(const std::string& ruta) {
    const pid_t padre = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        const bool vista = fd >= 0 && ::fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK && l.l_pid == padre;
        ::_exit(vista ? 0 : 1);
    }
    int estado = 0;
    ::waitpid(pid, &estado, 0);
    return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}
#endif

}  // namespace

using Consultas = BaseLimpia;

TEST_F(Consultas, FilaFilasYEjecutar) {
    EXPECT_FALSE(db::fila("SELECT * FROM clientes").has_value());
    EXPECT_TRUE(db::filas("SELECT * FROM clientes").empty());
    // On a clean base the ids start at 1, and ejecutar gives back the id of the row just inserted.
    const auto id1 = db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json("a")});
    const auto id2 = db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json("b")});
    EXPECT_EQ(id1, 1);
    EXPECT_EQ(id2, 2);
    const Json f = *db::fila("SELECT id AS clave, nombre, 2.5 AS r, NULL AS n, x'00ff' AS b FROM etiquetas ORDER BY id");
    // Members keep the order of the SELECT columns. The blob's byte 00 is written as an escape,
    // and FF, which is not valid UTF-8, becomes the replacement character EF BF BD.
    EXPECT_EQ(valores::escribir(f), "{\"clave\": 1, \"nombre\": \"a\", \"r\": 2.5, \"n\": null, \"b\": \"\\u0000\xEF\xBF\xBD\"}");
    // The result adds up the rows changed by every set of values: ids 1 and 2 match one row each
    // and id 3 matches none, which makes 2.
    EXPECT_EQ(db::ejecutar_varios("UPDATE etiquetas SET nombre=nombre || ? WHERE id=?",
                                  {{Json("x"), Json(1)}, {Json("y"), Json(2)}, {Json("z"), Json(3)}}),
              2);
    EXPECT_EQ(db::ejecutar("SELECT ? + ?", {Json(true), Json(1)}), 2);  // last inserted id stays
    // An array cannot be bound as a value, and the next line leaves a parameter without one; both
    // must fail as a database error.
    EXPECT_THROW(db::fila("SELECT ?", {Json::array({1})}), db::ErrorBD);
    EXPECT_THROW(db::fila("SELECT ?"), db::ErrorBD);
    EXPECT_THROW(db::fila("SELECT * FROM no_existe"), db::ErrorBD);
}

// The database library is Debian's on Linux and a build of its own on
// Windows: both must have the options that change what SQL does or accepts.
TEST_F(Consultas, LaBibliotecaDeLaBaseTieneLasMismasOpciones) {
    std::vector<std::string> opciones;
    for (const Json& f : db::filas("PRAGMA compile_options")) opciones.push_back(f["compile_options"].get<std::string>());
    for (const char* opcion : {"THREADSAFE=1", "USE_URI", "MAX_VARIABLE_NUMBER=250000", "SECURE_DELETE", "ENABLE_FTS5",
                               "ENABLE_MATH_FUNCTIONS", "LIKE_DOESNT_MATCH_BLOBS", "TEMP_STORE=1",
                               "MAX_SCHEMA_RETRY=25"}) {
        EXPECT_NE(std::find(opciones.begin(), opciones.end(), opcion), opciones.end()) << opcion;
    }
    // And they act: a statement of 250,000 values; deleted content overwritten,
    // triggers that do not fire themselves again, temporary tables in files.
    std::string sql = "SELECT ? IN (?";
    std::vector<Json> valores(250'000, Json(1));
    for (std::size_t i = 2; i < valores.size(); ++i) sql += ",?";
    valores.front() = valores.back() = Json(7);
    EXPECT_EQ((*db::fila(sql + ") AS n", valores))["n"], 1);
    EXPECT_EQ((*db::fila("PRAGMA secure_delete"))["secure_delete"], 1);
    EXPECT_EQ((*db::fila("PRAGMA recursive_triggers"))["recursive_triggers"], 0);
    EXPECT_EQ((*db::fila("PRAGMA temp_store"))["temp_store"], 0);
    EXPECT_EQ((*db::fila("SELECT sqrt(16.0) AS r"))["r"], 4.0);
}

TEST_F(Consultas, LaFuncionPlanoEnSql) {
    // NULL passes through as NULL, so comparing two of them gives NULL and not true. Numbers come
    // out as text, and 1e16 takes its exponent form.
    const Json f = *db::fila("SELECT plano(NULL) AS n, plano('Mérida') AS t, plano(42) AS i, plano(2.5) AS r, "
                             "plano(1e16) AS e, plano(NULL) = plano(NULL) AS igual");
    EXPECT_TRUE(f["n"].is_null());
    EXPECT_EQ(f["t"], "merida");
    EXPECT_EQ(f["i"], "42");
    EXPECT_EQ(f["r"], "2.5");
    EXPECT_EQ(f["e"], "1e+16");
    EXPECT_TRUE(f["igual"].is_null());
}

TEST_F(Consultas, Ahora) {
    const std::string t = db::ahora();
    // The shape is YYYY-MM-DD HH:MM:SS, 19 characters, with the separators at 4, 7, 10, 13 and 16.
    ASSERT_EQ(t.size(), 19u);
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(t[i], '-');
    EXPECT_EQ(t[10], ' ');
    for (std::size_t i : {13u, 16u}) EXPECT_EQ(t[i], ':');
}

TEST_F(Consultas, CerrarHiloSinConexionYDosVeces) {
    // This thread has never opened a connection, so both calls must cope with having nothing to
    // close.
    apoyo::Hilo([] {
        db::cerrar_hilo();
        db::cerrar_hilo();
    }).unir();
    db::conexion();
    db::cerrar_hilo();
    db::cerrar_hilo();
    EXPECT_NO_THROW(db::filas("SELECT 1"));
}

using Transacciones = BaseLimpia;

TEST_F(Transacciones, ConfirmaDeshaceYRelanza) {
    db::transaccion([](db::Conexion& c) { c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('uno')"); });
    EXPECT_EQ(apoyo::contar("etiquetas"), 1);

    // It does not derive from std::exception, so it arrives only if the transaction rolls back and
    // rethrows whatever was thrown.
    struct Propio {};
    EXPECT_THROW(db::transaccion([](db::Conexion& c) {
                     c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('dos')");
                     // The query operations use the same connection as c inside the block, so
                     // 'tres' must vanish together with 'dos'.
                     db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('tres')");
                     throw Propio{};
                 }),
                 Propio);
    EXPECT_EQ(apoyo::contar("etiquetas"), 1);

    // An early return commits, and the block's value comes back.
    const int r = db::transaccion([](db::Conexion& c) -> int {
        c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('cuatro')");
        // The count already includes the uncommitted 'cuatro': one row from before plus this one
        // is 2, so the block returns 7.
        if (apoyo::contar("etiquetas") == 2) return 7;
        return 0;
    });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(apoyo::contar("etiquetas"), 2);

    // A nested transaction fails at its BEGIN and takes the outer one down.
    EXPECT_THROW(db::transaccion([](db::Conexion& c) {
                     c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('cinco')");
                     db::transaccion([](db::Conexion&) {});
                 }),
                 db::ErrorBD);
    EXPECT_EQ(apoyo::contar("etiquetas"), 2);
    // The connection stays with the thread after the failure, so a transaction left open here
    // would spoil the next one.
    EXPECT_FALSE(db::conexion().en_transaccion());
}

TEST_F(Transacciones, NoSeCierraLaConexionDentroDeUnaTransaccion) {
    db::transaccion([](db::Conexion& c) {
        c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('dentro')");
        // Closing from the thread that owns the transaction is refused before anything is touched:
        // the block goes on and its row is committed.
        EXPECT_THROW(db::cerrar(), std::logic_error);
        EXPECT_THROW(db::cerrar_hilo(), std::logic_error);
        EXPECT_TRUE(c.en_transaccion());
    });
    EXPECT_EQ(apoyo::contar("etiquetas"), 1);
    EXPECT_NO_THROW(db::cerrar_hilo());
    EXPECT_NO_THROW(db::cerrar());
}

TEST_F(Transacciones, UnaSegundaTransaccionEsperaALaPrimera) {
    // Creates the schema before the threads start, so they compete only for the transaction.
    db::conexion();
    std::atomic<bool> dentro{false};
    std::atomic<bool> primera_hecha{false};
    apoyo::Hilo primera([&] {
        db::transaccion([&](db::Conexion& c) {
            c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('primera')");
            // Set after the INSERT, when the write lock is surely held, so the second transaction
            // cannot get in first.
            dentro = true;
            std::this_thread::sleep_for(300ms);
            // Still before the commit: a second block that started too early would find this false
            // or miss the row.
            primera_hecha = true;
        });
        db::cerrar_hilo();
    });
    while (!dentro) std::this_thread::yield();
    db::transaccion([&](db::Conexion& c) {
        EXPECT_TRUE(primera_hecha.load());
        EXPECT_EQ(c.fila("SELECT COUNT(*) n FROM etiquetas")->at("n"), 1);
    });
    primera.unir();
}

TEST_F(Transacciones, OtroHiloCierraDuranteLaTransaccion) {
    db::conexion();
    try {
        db::transaccion([](db::Conexion& c) {
            c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('perdida')");
            apoyo::Hilo([] { db::cerrar(); }).unir();
            // Neither the handed connection nor the query operations escape the transaction.
            EXPECT_THROW(db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('fuera')"), db::ErrorCerrada);
            EXPECT_THROW(c.ejecutar("SELECT 1"), db::ErrorCerrada);
            throw ErrorValor("Fin del bloque.");
        });
        ADD_FAILURE() << "se esperaba un error";
    } catch (const ErrorValor& e) {
        // The ROLLBACK on the closed connection fails too; the caller gets
        // the block's own error, which is what its reply is made from.
        EXPECT_STREQ(e.what(), "Fin del bloque.");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "el error del bloque se ha perdido: " << e.what();
    }
    EXPECT_EQ(apoyo::contar("etiquetas"), 0);  // a fresh connection sees nothing of the block
}

using Cierre = BaseLimpia;

TEST_F(Cierre, OtroHiloReabreTrasCerrarYSeMigraDeNuevo) {
    db::conexion();
    apoyo::Hilo t1([] { db::filas("SELECT 1"); });
    t1.unir();
    // Switch to an empty folder: the next connection anywhere creates the schema there.
    db::cerrar();
    // The folder changes only after every connection is closed, so none stays tied to the old
    // file.
    rutas::usar_datos(apoyo::nueva_carpeta("otra"));
    // A new thread is the first to open the new folder, so the schema must be created again
    // although this process already did it once elsewhere.
    apoyo::Hilo t2([] {
        EXPECT_NO_THROW(db::filas("SELECT * FROM clientes"));
        db::cerrar_hilo();
    });
    t2.unir();
    EXPECT_EQ((*db::fila("PRAGMA user_version"))["user_version"], 1);
}

TEST_F(Cierre, HilosConsultanMientrasOtroCierraUnaYOtraVez) {
    db::conexion();
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('a')");
    std::atomic<bool> fin{false};
    std::atomic<int> otros{0};
    std::atomic<int> cerradas{0};
    std::atomic<int> bien{0};
    std::vector<apoyo::Hilo> hilos;
    for (int i = 0; i < 6; ++i) {
        hilos.emplace_back([&, i] {
            while (!fin) {
                try {
                    // Even threads read and odd ones write in a transaction, so the close can fall
                    // inside a single query, a BEGIN, a block or a COMMIT.
                    if (i % 2 == 0) {
                        db::filas("SELECT * FROM etiquetas");
                    } else {
                        db::transaccion([](db::Conexion& c) {
                            // Writes for real but leaves the data as it was, so the final count is
                            // 1 whichever blocks were cut short.
                            c.ejecutar("UPDATE etiquetas SET nombre=nombre WHERE id=1");
                            c.filas("SELECT * FROM etiquetas");
                        });
                    }
                    ++bien;
                } catch (const db::ErrorCerrada&) {
                    // Losing the connection is the one failure allowed here; how often it happens
                    // depends on timing, so it is counted but not checked.
                    ++cerradas;
                } catch (const std::exception& e) {
                    ++otros;
                    ADD_FAILURE() << e.what();
                }
            }
            db::cerrar_hilo();
        });
    }
    const auto hasta = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < hasta) {
        db::cerrar();
        std::this_thread::sleep_for(1ms);
    }
    fin = true;
    for (auto& t : hilos) t.unir();
    EXPECT_EQ(otros, 0);
    // Without this, a run in which every query lost its connection would pass as well.
    EXPECT_GT(bien, 0);
    EXPECT_EQ(apoyo::contar("etiquetas"), 1);
}

TEST_F(Cierre, UnHiloQueTerminaCierraSuConexion) {
    // Many threads in a row, each ending with its connection still open
    // after a statement that used plano(): every one is closed and off the
    // process's list once its thread has ended.
    for (int i = 0; i < 300; ++i) {
        std::shared_ptr<db::Conexion> suya;
        apoyo::Hilo([&] {
            const std::string n = std::to_string(i);
            EXPECT_EQ(db::fila("SELECT plano(?) p", {Json("Ñandú " + n)}), Json({{"p", "nandu " + n}}));
            suya = db::_con();
        }).unir();
        ASSERT_TRUE(suya);
        EXPECT_TRUE(suya->cerrada()) << i;
        EXPECT_EQ(suya.use_count(), 1) << i;
    }
}

TEST_F(Cierre, AbrirOtraConexionNoSueltaLosBloqueosDeLaBase) {
#ifdef _WIN32
    GTEST_SKIP() << "los bloqueos de registro que suelta el cierre de otro descriptor son de POSIX (fork)";
#else
    // A connection in WAL mode holds a lock on the database file for as long
    // as it is open; another program that finds none takes itself for the
    // last user and removes the journal under this process.
    db::fila("SELECT COUNT(*) FROM clientes");
    ASSERT_TRUE(bloqueada_para_otro(rutas::BD()));
    apoyo::Hilo([] {
        db::fila("SELECT COUNT(*) FROM clientes");
        db::cerrar_hilo();
    }).unir();
    EXPECT_TRUE(bloqueada_para_otro(rutas::BD()));
    EXPECT_FALSE(copias::crear(nullptr, false).empty());
    EXPECT_TRUE(bloqueada_para_otro(rutas::BD()));
#endif
}

TEST_F(Cierre, VariosHilosAbrenALaVezUnaBaseEnModoDiarioNormal) {
    db::conexion();
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('a')");
    // Leaving WAL needs the file to itself, so all connections close before the mode is changed.
    db::cerrar();
    {
        db::Conexion c(rutas::BD(), db::Apertura::Escritura);
        c.filas("PRAGMA journal_mode=DELETE");
    }
    for (int vuelta = 0; vuelta < 20; ++vuelta) {
        std::atomic<int> fallos{0};
        std::vector<apoyo::Hilo> hilos;
        // Eight threads open at once a base whose header still says rollback journal, half to
        // write and half to read, so the change of mode meets the others' opening.
        for (int i = 0; i < 8; ++i) {
            hilos.emplace_back([&, i] {
                try {
                    if (i % 2) db::ejecutar("UPDATE etiquetas SET nombre=nombre");
                    else db::filas("SELECT * FROM etiquetas");
                } catch (const std::exception& e) {
                    ++fallos;
                    ADD_FAILURE() << e.what();
                }
                db::cerrar_hilo();
            });
        }
        for (auto& t : hilos) t.unir();
        EXPECT_EQ(fallos, 0);
        // Closes everything again and puts back the rollback journal, so that each of the twenty
        // rounds starts from the same state.
        db::cerrar();
        db::Conexion c(rutas::BD(), db::Apertura::Escritura);
        c.filas("PRAGMA journal_mode=DELETE");
    }
}
