/*
 * Starts the test program and gives its tests a private folder tree plus short helpers for files,
 * the environment and the customer tables. main creates the root folder and sets the environment
 * before the tests run; nueva_carpeta needs that root. BaseLimpia takes a new folder for each test
 * and makes it the data folder, so the row helpers work on that test's database. main removes the
 * whole tree at the end.
 */
#include "apoyo/apoyo.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/entorno.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace apoyo {

namespace {
std::string g_raiz;  // set once by main
std::atomic<int> g_contador{0};
}  // namespace

const std::string& raiz() { return g_raiz; }

std::string nueva_carpeta(const std::string& nombre) {
    // One atomic counter serves all names: a first call with "datos" and a second with "c" give
    // datos-1 and c-2, even from different threads.
    const std::string ruta = g_raiz + "/" + nombre + "-" + std::to_string(++g_contador);
    fs::create_directories(ruta);
    return ruta;
}

void escribir(const std::string& ruta, const std::string& contenido) {
    std::ofstream f(ruta, std::ios::binary | std::ios::trunc);
    f << contenido;
}

std::string leer(const std::string& ruta) {
    try {
        return rutas::leer_fichero(ruta);
    } catch (const fs::filesystem_error&) {
        return std::string();
    }
}

void poner_entorno(const char* nombre, const char* valor) {
    if (valor == nullptr) ::unsetenv(nombre);
    else ::setenv(nombre, valor, 1);
}

int permisos(const std::string& ruta) {
    struct stat st {};
    ::stat(ruta.c_str(), &st);
    return static_cast<int>(st.st_mode & 0777);
}

std::set<std::string> ficheros(const std::string& carpeta) {
    std::set<std::string> r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(carpeta, ec)) r.insert(e.path().filename().string());
    return r;
}

std::int64_t cliente(Json columnas) {
    // The names come from the table itself, never from the caller.
    static const std::set<std::string> todas = [] {
        // Filled on the first call and kept for the process, so columns added later would be
        // refused.
        std::set<std::string> r;
        for (const auto& f : db::filas("SELECT name FROM pragma_table_info('clientes')")) {
            r.insert(f["name"].get<std::string>());
        }
        return r;
    }();
    if (!columnas.contains("alta")) columnas["alta"] = ANTES;
    if (!columnas.contains("modificado")) columnas["modificado"] = ANTES;
    std::string nombres;
    std::string marcas;
    db::Args args;
    for (const auto& [k, v] : columnas.items()) {
        // Column names cannot be bound as parameters, so this check must come before k is joined
        // into the SQL.
        if (!todas.count(k)) throw std::invalid_argument("clientes no tiene la columna " + k);
        // Names, marks and arguments grow in the same pass, which keeps them aligned: three
        // columns give "?,?,?" and three arguments.
        nombres += (nombres.empty() ? "" : ",") + k;
        marcas += marcas.empty() ? "?" : ",?";
        args.push_back(v);
    }
    return db::ejecutar("INSERT INTO clientes(" + nombres + ") VALUES(" + marcas + ")", args);
}

void insertar(const std::string& nombre) {
    const std::string t = db::ahora();
    cliente({{"nombre", nombre}, {"alta", t}, {"modificado", t}});
}

std::int64_t contar(const std::string& tabla) {
    return (*db::fila("SELECT COUNT(*) n FROM " + tabla))["n"].get<std::int64_t>();
}

std::int64_t cuenta(const std::string& sql, const db::Args& args) {
    // The query becomes a subquery, so its own placeholders still take args and it must not end in
    // a semicolon.
    return (*db::fila("SELECT COUNT(*) n FROM (" + sql + ")", args))["n"].get<std::int64_t>();
}

Json fila_de(std::int64_t id) { return *db::fila("SELECT * FROM clientes WHERE id=?", {Json(id)}); }

std::vector<std::string> etiquetas_de(std::int64_t id) {
    std::vector<std::string> r;
    for (const auto& f : db::filas("SELECT e.nombre FROM cliente_etiquetas ce JOIN etiquetas e ON e.id=ce.etiqueta_id "
                                   "WHERE ce.cliente_id=? ORDER BY e.nombre COLLATE BINARY",
                                   {Json(id)})) {
        r.push_back(f["nombre"].get<std::string>());
    }
    return r;
}

std::set<std::string> nombres() {
    std::set<std::string> r;
    // The set merges customers with equal names, so its size can be below contar("clientes").
    for (const auto& f : db::filas("SELECT nombre FROM clientes")) r.insert(f["nombre"].get<std::string>());
    return r;
}

std::set<std::string> nombres_en(const std::string& ruta) {
    db::Conexion c(ruta, db::Apertura::Lectura);
    std::set<std::string> r;
    for (const auto& f : c.filas("SELECT nombre FROM clientes")) r.insert(f["nombre"].get<std::string>());
    return r;
}

}  // namespace apoyo

void BaseLimpia::SetUp() {
    // Closed before the switch so that the database of the previous folder does not stay open.
    db::cerrar();
    carpeta_ = apoyo::nueva_carpeta("datos");
    rutas::usar_datos(carpeta_);
}

void BaseLimpia::TearDown() { db::cerrar(); }

int main(int argc, char** argv) {
    std::string plantilla = entorno::variable("TMPDIR").value_or("/tmp") + "/orvela-prueba-XXXXXX";
    if (::mkdtemp(plantilla.data()) == nullptr) return 2;
    apoyo::g_raiz = fs::canonical(plantilla).string();
    // The data folder and the per-user base folder of this process.
    ::setenv("ORVELA_DATOS", (apoyo::g_raiz + "/inicio").c_str(), 1);
    ::setenv("LOCALAPPDATA", (apoyo::g_raiz + "/base").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int r = RUN_ALL_TESTS();
    db::cerrar();
    std::error_code ec;
    // The database is closed by now, and the error code keeps a failed removal from changing the
    // test result.
    fs::remove_all(apoyo::g_raiz, ec);
    return r;
}
