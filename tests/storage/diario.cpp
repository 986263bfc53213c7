// The WAL journal folded into the database file: while the engine runs (a
// passive checkpoint that waits for nobody) and before it ends.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "apoyo/apoyo.hpp"
#include "apoyo/hilos.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

using namespace std::chrono_literals;

namespace {

// The customers of a copy of the database file alone, without its journal,
// as a user who copies orvela.db by hand gets it; none when the copy holds
// no table of customers.
std::optional<std::set<std::string>> en_la_copia_sola() {
    const std::string copia = apoyo::unir(apoyo::nueva_carpeta("copia-sola"), "orvela.db");
    apoyo::escribir(copia, apoyo::leer(rutas::BD()));
    try {
        return apoyo::nombres_en(copia);
    } catch (const db::ErrorBD&) {
        return std::nullopt;
    }
}

}  // namespace

using Diario = BaseLimpia;

TEST_F(Diario, UnVolcadoPasivoDejaLaBaseEntera) {
    apoyo::insertar("Ana");
    apoyo::insertar("Bea");
    // Until then the writes live in the journal only.
    EXPECT_NE(en_la_copia_sola(), (std::set<std::string>{"Ana", "Bea"}));
    EXPECT_TRUE(db::volcar_diario());
    EXPECT_EQ(en_la_copia_sola(), (std::set<std::string>{"Ana", "Bea"}));
    // The database goes on as it was, its journal included.
    apoyo::insertar("Carla");
    EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Bea", "Carla"}));
    EXPECT_EQ((*db::fila("PRAGMA journal_mode"))["journal_mode"], "wal");
}

TEST_F(Diario, ElVolcadoPasivoNoEsperaAUnEscritor) {
    apoyo::insertar("Ana");
    std::promise<void> dentro;
    std::promise<void> hecho;
    // Another thread holds the write lock until the checkpoint has ended: a
    // checkpoint that waited for it, or took it, would never end.
    apoyo::Hilo escritor([&] {
        db::transaccion([&](db::Conexion& c) {
            c.ejecutar("INSERT INTO clientes(nombre, alta, modificado) VALUES('Bea', ?, ?)", {apoyo::ANTES, apoyo::ANTES});
            dentro.set_value();
            hecho.get_future().wait();
        });
        db::cerrar_hilo();
    });
    dentro.get_future().wait();
    bool entero = false;
    EXPECT_NO_THROW(entero = db::volcar_diario());
    hecho.set_value();
    escritor.unir();
    // What was committed before is in the file; the writer's row, committed
    // after, is not yet.
    EXPECT_TRUE(entero);
    EXPECT_EQ(en_la_copia_sola(), std::set<std::string>{"Ana"});
    EXPECT_TRUE(db::volcar_diario());
    EXPECT_EQ(en_la_copia_sola(), (std::set<std::string>{"Ana", "Bea"}));
}

TEST_F(Diario, AlSalirUnLectorAjenoNoHaceEsperarMasDelPlazo) {
    apoyo::insertar("Ana");
    {
        // Another program reads from before the second write, and keeps
        // reading: the journal cannot be folded past that point.
        db::Conexion lector(rutas::BD(), db::Apertura::Lectura);
        lector.ejecutar("BEGIN");
        EXPECT_EQ(lector.filas("SELECT nombre FROM clientes").size(), 1u);
        apoyo::insertar("Bea");
        EXPECT_FALSE(db::volcar_al_salir(300ms));
        // Nothing is lost: the journal still holds it.
        EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Bea"}));
        lector.ejecutar("COMMIT");
    }
    EXPECT_TRUE(db::volcar_al_salir(2000ms));
    EXPECT_EQ(en_la_copia_sola(), (std::set<std::string>{"Ana", "Bea"}));
    // The journal is empty now.
    EXPECT_EQ(apoyo::leer(rutas::BD() + "-wal"), "");
    apoyo::insertar("Carla");
    EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Bea", "Carla"}));
}

TEST_F(Diario, CadaEscrituraSeCuenta) {
    db::conexion();  // the new database's schema is written here
    const auto antes = db::escrituras();
    EXPECT_EQ(apoyo::nombres(), std::set<std::string>{});
    EXPECT_EQ(db::escrituras(), antes);  // reads write nothing
    apoyo::insertar("Ana");
    const auto tras_insertar = db::escrituras();
    EXPECT_GT(tras_insertar, antes);
    db::transaccion([](db::Conexion& c) {
        c.ejecutar("INSERT INTO clientes(nombre, alta, modificado) VALUES('Bea', ?, ?)", {apoyo::ANTES, apoyo::ANTES});
        c.ejecutar("INSERT INTO clientes(nombre, alta, modificado) VALUES('Carla', ?, ?)", {apoyo::ANTES, apoyo::ANTES});
    });
    EXPECT_EQ(db::escrituras(), tras_insertar + 1);  // one transaction
}
