// The engine as a program beside other programs: another process that opens
// its database, and a data folder whose database is not a file.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/motor.hpp"
#include "common/valores.hpp"
#include "storage/db.hpp"

namespace fs = std::filesystem;
using apoyo::Cliente;
using apoyo::Motor;
using apoyo::post;

namespace {

#ifndef _WIN32
// Another program on the database file `bd`, in a process of its own: it
// opens it, reads and closes, then opens it again, writes and closes.
// True when it did all of it.
bool otro_programa(const std::string& bd) {
    // POSIX record locks belong to a process, so only a child process can stand in for another
    // program.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int r = 1;
        try {
            {
                db::Conexion c(bd, db::Apertura::Escritura);
                c.fila("SELECT count(*) FROM clientes");
                c.cerrar();
            }
            {
                db::Conexion c(bd, db::Apertura::Escritura);
                // The upsert lets the second run meet the ajeno row left by the first one and
                // still succeed.
                c.ejecutar("INSERT INTO ajustes(clave, valor) VALUES('ajeno', '1') "
                           "ON CONFLICT(clave) DO UPDATE SET valor=excluded.valor");
                c.cerrar();
            }
            // Reached only after both openings have closed; an exception leaves r at 1. The child
            // ends with _exit, which skips the exit handlers and keeps it from running the rest of
            // the tests.
            r = 0;
        } catch (...) {
        }
        ::_exit(r);
    }
    int estado = 0;
    ::waitpid(pid, &estado, 0);
    // A child ended by a signal has not exited, so WIFEXITED makes that count as a failure too.
    return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}
#endif

}  // namespace

// Customers are saved before, between and after two visits of the other program. The engine is
// then stopped, and a second one on the same folder must list exactly the confirmed customers.
TEST(Ajeno, OtroProgramaQueAbreLaBaseNoSeLlevaLoGuardado) {
#ifdef _WIN32
    GTEST_SKIP() << "los bloqueos que suelta el cierre de otro descriptor son de POSIX, y el otro programa es un fork";
#else
    ASSERT_FALSE(apoyo::binario().empty());
    const std::string datos = apoyo::nueva_carpeta("ajeno");
    const std::string bd = datos + apoyo::SEP + "orvela.db";
    std::set<std::string> guardados;
    {
        Motor m({}, apoyo::Salida::Tuberia, datos);
        ASSERT_TRUE(m.arrancado()) << m.salida();
        Cliente persistente(m.puerto);
        int n = 0;
        // Saves on the keep-alive connection and on a new connection each time.
        const auto guardar = [&](Cliente& c) {
            const std::string nombre = "Cliente " + std::to_string(++n);
            const auto [codigo, cuerpo] = post(c, "clientes/guardar", Json{{"nombre", nombre}});
            EXPECT_EQ(codigo, 200) << nombre << ": " << valores::escribir(cuerpo);
            // Only names whose save was answered with 200 are expected later.
            if (codigo == 200) guardados.insert(nombre);
        };
        // Each batch saves six customers, three on each kind of connection, so three batches give
        // the 18 expected below.
        const auto tanda = [&] {
            for (int i = 0; i < 3; ++i) {
                guardar(persistente);
                Cliente nueva(m.puerto);
                guardar(nueva);
            }
        };
        tanda();
        EXPECT_TRUE(otro_programa(bd));
        tanda();
        EXPECT_TRUE(otro_programa(bd));
        tanda();
        m.matar();
    }
    Motor m({}, apoyo::Salida::Tuberia, datos);
    ASSERT_TRUE(m.arrancado()) << m.salida();
    Cliente c(m.puerto);
    // 1000 is well above 18, so one page holds the whole list.
    const auto [codigo, lista] = post(c, "clientes/listar", Json{{"cuantos", 1000}});
    ASSERT_EQ(codigo, 200) << valores::escribir(lista);
    std::set<std::string> hay;
    for (const auto& f : lista["filas"]) hay.insert(f["nombre"].get<std::string>());
    // The sets are compared whole, so a lost customer and an unexpected one both fail. The count
    // of 18 below also catches a name stored twice, which a set would hide.
    EXPECT_EQ(hay, guardados);
    EXPECT_EQ(guardados.size(), 18u);
    EXPECT_EQ(post(c, "clientes/contar_seleccion", Json{{"todos", true}}).second, Json({{"n", 18}}));
    m.matar();
    db::Conexion comprobar(bd, db::Apertura::Lectura);
    EXPECT_EQ(comprobar.fila("PRAGMA integrity_check"), Json({{"integrity_check", "ok"}}));
    EXPECT_EQ(comprobar.fila("SELECT valor FROM ajustes WHERE clave='ajeno'"), Json({{"valor", "1"}}));
#endif
}

// Whatever stands at orvela.db is made before the engine starts. The engine must then end with
// status 1, name the path in its output and not print that it is listening.
TEST(Ajeno, BaseQueNoEsUnFicheroDetieneElArranque) {
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> casos = {
#ifndef _WIN32
        {"tubería con nombre", [](const std::string& r) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }},
#endif
        {"carpeta", [](const std::string& r) { fs::create_directory(r); }},
    };
    for (const auto& [caso, crear] : casos) {
        const std::string datos = apoyo::nueva_carpeta("no-fichero");
        const std::string bd = apoyo::unir(datos, "orvela.db");
        crear(bd);
        Motor m({}, apoyo::Salida::Tuberia, datos);
        EXPECT_EQ(m.estado_final(), 1) << caso;
        EXPECT_NE(m.salida().find("La base de datos " + bd + " no es un fichero."), std::string::npos)
            << caso << ": " << m.salida();
        EXPECT_EQ(m.salida().find("escuchando"), std::string::npos) << caso;
    }
}
