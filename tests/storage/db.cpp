#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

using namespace std::chrono_literals;

namespace {

std::set<std::string> nombres(const std::string& tipo) {
    std::set<std::string> r;
    for (const auto& f : db::filas("SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'",
                                   {Json(tipo)})) {
        r.insert(f["name"].get<std::string>());
    }
    return r;
}

std::int64_t version_de(const std::string& ruta) {
    db::Conexion c(ruta, 0x00000002 /* SQLITE_OPEN_READWRITE */);
    return c.fila("PRAGMA user_version")->begin()->get<std::int64_t>();
}

std::int64_t contar(const std::string& tabla) {
    return (*db::fila("SELECT COUNT(*) n FROM " + tabla))["n"].get<std::int64_t>();
}

void insertar_cliente(const Json& nombre, const Json& movil = nullptr, int valido = 0) {
    db::ejecutar("INSERT INTO clientes(nombre, movil, movil_valido, alta, modificado) VALUES(?, ?, ?, ?, ?)",
                 {nombre, movil, Json(valido), Json(db::ahora()), Json(db::ahora())});
}

}  // namespace

using Esquema = BaseLimpia;

TEST_F(Esquema, UnaBaseNuevaTieneElEsquemaCompleto) {
    db::conexion();
    EXPECT_EQ(nombres("table"), (std::set<std::string>{"clientes", "exclusiones", "etiquetas", "cliente_etiquetas",
                                                        "grupos", "grupo_clientes", "importaciones", "campanas",
                                                        "envios", "ajustes"}));
    EXPECT_EQ(nombres("index"),
              (std::set<std::string>{"ux_clientes_movil", "ix_clientes_poblacion", "ix_clientes_provincia",
                                     "ix_clientes_cp", "ix_clientes_nombre", "ix_cliente_etiquetas_etiqueta",
                                     "ix_grupo_clientes_cliente", "ix_envios_cliente"}));
    EXPECT_EQ((*db::fila("PRAGMA user_version"))["user_version"], 1);
    EXPECT_EQ((*db::fila("PRAGMA journal_mode"))["journal_mode"], "wal");
    EXPECT_EQ((*db::fila("PRAGMA foreign_keys"))["foreign_keys"], 1);

    // Columns of clientes in order, with their defaults.
    std::vector<std::string> columnas;
    for (const auto& f : db::filas("PRAGMA table_info(clientes)")) columnas.push_back(f["name"].get<std::string>());
    EXPECT_EQ(columnas, (std::vector<std::string>{
                            "id", "nombre", "apellidos", "movil", "movil_original", "movil_valido", "poblacion",
                            "provincia", "cp", "fecha_nacimiento", "notas", "extra", "consentimiento",
                            "consentimiento_fecha", "consentimiento_origen", "baja_fecha", "baja_motivo", "alta",
                            "modificado"}));
    insertar_cliente(Json("Ana"));
    const Json c = *db::fila("SELECT * FROM clientes");
    EXPECT_EQ(c["apellidos"], "");
    EXPECT_EQ(c["extra"], "{}");
    EXPECT_EQ(c["consentimiento"], "desconocido");
    EXPECT_TRUE(c["movil"].is_null());
    EXPECT_TRUE(c["baja_fecha"].is_null());
    EXPECT_EQ(c["movil_valido"], 0);

    // The database and its journal companions are private to the user.
    for (const std::string sufijo : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((rutas::BD() + sufijo).c_str(), &st), 0) << sufijo;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << sufijo;
    }
}

TEST_F(Esquema, LasRestriccionesDelEsquema) {
    insertar_cliente(Json("A"), Json("34612345678"), 1);
    EXPECT_THROW(insertar_cliente(Json("B"), Json("34612345678"), 1), db::ErrorIntegridad);
    insertar_cliente(Json("C"), Json("912345678"), 0);
    insertar_cliente(Json("D"), Json("912345678"), 0);
    insertar_cliente(Json("E"));
    insertar_cliente(Json("F"));

    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('Vip')");
    try {
        db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('VIP')");
        ADD_FAILURE() << "se esperaba una violación de unicidad";
    } catch (const db::ErrorIntegridad& e) {
        EXPECT_TRUE(e.es_unicidad());
    }
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('Ñandú')");
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('ñandú')");
    db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('Zona', 'fijo', 'x', 'x')");
    EXPECT_THROW(db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('ZONA', 'fijo', 'x', 'x')"),
                 db::ErrorIntegridad);
    EXPECT_THROW(db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('Otro', 'mixto', 'x', 'x')"),
                 db::ErrorIntegridad);
    EXPECT_THROW(db::ejecutar("UPDATE clientes SET consentimiento='sí'"), db::ErrorIntegridad);
    EXPECT_THROW(db::ejecutar("INSERT INTO clientes(nombre) VALUES('sin fechas')"), db::ErrorIntegridad);

    // Deleting a customer takes its links and memberships, keeps its sends and its opt-out entry.
    db::ejecutar("INSERT INTO cliente_etiquetas VALUES(1, 1)");
    db::ejecutar("INSERT INTO grupo_clientes VALUES(1, 1)");
    db::ejecutar("INSERT INTO campanas(nombre, creada) VALUES('Verano', 'x')");
    db::ejecutar("INSERT INTO envios(campana_id, cliente_id, movil) VALUES(1, 1, '34612345678')");
    db::ejecutar("INSERT INTO exclusiones(movil, fecha) VALUES('34612345678', 'x')");
    db::ejecutar("DELETE FROM clientes WHERE id=1");
    EXPECT_EQ(contar("cliente_etiquetas"), 0);
    EXPECT_EQ(contar("grupo_clientes"), 0);
    EXPECT_EQ(contar("envios"), 1);
    EXPECT_TRUE((*db::fila("SELECT cliente_id FROM envios"))["cliente_id"].is_null());
    EXPECT_EQ(contar("exclusiones"), 1);
    EXPECT_THROW(db::ejecutar("INSERT INTO cliente_etiquetas VALUES(99, 1)"), db::ErrorIntegridad);
}

TEST_F(Esquema, UnaBaseMasNuevaSeRechazaSinTocarla) {
    {
        db::Conexion c(rutas::BD(), 0x00000002 | 0x00000004);
        c.ejecutar("PRAGMA user_version=2");
    }
    try {
        db::conexion();
        ADD_FAILURE() << "se esperaba un error";
    } catch (const db::ErrorBD& e) {
        EXPECT_STREQ(e.what(), "La base de datos es de una versión más nueva de Orvela. Actualiza el programa.");
    }
    db::cerrar();
    EXPECT_EQ(version_de(rutas::BD()), 2);
    db::Conexion c(rutas::BD(), 0x00000002);
    EXPECT_EQ(c.filas("SELECT name FROM sqlite_master").size(), 0u);
}

TEST_F(Esquema, UnGuionQueFallaSeDeshaceEntero) {
    {
        db::Conexion c(rutas::BD(), 0x00000002 | 0x00000004);
        c.ejecutar("CREATE TABLE ajustes(x)");  // in the way of the script's last statement
    }
    EXPECT_THROW(db::conexion(), db::ErrorBD);
    // The connection stays in the slot, outside any transaction, and nothing of the script remains.
    db::Conexion& c = db::conexion();
    EXPECT_FALSE(c.en_transaccion());
    EXPECT_EQ(c.filas("SELECT name FROM sqlite_master WHERE type='table'").size(), 1u);
    EXPECT_EQ(c.fila("PRAGMA user_version")->begin()->get<int>(), 0);
    // Once the obstacle is gone, the next new connection migrates.
    c.ejecutar("DROP TABLE ajustes");
    db::cerrar_hilo();
    db::conexion();
    EXPECT_EQ((*db::fila("PRAGMA user_version"))["user_version"], 1);
}

using Consultas = BaseLimpia;

TEST_F(Consultas, FilaFilasYEjecutar) {
    EXPECT_FALSE(db::fila("SELECT * FROM clientes").has_value());
    EXPECT_TRUE(db::filas("SELECT * FROM clientes").empty());
    const auto id1 = db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json("a")});
    const auto id2 = db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json("b")});
    EXPECT_EQ(id1, 1);
    EXPECT_EQ(id2, 2);
    const Json f = *db::fila("SELECT id AS clave, nombre, 2.5 AS r, NULL AS n, x'00ff' AS b FROM etiquetas ORDER BY id");
    EXPECT_EQ(valores::escribir(f), "{\"clave\": 1, \"nombre\": \"a\", \"r\": 2.5, \"n\": null, \"b\": \"\\u0000\xEF\xBF\xBD\"}");
    EXPECT_EQ(db::ejecutar_varios("UPDATE etiquetas SET nombre=nombre || ? WHERE id=?",
                                  {{Json("x"), Json(1)}, {Json("y"), Json(2)}, {Json("z"), Json(3)}}),
              2);
    EXPECT_EQ(db::ejecutar("SELECT ? + ?", {Json(true), Json(1)}), 2);  // last inserted id stays
    EXPECT_THROW(db::fila("SELECT ?", {Json::array({1})}), db::ErrorBD);
    EXPECT_THROW(db::fila("SELECT ?"), db::ErrorBD);
    EXPECT_THROW(db::fila("SELECT * FROM no_existe"), db::ErrorBD);
}

TEST_F(Consultas, LaFuncionPlanoEnSql) {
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
    ASSERT_EQ(t.size(), 19u);
    for (std::size_t i : {4u, 7u}) EXPECT_EQ(t[i], '-');
    EXPECT_EQ(t[10], ' ');
    for (std::size_t i : {13u, 16u}) EXPECT_EQ(t[i], ':');
}

TEST_F(Consultas, CerrarHiloSinConexionYDosVeces) {
    std::thread([] {
        db::cerrar_hilo();
        db::cerrar_hilo();
    }).join();
    db::conexion();
    db::cerrar_hilo();
    db::cerrar_hilo();
    EXPECT_NO_THROW(db::filas("SELECT 1"));
}

using Transacciones = BaseLimpia;

TEST_F(Transacciones, ConfirmaDeshaceYRelanza) {
    db::transaccion([](db::Conexion& c) { c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('uno')"); });
    EXPECT_EQ(contar("etiquetas"), 1);

    struct Propio {};
    EXPECT_THROW(db::transaccion([](db::Conexion& c) {
                     c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('dos')");
                     db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('tres')");
                     throw Propio{};
                 }),
                 Propio);
    EXPECT_EQ(contar("etiquetas"), 1);

    // An early return commits, and the block's value comes back.
    const int r = db::transaccion([](db::Conexion& c) -> int {
        c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('cuatro')");
        if (contar("etiquetas") == 2) return 7;
        return 0;
    });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(contar("etiquetas"), 2);

    // A nested transaction fails at its BEGIN and takes the outer one down.
    EXPECT_THROW(db::transaccion([](db::Conexion& c) {
                     c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('cinco')");
                     db::transaccion([](db::Conexion&) {});
                 }),
                 db::ErrorBD);
    EXPECT_EQ(contar("etiquetas"), 2);
    EXPECT_FALSE(db::conexion().en_transaccion());
}

TEST_F(Transacciones, UnaSegundaTransaccionEsperaALaPrimera) {
    db::conexion();
    std::atomic<bool> dentro{false};
    std::atomic<bool> primera_hecha{false};
    std::thread primera([&] {
        db::transaccion([&](db::Conexion& c) {
            c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('primera')");
            dentro = true;
            std::this_thread::sleep_for(300ms);
            primera_hecha = true;
        });
        db::cerrar_hilo();
    });
    while (!dentro) std::this_thread::yield();
    db::transaccion([&](db::Conexion& c) {
        EXPECT_TRUE(primera_hecha.load());
        EXPECT_EQ(c.fila("SELECT COUNT(*) n FROM etiquetas")->at("n"), 1);
    });
    primera.join();
}

TEST_F(Transacciones, OtroHiloCierraDuranteLaTransaccion) {
    db::conexion();
    try {
        db::transaccion([](db::Conexion& c) {
            c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('perdida')");
            std::thread([] { db::cerrar(); }).join();
            // Neither the handed connection nor the query operations escape the transaction.
            EXPECT_THROW(db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('fuera')"), db::ErrorCerrada);
            EXPECT_THROW(c.ejecutar("SELECT 1"), db::ErrorCerrada);
            throw std::runtime_error("fin del bloque");
        });
        ADD_FAILURE() << "se esperaba un error";
    } catch (const db::ErrorCerrada&) {
        // The ROLLBACK on the closed connection fails, and its error goes on.
    }
    EXPECT_EQ(contar("etiquetas"), 0);  // a fresh connection sees nothing of the block
}

using Cierre = BaseLimpia;

TEST_F(Cierre, OtroHiloReabreTrasCerrarYSeMigraDeNuevo) {
    db::conexion();
    std::thread t1([] { db::filas("SELECT 1"); });
    t1.join();
    // Switch to an empty folder: the next connection anywhere creates the schema there.
    db::cerrar();
    rutas::usar_datos(apoyo::nueva_carpeta("otra"));
    std::thread t2([] {
        EXPECT_NO_THROW(db::filas("SELECT * FROM clientes"));
        db::cerrar_hilo();
    });
    t2.join();
    EXPECT_EQ((*db::fila("PRAGMA user_version"))["user_version"], 1);
}

TEST_F(Cierre, HilosConsultanMientrasOtroCierraUnaYOtraVez) {
    db::conexion();
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('a')");
    std::atomic<bool> fin{false};
    std::atomic<int> otros{0};
    std::atomic<int> cerradas{0};
    std::atomic<int> bien{0};
    std::vector<std::thread> hilos;
    for (int i = 0; i < 6; ++i) {
        hilos.emplace_back([&, i] {
            while (!fin) {
                try {
                    if (i % 2 == 0) {
                        db::filas("SELECT * FROM etiquetas");
                    } else {
                        db::transaccion([](db::Conexion& c) {
                            c.ejecutar("UPDATE etiquetas SET nombre=nombre WHERE id=1");
                            c.filas("SELECT * FROM etiquetas");
                        });
                    }
                    ++bien;
                } catch (const db::ErrorCerrada&) {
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
    for (auto& t : hilos) t.join();
    EXPECT_EQ(otros, 0);
    EXPECT_GT(bien, 0);
    EXPECT_EQ(contar("etiquetas"), 1);
}

using Compuerta = BaseLimpia;

TEST_F(Compuerta, ElMantenimientoEsperaYDetieneALosDemas) {
    db::conexion();
    std::atomic<int> fase{0};
    std::atomic<bool> mantenimiento_dentro{false};
    std::atomic<bool> escritor_durante{false};

    // A transaction is running: maintenance must wait for its end.
    std::thread escritor([&] {
        db::transaccion([&](db::Conexion& c) {
            c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('antes')");
            fase = 1;
            std::this_thread::sleep_for(200ms);
            if (mantenimiento_dentro) escritor_durante = true;
        });
        db::cerrar_hilo();
    });
    while (fase < 1) std::this_thread::yield();

    std::atomic<bool> lector_hecho{false};
    std::thread mantenimiento([&] {
        db::Mantenimiento m;
        mantenimiento_dentro = true;
        // The holder's own database work passes freely.
        EXPECT_EQ(contar("etiquetas"), 1);
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(lector_hecho.load());
        mantenimiento_dentro = false;
        db::cerrar_hilo();
    });
    while (!mantenimiento_dentro) std::this_thread::yield();
    std::thread lector([&] {
        db::filas("SELECT * FROM etiquetas");
        EXPECT_FALSE(mantenimiento_dentro.load());
        lector_hecho = true;
        db::cerrar_hilo();
    });
    escritor.join();
    mantenimiento.join();
    lector.join();
    EXPECT_FALSE(escritor_durante);
    EXPECT_TRUE(lector_hecho);
}

TEST_F(Compuerta, ReentranteDentroDeUnaTransaccion) {
    // Operations inside a transaction do not take the gate again, so a
    // waiting maintenance cannot deadlock them.
    std::atomic<bool> esperando{false};
    std::thread mantenimiento;
    db::transaccion([&](db::Conexion&) {
        mantenimiento = std::thread([&] {
            esperando = true;
            db::Mantenimiento m;
        });
        while (!esperando) std::this_thread::yield();
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 5; ++i) db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(i)});
    });
    mantenimiento.join();
    EXPECT_EQ(contar("etiquetas"), 5);
    EXPECT_THROW(db::transaccion([](db::Conexion&) { db::Mantenimiento m; }), std::logic_error);
}

using Ajustes = BaseLimpia;

TEST_F(Ajustes, SobreLosValoresPorDefecto) {
    EXPECT_EQ(valores::escribir(db::ajustes()), "{\"tema\": \"claro\"}");
    db::guardar_ajuste("tema", Json("oscuro"));
    EXPECT_EQ(db::ajustes()["tema"], "oscuro");
    EXPECT_EQ((*db::fila("SELECT valor FROM ajustes WHERE clave='tema'"))["valor"], "\"oscuro\"");

    db::ejecutar("INSERT INTO ajustes VALUES('zeta', '[1, 2]')");
    db::ejecutar("INSERT INTO ajustes VALUES('alfa', 'palabra')");
    db::guardar_ajuste("tema", Json(nullptr));
    EXPECT_EQ(valores::escribir(db::ajustes()), "{\"tema\": null, \"zeta\": [1, 2], \"alfa\": \"palabra\"}");
    db::ejecutar("UPDATE ajustes SET valor='oscuro' WHERE clave='tema'");
    EXPECT_EQ(db::ajustes()["tema"], "oscuro");

    db::guardar_ajuste("nota", Json{{"texto", "canción"}});
    EXPECT_EQ((*db::fila("SELECT valor FROM ajustes WHERE clave='nota'"))["valor"], "{\"texto\": \"canción\"}");
    EXPECT_EQ(db::ajuste("nota").value()["texto"], "canción");
    EXPECT_EQ(db::ajuste("alfa").value(), "palabra");
    EXPECT_FALSE(db::ajuste("ninguno").has_value());
    db::ejecutar("DELETE FROM ajustes");
    EXPECT_EQ(db::ajuste("tema").value(), "claro");
}

TEST_F(Cierre, VariosHilosAbrenALaVezUnaBaseEnModoDiarioNormal) {
    db::conexion();
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('a')");
    db::cerrar();
    {
        db::Conexion c(rutas::BD(), 0x00000002);
        c.filas("PRAGMA journal_mode=DELETE");
    }
    for (int vuelta = 0; vuelta < 20; ++vuelta) {
        std::atomic<int> fallos{0};
        std::vector<std::thread> hilos;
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
        for (auto& t : hilos) t.join();
        EXPECT_EQ(fallos, 0);
        db::cerrar();
        db::Conexion c(rutas::BD(), 0x00000002);
        c.filas("PRAGMA journal_mode=DELETE");
    }
}
