// The schema of a new database, its constraints, and the migration step.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <set>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

namespace {

// Collects the names of one kind of object from SQLite's own catalogue, "table" or "index". The
// LIKE filter drops what SQLite adds by itself, such as sqlite_sequence or the automatic indexes
// behind UNIQUE constraints, so callers can compare with exactly what the schema declares.
std::set<std::string> nombres(const std::string& tipo) {
    std::set<std::string> r;
    for (const auto& f : db::filas("SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'",
                                   {Json(tipo)})) {
        r.insert(f["name"].get<std::string>());
    }
    return r;
}

std::int64_t version_de(const std::string& ruta) {
    db::Conexion c(ruta, db::Apertura::Escritura);
    return c.fila("PRAGMA user_version")->begin()->get<std::int64_t>();
}

// Gives a name and both dates, with a null mobile marked not valid unless the caller says
// otherwise. The columns left out take the defaults of the schema, which the first test relies on.
void insertar_cliente(const Json& nombre, const Json& movil = nullptr, int valido = 0) {
    apoyo::cliente({{"nombre", nombre}, {"movil", movil}, {"movil_valido", valido}, {"alta", db::ahora()},
                    {"modificado", db::ahora()}});
}

}  // namespace

using Esquema = BaseLimpia;

TEST_F(Esquema, UnaBaseNuevaTieneElEsquemaCompleto) {
    db::conexion();
    // Sets are compared whole, so an extra table fails the test as much as a missing one.
    EXPECT_EQ(nombres("table"), (std::set<std::string>{"clientes", "exclusiones", "etiquetas", "cliente_etiquetas",
                                                        "grupos", "grupo_clientes", "importaciones", "campanas",
                                                        "envios", "ajustes"}));
    EXPECT_EQ(nombres("index"),
              (std::set<std::string>{"ux_clientes_movil", "ix_clientes_poblacion", "ix_clientes_provincia",
                                     "ix_clientes_cp", "ix_clientes_nombre", "ix_cliente_etiquetas_etiqueta",
                                     "ix_grupo_clientes_cliente", "ix_envios_cliente"}));
    EXPECT_EQ((*db::fila("PRAGMA user_version"))["user_version"], 1);
    EXPECT_EQ((*db::fila("PRAGMA journal_mode"))["journal_mode"], "wal");
    // SQLite keeps the journal mode in the file, but foreign keys are switched on per connection,
    // so this has to be asked on the engine's own connection.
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

#ifndef _WIN32
    // The database and its journal companions are private to the user.
    for (const std::string sufijo : {"", "-wal", "-shm"}) {
        // The engine's connection must still be open here: SQLite normally removes both companions
        // when the last connection closes.
        struct stat st {};
        ASSERT_EQ(::stat((rutas::BD() + sufijo).c_str(), &st), 0) << sufijo;
        // The mask drops the file type bits and leaves the permissions: 0600 is read and write for
        // the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << sufijo;
    }
#endif
}

TEST_F(Esquema, LasRestriccionesDelEsquema) {
    // The first row of the new table gets id 1, which the deletion below depends on.
    insertar_cliente(Json("A"), Json("34612345678"), 1);
    EXPECT_THROW(insertar_cliente(Json("B"), Json("34612345678"), 1), db::ErrorIntegridad);
    // A mobile is unique only among valid ones: two rows may share a number marked 0, and null
    // mobiles never collide.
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
    // Names are compared without case for ASCII letters only, so "Vip" clashes with "VIP" while
    // "Ñandú" and "ñandú" are two labels.
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('Ñandú')");
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('ñandú')");
    db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('Zona', 'fijo', 'x', 'x')");
    EXPECT_THROW(db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('ZONA', 'fijo', 'x', 'x')"),
                 db::ErrorIntegridad);
    // The name is new, so only the kind can be what is refused.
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
    // Customer 1 is "A", linked above to label, group and send. The opt-out entry is tied to the
    // number, not to the row, so it survives.
    db::ejecutar("DELETE FROM clientes WHERE id=1");
    EXPECT_EQ(apoyo::contar("cliente_etiquetas"), 0);
    EXPECT_EQ(apoyo::contar("grupo_clientes"), 0);
    EXPECT_EQ(apoyo::contar("envios"), 1);
    EXPECT_TRUE((*db::fila("SELECT cliente_id FROM envios"))["cliente_id"].is_null());
    EXPECT_EQ(apoyo::contar("exclusiones"), 1);
    EXPECT_THROW(db::ejecutar("INSERT INTO cliente_etiquetas VALUES(99, 1)"), db::ErrorIntegridad);
}

TEST_F(Esquema, UnaBaseMasNuevaSeRechazaSinTocarla) {
    {
        // The inner scope closes this connection before the engine opens the file.
        db::Conexion c(rutas::BD(), db::Apertura::Crear);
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
    db::Conexion c(rutas::BD(), db::Apertura::Escritura);
    // An empty catalogue shows that the refusal came before any table was created.
    EXPECT_EQ(c.filas("SELECT name FROM sqlite_master").size(), 0u);
}

TEST_F(Esquema, UnGuionQueFallaSeDeshaceEntero) {
    {
        db::Conexion c(rutas::BD(), db::Apertura::Crear);
        c.ejecutar("CREATE TABLE ajustes(x)");  // in the way of the script's last statement
    }
    EXPECT_THROW(db::conexion(), db::ErrorBD);
    // The connection stays in the slot, outside any transaction, and nothing of the script remains.
    db::Conexion& c = db::conexion();
    EXPECT_FALSE(c.en_transaccion());
    EXPECT_EQ(c.filas("SELECT name FROM sqlite_master WHERE type='table'").size(), 1u);
    // Version 0 is what makes a later connection run the script again.
    EXPECT_EQ(c.fila("PRAGMA user_version")->begin()->get<int>(), 0);
    // Once the obstacle is gone, the next new connection migrates.
    c.ejecutar("DROP TABLE ajustes");
    // Without this, db::conexion() would hand back the connection already in the slot, as it did
    // above without throwing, and nothing would migrate.
    db::cerrar_hilo();
    db::conexion();
    EXPECT_EQ((*db::fila("PRAGMA user_version"))["user_version"], 1);
}
