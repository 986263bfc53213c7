// The customer list and the bulk actions over a base of one million
// customers; the listing route beside the same statements run through
// SQLite's C API, over 10,000 and over a million customers.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/lado_a_lado.hpp"
#include "customers/clientes.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"
#include "temporal.hpp"
#include "web/peticiones.hpp"

namespace {

// The size is also the key of the shared base: benchmarks that ask for this count get the same
// database, so what one of them changes is seen by those that run after it.
constexpr int CLIENTES = 1000000;
// Five iterations of this size reach customer 500,000, half of the large base.
constexpr int LOTE_BAJA = 100000;

const char* const NOMBRES[] = {"María", "José", "Lucía", "Ángel", "Íñigo", "Begoña", "Raúl", "Sofía", "Martín", "Nerea",
                               "Óscar"};
const char* const APELLIDOS[] = {"García", "Martínez", "López", "Sánchez", "Pérez", "Gómez", "Fernández",
                                 "Muñoz", "Álvarez", "Jiménez", "Núñez", "Rodríguez", "Díaz"};
// Paired by index with PROVINCIAS: both have twelve entries and llenar picks from both with h /
// 37, so Mérida goes with Badajoz and Logroño with La Rioja. An entry added to only one of them
// breaks the pairing.
const char* const POBLACIONES[] = {"Mérida", "Cádiz", "León", "Málaga", "Córdoba", "Ávila", "Logroño",
                                   "A Coruña", "Almería", "Jaén", "Cáceres", "Alcalá de Henares"};
const char* const PROVINCIAS[] = {"Badajoz", "Cádiz", "León", "Málaga", "Córdoba", "Ávila", "La Rioja",
                                  "A Coruña", "Almería", "Jaén", "Cáceres", "Madrid"};
const char* const ETIQUETAS[] = {"VIP", "Nuevo", "Tienda", "Web", "Feria de otoño", "Mayorista", "Revisar"};

// N is deduced from the array, so the index stays in range for a table of any length.
template <std::size_t N>
const char* elegir(const char* const (&tabla)[N], std::uint64_t i) {
    return tabla[i % N];
}

// Points to a local of main, which sets it before the benchmarks run and outlives them; usar_base
// dereferences it without a check.
const CarpetaTemporal* g_carpeta = nullptr;

// A base of `n` customers, built in one transaction.
void llenar(int n) {
    // Ids in the order of ETIQUETAS, so an index into that table also finds the tag's id.
    std::vector<std::int64_t> etiquetas;
    db::transaccion([&](db::Conexion& c) {
        for (const char* e : ETIQUETAS) {
            etiquetas.push_back(c.ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(e)}).id);
        }
        char alta[32];
        char nacimiento[16];
        for (int i = 1; i <= n; ++i) {
            // Spreads the values while giving the same rows on every run. The cast to 64 bits
            // comes before the product, which reaches about 2.65e15 at a million. Dividing by a
            // different number for each field keeps the fields from moving in step. For i = 1, h
            // is 2654435761 and `alta` becomes "2016-09-26 22:00:25".
            const auto h = static_cast<std::uint64_t>(i) * 2654435761u;
            std::snprintf(alta, sizeof alta, "20%02d-%02d-%02d %02d:%02d:%02d", 15 + static_cast<int>(h % 10),
                          1 + static_cast<int>(h / 7 % 12), 1 + static_cast<int>(h / 11 % 28),
                          static_cast<int>(h / 13 % 24), static_cast<int>(h / 17 % 60), static_cast<int>(h / 19 % 60));
            // Birth years run from 1940 to 1999; days stop at 28, so the date exists in every
            // month.
            std::snprintf(nacimiento, sizeof nacimiento, "19%02d-%02d-%02d", 40 + static_cast<int>(h / 23 % 60),
                          1 + static_cast<int>(h / 29 % 12), 1 + static_cast<int>(h / 31 % 28));
            // A different mobile for each customer, always eleven digits: i = 1 gives 34600000001,
            // and substr(2) below stores 600000001 as the original. Customers 123,000 to 123,999
            // get originals that begin with 600123, the digits of the telephone search.
            const std::string movil = std::to_string(34600000000LL + i);
            const std::string extra = "{\"color\": \"" + std::string(i % 3 == 0 ? "rojo" : "azul") + "\"}";
            const auto id = c.ejecutar(
                                 "INSERT INTO clientes(nombre, apellidos, movil, movil_original, movil_valido, poblacion, "
                                 "provincia, cp, fecha_nacimiento, notas, extra, consentimiento, alta, modificado) "
                                 "VALUES(?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 {Json(elegir(NOMBRES, h)), Json(std::string(elegir(APELLIDOS, h / 3)) + " " +
                                                                 elegir(APELLIDOS, h / 5)),
                                  Json(movil), Json(movil.substr(2)), Json(elegir(POBLACIONES, h / 37)),
                                  Json(elegir(PROVINCIAS, h / 37)), Json(std::to_string(10000 + h % 42000)),
                                  Json(nacimiento), Json(i % 10 == 0 ? "Llamar por la tarde, prefiere WhatsApp" : ""),
                                  Json(extra), Json(i % 2 == 0 ? "si" : "no"), Json(alta), Json(alta)})
                                 .id;
            // Each customer gets exactly one tag. The statement names no columns, so it depends on
            // the table's order: customer first, then tag.
            c.ejecutar("INSERT INTO cliente_etiquetas VALUES(?, ?)",
                       {Json(id), Json(etiquetas[static_cast<std::size_t>(h / 41 % std::size(ETIQUETAS))])});
        }
    });
}

// Makes the base of `n` customers the data folder's database, built on first use.
void usar_base(int n) {
    // The size in use now; 0 means none yet, so `n` must not be 0.
    static int actual = 0;
    // Sizes already filled in this process: going back to one reopens its folder without inserting
    // its rows again.
    static std::map<int, bool> hechas;
    if (actual == n) return;
    // The connection to the previous base is closed before the data folder changes, and the next
    // call to db::conexion works on the new one.
    db::cerrar();
    rutas::usar_datos(g_carpeta->ruta() + "/clientes-" + std::to_string(n));
    db::conexion();
    actual = n;
    if (!hechas[n]) {
        llenar(n);
        // Gathers the statistics SQLite's planner uses to choose indexes, so it has to follow the
        // inserts.
        db::ejecutar("ANALYZE");
        hechas[n] = true;
    }
}

void preparar() { usar_base(CLIENTES); }

const Json& filtro_poblacion_y_etiqueta() {
    // Static, so the filter is built once and not on every timed call. llenar stores the tag as
    // "VIP", so this condition finds it only if the comparison ignores case.
    static const Json f = {{"y", Json::array({{{"campo", "poblacion"}, {"op", "es"}, {"valor", "Mérida"}},
                                              {{"campo", "etiqueta"}, {"op", "tiene"}, {"valor", "vip"}}})}};
    return f;
}

const Json& filtro_mitad() {
    // llenar gives "si" to the even customers, which is 500,000 of the million.
    static const Json f = {{"y", Json::array({{{"campo", "consentimiento"}, {"op", "es"}, {"valor", "si"}}})}};
    return f;
}

// Times the listing `listar` and reports the total it gives.
template <class F>
void medir_listado(benchmark::State& estado, F listar) {
    // Runs before the loop, where timing starts, so building the base is not measured.
    preparar();
    std::int64_t total = 0;
    for (auto _ : estado) {
        const Json r = listar();
        total = r["total"].get<std::int64_t>();
        benchmark::DoNotOptimize(r);
    }
    // The total of the last iteration, shown so that a search that finds nothing is not taken for
    // a fast one.
    estado.counters["total"] = static_cast<double>(total);
}

void BM_listar_con_busqueda(benchmark::State& estado) {
    medir_listado(estado, [] { return clientes::listar(nullptr, "garcía", "nombre", false, 0, 100); });
}

void BM_listar_con_busqueda_de_telefono(benchmark::State& estado) {
    medir_listado(estado, [] { return clientes::listar(nullptr, "600 123", "alta", true, 0, 100); });
}

void BM_listar_con_filtro(benchmark::State& estado) {
    medir_listado(estado, [] { return clientes::listar(filtro_poblacion_y_etiqueta(), "", "poblacion", false, 0, 100); });
}

void BM_ids_de_la_mitad(benchmark::State& estado) {
    preparar();
    std::size_t n = 0;
    for (auto _ : estado) {
        const Json r = clientes::ids(filtro_mitad());
        n = r.size();
        benchmark::DoNotOptimize(r);
    }
    estado.counters["ids"] = static_cast<double>(n);
}

// Every iteration unsubscribes another 100,000 active customers.
void BM_dar_baja_de_100000(benchmark::State& estado) {
    preparar();
    // Runs on across iterations: the first takes ids 1 to 100,000, the second 100,001 to 200,000.
    // Repeating ids would measure customers already unsubscribed.
    std::int64_t siguiente = 1;
    std::int64_t n = 0;
    for (auto _ : estado) {
        // Making the list of ids is left out of the time.
        estado.PauseTiming();
        Json ids = Json::array();
        for (int i = 0; i < LOTE_BAJA; ++i) ids.push_back(siguiente++);
        estado.ResumeTiming();
        n = clientes::dar_baja(ids, "Baja masiva");
    }
    estado.counters["bajas"] = static_cast<double>(n);
}

// ---- The listing route beside its statements ----

// The body that the interface sends for the first page of the list.
const std::string CUERPO_LISTADO = R"({"busqueda": "", "orden": "nombre", "desde": 0, "cuantos": 50})";

// The statements of that listing, as the engine runs them.
const std::string SQL_CUENTA = "SELECT COUNT(*) n FROM clientes c";
// Built when called, so it does not depend on ETIQUETAS_SQL being initialised before this file's
// globals. The final c.id settles ties between equal names, which keeps the page's order fixed.
std::string sql_pagina() {
    return "SELECT c.id, c.nombre, c.apellidos, c.movil, c.movil_original, c.movil_valido, c.poblacion, c.provincia, c.cp, "
    "c.consentimiento, c.baja_fecha, c.alta, " + clientes::ETIQUETAS_SQL +
    " FROM clientes c ORDER BY c.nombre COLLATE NOCASE ASC, c.apellidos COLLATE NOCASE ASC, c.id LIMIT ? OFFSET ?";
}

// The same two statements on a connection of their own, prepared once; every
// run binds the page bounds and reads every column of every row.
class Suelo {
public:
    Suelo() {
        // Opens whatever database rutas::BD() names at this moment, so usar_base must come first.
        // Without the create flag, a missing file is an error and not a new empty database.
        sqlite3_open_v2(rutas::BD().c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_prepare_v2(h_, SQL_CUENTA.c_str(), -1, &cuenta_, nullptr);
        sqlite3_prepare_v2(h_, sql_pagina().c_str(), -1, &pagina_, nullptr);
        if (cuenta_ == nullptr || pagina_ == nullptr) std::fprintf(stderr, "%s\n", sqlite3_errmsg(h_));
    }
    ~Suelo() {
        // Statements go before the connection: sqlite3_close refuses to close while any is left.
        // Finalizing a null one does nothing.
        sqlite3_finalize(cuenta_);
        sqlite3_finalize(pagina_);
        sqlite3_close(h_);
    }
    // A copy would finalize the same statements and close the same handle twice.
    Suelo(const Suelo&) = delete;
    Suelo& operator=(const Suelo&) = delete;

    // The count, and the bytes of the page's values.
    std::int64_t correr() {
        // A running sum that makes use of every value read; only the count enters it whole.
        std::int64_t leido = 0;
        if (sqlite3_step(cuenta_) == SQLITE_ROW) leido += sqlite3_column_int64(cuenta_, 0);
        // Lets the statement run again next time and ends its read of the database.
        sqlite3_reset(cuenta_);
        // The same page as `cuantos` and `desde` in CUERPO_LISTADO; change them together or the
        // two sides do different work.
        sqlite3_bind_int64(pagina_, 1, 50);
        sqlite3_bind_int64(pagina_, 2, 0);
        while (sqlite3_step(pagina_) == SQLITE_ROW) {
            const int n = sqlite3_column_count(pagina_);
            for (int i = 0; i < n; ++i) {
                // The type belongs to the value, not the column, so it is asked for in each row; a
                // NULL adds nothing.
                switch (sqlite3_column_type(pagina_, i)) {
                    case SQLITE_INTEGER:
                        leido += sqlite3_column_int64(pagina_, i) & 1;
                        break;
                    case SQLITE_TEXT:
                        // First byte plus length: "Ana" adds 65 + 3. An empty text still has its
                        // terminator, so index 0 can be read. The text is fetched before its
                        // length, so the length is that of the UTF-8 form.
                        leido += sqlite3_column_text(pagina_, i)[0];
                        leido += sqlite3_column_bytes(pagina_, i);
                        break;
                    default:
                        break;
                }
            }
        }
        sqlite3_reset(pagina_);
        return leido;
    }

private:
    sqlite3* h_ = nullptr;
    sqlite3_stmt* cuenta_ = nullptr;
    sqlite3_stmt* pagina_ = nullptr;
};

// One request of the route as the service handles it: dispatch, the
// route's work and the reply's bytes, without the socket.
std::size_t pedir_listado() {
    const server::Peticion p{"/api/clientes/listar", std::string("127.0.0.1"), std::string("1")};
    const server::Respuesta r = server::do_POST(p, [] { return CUERPO_LISTADO; });
    // A failed request is only printed and the run continues, so its times must then be discarded.
    if (r.codigo != 200) std::fprintf(stderr, "%s\n", r.cuerpo.c_str());
    return server::_bytes(r, "Thu, 01 Jan 2026 00:00:00 GMT").size();
}

void listado_junto_al_suelo(benchmark::State& estado, int n) {
    // Must precede Suelo, whose constructor opens the current base; both sides then read the same
    // file through separate connections.
    usar_base(n);
    Suelo suelo;
    std::size_t bytes = 0;
    std::int64_t leido = 0;
    // Takes a preparation and a measured step for each side; neither side needs preparing here.
    bench::lado_a_lado(
        estado, bench::nada, [&] { bytes = pedir_listado(); }, bench::nada, [&] { leido = suelo.correr(); });
    benchmark::DoNotOptimize(leido);
    estado.counters["bytes"] = static_cast<double>(bytes);
}

void BM_listado_de_10000_junto_al_suelo(benchmark::State& estado) { listado_junto_al_suelo(estado, 10000); }

void BM_listado_de_1000000_junto_al_suelo(benchmark::State& estado) { listado_junto_al_suelo(estado, CLIENTES); }

}  // namespace

BENCHMARK(BM_listado_de_10000_junto_al_suelo)->Iterations(4000);
BENCHMARK(BM_listado_de_1000000_junto_al_suelo)->Iterations(400);
BENCHMARK(BM_listar_con_busqueda)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_listar_con_busqueda_de_telefono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_listar_con_filtro)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ids_de_la_mitad)->Unit(benchmark::kMillisecond);
// Registered last because it changes the base the listings read. The fixed count also bounds the
// ids: more than ten iterations would run past the million customers.
BENCHMARK(BM_dar_baja_de_100000)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    // Declared before anything that uses the folder, so it is destroyed after the benchmarks have
    // finished.
    const CarpetaTemporal carpeta;
    g_carpeta = &carpeta;
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program here, before any base is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
