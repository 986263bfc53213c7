// Whole imports through the running engine: the customers read back over
// HTTP, and an import cut short by killing the process leaves all of it or
// none of it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "apoyo/apoyo.hpp"
#include "apoyo/libro.hpp"
#include "apoyo/motor.hpp"

using apoyo::Cliente;
using apoyo::Leida;
using apoyo::Motor;
using apoyo::peticion;
using apoyo::Salida;

namespace {

Json pedir(int puerto, const std::string& ruta, const Json& cuerpo, int ms = apoyo::ESPERA_MS) {
    Cliente c(puerto);
    c.enviar(peticion("POST", "/api/" + ruta, valores::escribir(cuerpo)));
    const Leida r = c.leer(ms);
    EXPECT_TRUE(r.completa) << ruta;
    EXPECT_EQ(r.linea, "HTTP/1.1 200 OK") << r.cuerpo;
    return r.completa ? valores::leer(r.cuerpo) : Json();
}

// One value of a query on the database file, read directly.
std::string consulta(const std::string& bd, const std::string& sql) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open_v2(bd.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(h, 15000);  // the engine may be checkpointing the journal
    sqlite3_stmt* st = nullptr;
    std::string r;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = sqlite3_column_text(st, 0);
        r = p != nullptr ? reinterpret_cast<const char*>(p) : "";
    } else {
        r = std::string("(error: ") + sqlite3_errmsg(h) + ")";
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return r;
}

constexpr int FILAS = 60000;

// A text file of FILAS new customers, each with two tags and a free field.
std::string fichero_grande() {
    static const std::string ruta = [] {
        std::string t = "Nombre;Móvil;Etiquetas;Color\n";
        t.reserve(static_cast<std::size_t>(FILAS) * 40);
        for (int i = 0; i < FILAS; ++i) {
            t += "Cliente " + std::to_string(i) + ";6" + std::to_string(10000000 + i) + ";vip, zona " +
                 std::to_string(i % 2) + ";rojo\n";
        }
        const std::string r = apoyo::nueva_carpeta("grande") + apoyo::SEP + "clientes.csv";
        apoyo::escribir(r, t);
        return r;
    }();
    return ruta;
}

const Json MAPEO = {"nombre", "movil", "etiquetas", "libre:Color"};

std::uintmax_t tamano(const std::string& ruta) {
    std::error_code e;
    const auto n = std::filesystem::file_size(ruta, e);
    return e ? 0 : n;
}

}  // namespace

TEST(Importacion, DeUnTextoYLeidaPorHttp) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    const std::string ruta = apoyo::nueva_carpeta("t") + apoyo::SEP + "clientes.csv";
    apoyo::escribir(ruta, "\xEF\xBB\xBFNombre y apellidos;Teléfono;C.P.;Población\n"
                          "Ana María López;612 345 678;8001;Barcelona\n"
                          "José Gil;0034 712 345 678;28001;Madrid\n");
    const Json vista = pedir(m.puerto, "importar/vista_previa", {{"ruta", ruta}});
    const Json mapeo = {"nombre_completo", "movil", "cp", "poblacion"};
    EXPECT_EQ(vista["mapeo"], mapeo);
    const Json r = pedir(m.puerto, "importar/aplicar", {{"ruta", ruta}, {"mapeo", vista["mapeo"]}});
    EXPECT_EQ(r["creadas"], 2);
    const Json l = pedir(m.puerto, "clientes/listar", {{"orden", "poblacion"}});
    ASSERT_EQ(l["total"], 2);
    EXPECT_EQ(l["filas"][0]["nombre"], "Ana");
    EXPECT_EQ(l["filas"][0]["apellidos"], "María López");
    EXPECT_EQ(l["filas"][0]["cp"], "08001");
    EXPECT_EQ(l["filas"][0]["movil"], "34612345678");
    EXPECT_EQ(l["filas"][1]["poblacion"], "Madrid");
    EXPECT_EQ(l["filas"][1]["movil"], "34712345678");
}

TEST(Importacion, DeUnLibroYLeidaPorHttp) {
    Motor m;
    ASSERT_TRUE(m.arrancado()) << m.salida();
    // Shared strings: 0 Nombre, 1 Móvil, 2 Nacimiento, 3 Etiquetas, 4 RGPD, 5 Lucía, 6 vip; tienda, 7 sí, 8 Íñigo.
    const std::string textos =
        apoyo::compartidos_xml({"Nombre", "Móvil", "Nacimiento", "Etiquetas", "RGPD", "Lucía", "vip; tienda", "sí", "Íñigo"});
    auto s = [](const std::string& ref, int i) { return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c>"; };
    const std::string filas = "<row r=\"1\">" + s("A1", 0) + s("B1", 1) + s("C1", 2) + s("D1", 3) + s("E1", 4) + "</row>" +
                              "<row r=\"2\">" + s("A2", 5) + "<c r=\"B2\"><v>612345678</v></c>" +
                              "<c r=\"C2\" s=\"1\"><v>32874</v></c>" + s("D2", 6) + s("E2", 7) + "</row>" +
                              "<row r=\"4\">" + s("A4", 8) + "<c r=\"B4\"><v>6.12345679E8</v></c></row>";
    const std::string ruta =
        apoyo::guardar_libro(apoyo::libro_simple(filas, apoyo::estilos_xml({}, {0, 14}), textos), "clientes.xlsx");
    const Json vista = pedir(m.puerto, "importar/vista_previa", {{"ruta", ruta}});
    EXPECT_EQ(vista["hojas"], Json{"Hoja1"});
    EXPECT_EQ(vista["mapeo"], (Json{"nombre", "movil", "fecha_nacimiento", "etiquetas", "consentimiento"}));
    EXPECT_EQ(pedir(m.puerto, "importar/analizar", {{"ruta", ruta}, {"mapeo", vista["mapeo"]}})["nuevos"], 2);
    const Json r = pedir(m.puerto, "importar/aplicar", {{"ruta", ruta}, {"hoja", "Hoja1"}, {"mapeo", vista["mapeo"]}});
    EXPECT_EQ(r["creadas"], 2);
    const Json l = pedir(m.puerto, "clientes/listar", Json::object());
    ASSERT_EQ(l["total"], 2);
    const Json& lucia = l["filas"][0];  // names sort without regard to ASCII case, bytes beyond it as they are
    const Json& inigo = l["filas"][1];
    EXPECT_EQ(inigo["nombre"], "Íñigo");
    EXPECT_EQ(inigo["movil"], "34612345679");
    EXPECT_EQ(lucia["movil"], "34612345678");
    EXPECT_EQ(lucia["consentimiento"], "si");
    EXPECT_EQ(lucia["etiquetas"], (Json{"tienda", "vip"}));
    Cliente c(m.puerto);
    c.enviar(peticion("GET", "/api/clientes/" + std::to_string(lucia["id"].get<std::int64_t>())));
    const Json ficha = valores::leer(c.leer().cuerpo);
    EXPECT_EQ(ficha["fecha_nacimiento"], "1990-01-01");
    EXPECT_EQ(ficha["consentimiento_origen"], "importacion:clientes.xlsx");
}

// The engine is killed while it imports, at several points: while it reads
// the file, after a quarter, a half and three quarters of what a whole
// import writes to the journal, and once it has answered. After a restart the database is sound and
// holds the whole import or nothing of it.
TEST(Importacion, MatarElMotorAMitadNoDejaMedias) {
    const std::string ruta = fichero_grande();
    const Json cuerpo = {{"ruta", ruta}, {"mapeo", MAPEO}};

    // A whole import first, to learn how much it writes to the journal.
    std::uintmax_t diario = 0;
    {
        Motor m;
        ASSERT_TRUE(m.arrancado()) << m.salida();
        // A whole import of the big file; slow in the sanitizer builds.
        const Json r = pedir(m.puerto, "importar/aplicar", cuerpo, 180000);
        ASSERT_EQ(r["creadas"], FILAS) << r.dump();
        diario = tamano(m.datos + apoyo::SEP + "orvela.db-wal");
    }
    ASSERT_GT(diario, 0u);

    // The fifth point comes after the reply: then all of it must be there.
    for (const int cuarto : {0, 1, 2, 3, 4}) {
        const std::string datos = apoyo::nueva_carpeta("matar");
        {
            Motor m({}, Salida::Tuberia, datos);
            ASSERT_TRUE(m.arrancado()) << m.salida();
            // The schema is in place before the import begins.
            pedir(m.puerto, "filtros/contar", Json::object());
            const std::uintmax_t base = tamano(datos + apoyo::SEP + "orvela.db-wal");
            Cliente c(m.puerto);
            c.enviar(peticion("POST", "/api/importar/aplicar", valores::escribir(cuerpo)));
            if (cuarto == 4) {
                EXPECT_TRUE(c.leer(180000).completa);
            } else {
                const std::uintmax_t meta = base + diario * static_cast<std::uintmax_t>(cuarto) / 4;
                apoyo::esperar([&] { return cuarto == 0 || tamano(datos + apoyo::SEP + "orvela.db-wal") >= meta; }, 180000);
            }
            EXPECT_EQ(m.matar(), Motor::MATADO);
        }
        Motor otra({}, Salida::Tuberia, datos);
        ASSERT_TRUE(otra.arrancado()) << otra.salida();
        pedir(otra.puerto, "filtros/contar", Json::object());  // the restarted engine has opened the database

        const std::string bd = datos + apoyo::SEP + "orvela.db";
        EXPECT_EQ(consulta(bd, "PRAGMA integrity_check"), "ok") << cuarto;
        const std::string clientes = consulta(bd, "SELECT count(*) FROM clientes");
        const bool todo = clientes == std::to_string(FILAS);
        EXPECT_TRUE(todo || clientes == "0") << cuarto << ": " << clientes;
        if (cuarto == 4) {
            EXPECT_TRUE(todo);
        }
        EXPECT_EQ(consulta(bd, "SELECT count(*) FROM importaciones"), todo ? "1" : "0") << cuarto;
        EXPECT_EQ(consulta(bd, "SELECT count(*) FROM cliente_etiquetas"), todo ? std::to_string(2 * FILAS) : "0")
            << cuarto;
        EXPECT_EQ(consulta(bd, "SELECT count(*) FROM etiquetas"), todo ? "3" : "0") << cuarto;
    }
}
