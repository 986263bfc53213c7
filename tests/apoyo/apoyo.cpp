/*
 * Gives each test program its private world: main creates a temporary root folder, points the
 * environment into it, runs the tests and removes it at the end. The path and file helpers work
 * under that root, which has to be set before the first folder is asked for. The BaseLimpia
 * fixture moves the live database to a new folder for each test, and the customer helpers then
 * write and query that database through db::. With ORVELA_VIGILAR_HILOS, wrappers around thread
 * and program creation set flags that main checks after the run.
 */
#include "apoyo/apoyo.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef ORVELA_VIGILAR_HILOS
#include <dlfcn.h>
#include <pthread.h>
#include <spawn.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "apoyo/dialogo.hpp"
#include "common/entorno.hpp"
#include "common/ficheros.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace apoyo {

namespace {
std::string g_raiz;  // set once by main
std::atomic<int> g_contador{0};
}  // namespace

const std::string& raiz() { return g_raiz; }

std::string unir(const std::string& a, const std::string& b) { return a + rutas::SEPARADOR + b; }

std::string nueva_carpeta(const std::string& nombre) {
    // One counter serves every prefix, so asking for "datos" and then "libro" gives datos-1 and
    // libro-2. Being atomic, it never gives two threads the same number.
    const std::string ruta = unir(g_raiz, nombre + "-" + std::to_string(++g_contador));
    fs::create_directories(ficheros::camino(ruta));
    return ruta;
}

void escribir(const std::string& ruta, const std::string& contenido) {
    // Binary mode keeps a "\n" in the content as one byte on Windows too. The folder has to exist
    // already, since opening a stream does not create it.
    std::ofstream f(ficheros::camino(ruta), std::ios::binary | std::ios::trunc);
    f << contenido;
}

std::string leer(const std::string& ruta) {
#ifdef _WIN32
    // Shared for deleting as well: a read by a test never keeps the engine
    // from moving or removing the file meanwhile, as a handle without that
    // sharing would on Windows.
    const HANDLE h = ::CreateFileW(ficheros::camino(ruta).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    std::string contenido;
    char trozo[65536];
    // ReadFile reports the end of the file as a success with zero bytes, so the loop tests both
    // results. A file of 100000 bytes comes as 65536, then 34464, then 0.
    DWORD leidos = 0;
    while (::ReadFile(h, trozo, sizeof trozo, &leidos, nullptr) && leidos > 0) contenido.append(trozo, leidos);
    ::CloseHandle(h);
    return contenido;
#else
    // Only filesystem errors become the empty text; any other exception reaches the test.
    try {
        return rutas::leer_fichero(ruta);
    } catch (const fs::filesystem_error&) {
        return std::string();
    }
#endif
}

#ifdef _WIN32
namespace {
DWORD modo_de(Retenido::Comparte c) {
    switch (c) {
        case Retenido::Comparte::lectura:
            return FILE_SHARE_READ;
        case Retenido::Comparte::lectura_y_escritura:
            return FILE_SHARE_READ | FILE_SHARE_WRITE;
        case Retenido::Comparte::nada:
            break;
    }
    // Zero is the share mode of CreateFileW that lets nobody else open the file.
    return 0;
}
}  // namespace

Retenido::Retenido(const std::string& ruta, Comparte comparte)
    : h_(::CreateFileW(ficheros::camino(ruta).c_str(), GENERIC_READ | GENERIC_WRITE, modo_de(comparte), nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    // Throwing from the constructor means the destructor does not run, so CloseHandle never
    // receives the invalid handle.
    if (h_ == INVALID_HANDLE_VALUE) throw std::runtime_error("no se puede retener " + ruta);
}

Retenido::~Retenido() { ::CloseHandle(h_); }

std::string otra_forma(const std::string& ruta) {
    std::string r = ficheros::texto_camino(ficheros::camino(ruta));
    // Only ASCII letters change. The bytes of a UTF-8 letter such as "ñ" fall outside a-z and stay
    // as they are, so "C:\datos\ñu" becomes "C:/DATOS/ñU".
    for (char& c : r) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c == '\\') c = '/';
    }
    return r;
}
#endif

void poner_entorno(const char* nombre, const char* valor) {
#ifdef _WIN32
    // The wide environment, which the engine reads; an empty value removes
    // the variable, and the process's own environment follows.
    const std::wstring n = ficheros::camino(nombre).wstring();
    const std::wstring v = valor == nullptr ? std::wstring() : ficheros::camino(valor).wstring();
    ::_wputenv_s(n.c_str(), v.c_str());
#else
    // Here an empty value leaves the variable set and empty, and only nullptr removes it; on
    // Windows both remove it.
    if (valor == nullptr) ::unsetenv(nombre);
    else ::setenv(nombre, valor, 1);
#endif
}

#ifndef _WIN32
int permisos(const std::string& ruta) {
    struct stat st {};
    ::stat(ruta.c_str(), &st);
    // The mask drops the file type: a regular file with mode 0100644 gives 0644.
    return static_cast<int>(st.st_mode & 0777);
}
#endif

// Shares its name with the namespace ficheros. A name before :: is looked up only among namespaces
// and types, so ficheros::camino still reaches the namespace from inside apoyo.
std::set<std::string> ficheros(const std::string& carpeta) {
    std::set<std::string> r;
    std::error_code ec;
    // With `ec`, a folder that cannot be opened gives the end iterator instead of an exception,
    // and the set stays empty. Subfolders are listed by name but not entered.
    for (const auto& e : fs::directory_iterator(ficheros::camino(carpeta), ec)) {
        const std::u8string n = e.path().filename().u8string();
        r.insert(std::string(n.begin(), n.end()));
    }
    return r;
}

std::int64_t cliente(Json columnas) {
    // The names come from the table itself, never from the caller.
    static const std::set<std::string> todas = [] {
        // Filled at the first call and kept for the whole process, so a column added to the table
        // later would be refused.
        std::set<std::string> r;
        for (const auto& f : db::filas("SELECT name FROM pragma_table_info('clientes')")) {
            r.insert(f["name"].get<std::string>());
        }
        return r;
    }();
    // A key given with a null value counts as present and is not replaced by the default.
    if (!columnas.contains("alta")) columnas["alta"] = ANTES;
    if (!columnas.contains("modificado")) columnas["modificado"] = ANTES;
    std::string nombres;
    std::string marcas;
    db::Args args;
    for (const auto& [k, v] : columnas.items()) {
        // A column name cannot be bound as a parameter and goes into the SQL text, so it is
        // checked first. Names, marks and arguments grow together: {"nombre": "Ana"} ends with
        // three of each, counting the two dates.
        if (!todas.count(k)) throw std::invalid_argument("clientes no tiene la columna " + k);
        nombres += (nombres.empty() ? "" : ",") + k;
        marcas += marcas.empty() ? "?" : ",?";
        args.push_back(v);
    }
    return db::ejecutar("INSERT INTO clientes(" + nombres + ") VALUES(" + marcas + ")", args);
}

void insertar(const std::string& nombre) {
    // The clock is read once so that both dates are equal.
    const std::string t = db::ahora();
    cliente({{"nombre", nombre}, {"alta", t}, {"modificado", t}});
}

std::int64_t contar(const std::string& tabla) {
    // COUNT(*) gives one row even for an empty table, so there is a row to dereference. `tabla` is
    // pasted into the SQL as it comes.
    return (*db::fila("SELECT COUNT(*) n FROM " + tabla))["n"].get<std::int64_t>();
}

std::int64_t cuenta(const std::string& sql, const db::Args& args) {
    // The query runs as a subquery, so it must not end in a semicolon, and its LIMIT counts: LIMIT
    // 5 over 8 rows gives 5.
    return (*db::fila("SELECT COUNT(*) n FROM (" + sql + ")", args))["n"].get<std::int64_t>();
}

// The id has to exist, because the result is dereferenced directly.
Json fila_de(std::int64_t id) { return *db::fila("SELECT * FROM clientes WHERE id=?", {Json(id)}); }

std::vector<std::string> etiquetas_de(std::int64_t id) {
    // COLLATE BINARY sets the order whatever the column declares: "Zeta" comes before "ana". A
    // customer without tags gives an empty list.
    std::vector<std::string> r;
    for (const auto& f : db::filas("SELECT e.nombre FROM cliente_etiquetas ce JOIN etiquetas e ON e.id=ce.etiqueta_id "
                                   "WHERE ce.cliente_id=? ORDER BY e.nombre COLLATE BINARY",
                                   {Json(id)})) {
        r.push_back(f["nombre"].get<std::string>());
    }
    return r;
}

std::set<std::string> nombres() {
    // Customers with the same name merge into one entry; contar() gives the number of rows.
    std::set<std::string> r;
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
    // Closed before the data folder changes, so that no connection to the previous folder's
    // database is carried into the test.
    db::cerrar();
    carpeta_ = apoyo::nueva_carpeta("datos");
    rutas::usar_datos(carpeta_);
}

// The folder itself stays until main removes the whole root.
void BaseLimpia::TearDown() { db::cerrar(); }

namespace {

// A new private folder for this process's files, as UTF-8.
std::string carpeta_temporal() {
#ifdef _WIN32
    wchar_t temporal[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temporal);
    // When the buffer is too small, GetTempPathW returns the size it needs, hence the upper limit.
    if (n == 0 || n > MAX_PATH) return std::string();
    for (int intento = 0; intento < 100; ++intento) {
        const fs::path p = fs::path(temporal) / (L"orvela-prueba-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                                 std::to_wstring(intento));
        std::error_code ec;
        // Returns false for a folder that already exists, such as one left by an earlier process
        // with the same id, and the next number is tried.
        if (fs::create_directory(p, ec)) {
            return ficheros::texto_camino(fs::canonical(p));
        }
    }
    return std::string();
#else
    // mkdtemp writes the final name over the X's, so the text has to be modifiable.
    std::string plantilla = entorno::variable("TMPDIR").value_or("/tmp") + "/orvela-prueba-XXXXXX";
    if (::mkdtemp(plantilla.data()) == nullptr) return std::string();
    return fs::canonical(plantilla).string();
#endif
}

#ifdef ORVELA_VIGILAR_HILOS
// What the process started besides its own thread: every thread (the test's,
// the reader's, the engine's code run in the process) goes through
// pthread_create, every program (the engine) through posix_spawn. These
// definitions come before the C library's, which they call.
std::atomic<bool> g_hilo{false};
std::atomic<bool> g_programa{false};

template <typename F>
F original(const char* nombre) {
    // RTLD_NEXT skips the definition in this program; calling the function by its plain name would
    // enter the wrapper again without end.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, nombre));
}
#endif

}  // namespace

#ifdef ORVELA_VIGILAR_HILOS
extern "C" int pthread_create(pthread_t* hilo, const pthread_attr_t* atributos, void* (*rutina)(void*),
                              void* argumento) noexcept {
    using F = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const F f = original<F>("pthread_create");
    g_hilo = true;
    return f(hilo, atributos, rutina, argumento);
}

extern "C" int posix_spawn(pid_t* pid, const char* ruta, const posix_spawn_file_actions_t* acciones,
                           const posix_spawnattr_t* atributos, char* const argv[], char* const envp[]) {
    using F = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                      char* const[], char* const[]);
    static const F f = original<F>("posix_spawn");
    g_programa = true;
    return f(pid, ruta, acciones, atributos, argv, envp);
}
#endif

int main(int argc, char** argv) {
    apoyo::g_raiz = carpeta_temporal();
    // Status 2 tells a missing folder apart from failed tests, which give 1.
    if (apoyo::g_raiz.empty()) return 2;
    // The data folder and the per-user base folder of this process.
    apoyo::poner_entorno("ORVELA_DATOS", apoyo::unir(apoyo::g_raiz, "inicio").c_str());
    apoyo::poner_entorno("LOCALAPPDATA", apoyo::unir(apoyo::g_raiz, "base").c_str());
    // No test opens a window of the desktop.
    sistema::_sustituir_shell(apoyo::shell_de_prueba);
    ::testing::InitGoogleTest(&argc, argv);
    // Kept rather than returned at once: the check below can still turn a pass into a failure, and
    // the cleanup has to run.
    int r = RUN_ALL_TESTS();
#ifdef ORVELA_VIGILAR_HILOS
    // A program of the group un_hilo (tests/CMakeLists.txt) is left out of the
    // ThreadSanitizer pass: one that starts a thread or a program belongs in
    // the group hilos.
    if (entorno::variable("ORVELA_UN_HILO") == "1" && (g_hilo || g_programa)) {
        std::fprintf(stderr, "%s: esta prueba arranca %s, y el programa está en el grupo un_hilo: póngase en el grupo "
                     "hilos de tests/CMakeLists.txt.\n", argv[0], g_hilo ? "un hilo" : "otro programa");
        r = 1;
    }
#endif
    // Closed before the removal, since Windows does not normally delete a file that is open. An
    // error in the removal stays in `ec` and does not change the result.
    db::cerrar();
    std::error_code ec;
    fs::remove_all(ficheros::camino(apoyo::g_raiz), ec);
    return r;
}
