// Test support: every test process works in a private temporary folder,
// with the per-user base folder and the data folder inside it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "apoyo/hilos.hpp"
#include "common/errores.hpp"
#include "common/valores.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

namespace apoyo {

// The process's private temporary folder.
const std::string& raiz();

// A new, empty folder inside it, with a name made unique from `nombre`.
std::string nueva_carpeta(const std::string& nombre = "c");

// Writes `contenido` to `ruta`, replacing the file.
void escribir(const std::string& ruta, const std::string& contenido);

// Reads the whole file `ruta`; the empty text when it cannot be read.
std::string leer(const std::string& ruta);

// Sets an environment variable for the test (nullptr unsets it).
void poner_entorno(const char* nombre, const char* valor);

#ifndef _WIN32
// The permission bits of a file or folder (POSIX only: Windows has none).
int permisos(const std::string& ruta);
#endif

#ifdef _WIN32
// A file held open for reading and writing, as another program may hold it.
// Without sharing (an editor, a synchronisation or antivirus program), while
// it lives nothing else can open, rename or remove the file; sharing reading
// and writing (a log viewer), others may read and write it but not rename or
// remove it; sharing reading only, others may only read it.
class Retenido {
public:
    enum class Comparte { nada, lectura, lectura_y_escritura };
    explicit Retenido(const std::string& ruta, Comparte comparte = Comparte::nada);
    ~Retenido();
    Retenido(const Retenido&) = delete;
    Retenido& operator=(const Retenido&) = delete;

private:
    void* h_;
};

// `ruta` with its letters in upper case and "/" as the separator: the same
// path for Windows.
std::string otra_forma(const std::string& ruta);
#endif

// The platform's separator, as text.
inline const std::string SEP(1, rutas::SEPARADOR);

// How the engine ends a line of text (its output, its log, the pointer
// file): text mode on Windows writes CR LF.
#ifdef _WIN32
inline const std::string FIN = "\r\n";
#else
inline const std::string FIN = "\n";
#endif

// `a` and `b` joined with the platform's separator.
std::string unir(const std::string& a, const std::string& b);

// The names of the entries of a folder (empty when it cannot be read).
std::set<std::string> ficheros(const std::string& carpeta);

// A time stamp well before any test runs.
inline constexpr const char* ANTES = "2000-01-01 00:00:00";

// Writes a customer directly with the given columns of `clientes` (an
// unknown column name fails the test); `alta` and `modificado` default to
// ANTES. Its id.
std::int64_t cliente(Json columnas = Json::object());

// A customer with only a name, written now.
void insertar(const std::string& nombre);

// The number of rows of `tabla` in the live database.
std::int64_t contar(const std::string& tabla);

// The number of rows that the query `sql` gives.
std::int64_t cuenta(const std::string& sql, const db::Args& args = {});

// The whole row of the customer `id` as stored.
Json fila_de(std::int64_t id);

// The names of the tags of the customer `id`, in byte order.
std::vector<std::string> etiquetas_de(std::int64_t id);

// The names of the customers of the live database, or of the database file `ruta`.
std::set<std::string> nombres();
std::set<std::string> nombres_en(const std::string& ruta);

// The message of the invalid-value error that `f` raises, or "(sin error)".
template <class F>
std::string mensaje_de(F&& f) {
    try {
        f();
    } catch (const ErrorValor& e) {
        return e.what();
    }
    return "(sin error)";
}

// Runs `cambios` in a write transaction on another thread and keeps it open
// while `operacion` starts on this thread; the transaction commits a moment
// later, so `operacion` reads the state from before the changes and then
// waits at its own BEGIN until they are committed.
template <class F>
void con_escritura_ajena(const std::function<void(db::Conexion&)>& cambios, F&& operacion) {
    std::promise<void> listo;
    Hilo otro([&] {
        db::transaccion([&](db::Conexion& c) {
            cambios(c);
            listo.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        });
        db::cerrar_hilo();
    });
    listo.get_future().wait();
    try {
        operacion();
    } catch (...) {
        otro.unir();
        throw;
    }
    otro.unir();
}

}  // namespace apoyo

// Checks the permission bits of `ruta` where files have them (POSIX; on
// Windows a file's access follows its folder's).
#ifdef _WIN32
#define EXPECT_PERMISOS(ruta, bits) static_cast<void>(0)
#else
#define EXPECT_PERMISOS(ruta, bits) EXPECT_EQ(apoyo::permisos(ruta), bits)
#endif

// A fixture with a fresh, empty database in a data folder of its own.
class BaseLimpia : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string carpeta_;
};
