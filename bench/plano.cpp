// Folding a million Spanish names through the SQL function plano().
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "temporal.hpp"

namespace {

// Times three SQL scans of the same table that differ only in the function applied to each name,
// so subtracting one from another shows what plano() or lower() costs, and one direct call of
// db::plano without SQL. medir has preparar fill the table before its timed loop. main creates
// CarpetaTemporal first, because the data folder must point to the temporary place before preparar
// opens the connection.
constexpr int FILAS = 1'000'000;

const std::vector<std::string> NOMBRES = {"María José", "JUAN", "Íñigo",  "Pedro",   "Ángela",  "Lucía",
                                          "José Luis",  "ÓSCAR", "Nuria", "Begoña",  "Raúl",    "Carmen"};
const std::vector<std::string> APELLIDOS = {"Núñez García", "LÓPEZ", "Pérez Muñoz", "Sánchez",  "Martín",
                                            "GÓMEZ DÍAZ",   "Ruiz",  "Fernández",   "Álvarez", "Iglesias"};

void preparar() {
    // Google Benchmark can call a function several times while it settles the iteration count, and
    // each query has its own benchmark. Without this flag every call would insert another million
    // names.
    static bool hecho = false;
    if (hecho) return;
    hecho = true;
    db::conexion();
    db::ejecutar("CREATE TABLE IF NOT EXISTS nombres(nombre TEXT)");
    std::mt19937 azar(42);
    db::transaccion([&](db::Conexion& c) {
        for (int i = 0; i < FILAS; ++i) {
            c.ejecutar("INSERT INTO nombres VALUES(?)",
                       {Json(NOMBRES[azar() % NOMBRES.size()] + " " + APELLIDOS[azar() % APELLIDOS.size()])});
        }
    });
}

// Times the query `sql` over every name.
void medir(benchmark::State& estado, const char* sql) {
    preparar();
    for (auto _ : estado) {
        // The SUM reduces the answer to one row, so handling results hardly weighs on the scan.
        auto f = db::fila(sql);
        benchmark::DoNotOptimize(f);
    }
    estado.SetItemsProcessed(estado.iterations() * FILAS);
}

void BM_PlanoSql(benchmark::State& estado) {
    medir(estado, "SELECT SUM(length(plano(nombre))) n FROM nombres");
}

// The same scan without the folding, to see what plano() itself costs.
void BM_SinPlano(benchmark::State& estado) {
    medir(estado, "SELECT SUM(length(lower(nombre))) n FROM nombres");
}

// The bare scan, for reference.
void BM_SoloLectura(benchmark::State& estado) {
    medir(estado, "SELECT SUM(length(nombre)) n FROM nombres");
}

void BM_PlanoTexto(benchmark::State& estado) {
    std::string s = "María José Núñez García";
    for (auto _ : estado) benchmark::DoNotOptimize(db::plano(std::string_view(s)));
}

// A name with three-byte letters (Vietnamese), which leaves the fast path:
// every character goes through the decomposition and case tables.
void BM_PlanoTextoGeneral(benchmark::State& estado) {
    std::string s = "Nguyễn Thị Hương Trần";
    for (auto _ : estado) benchmark::DoNotOptimize(db::plano(std::string_view(s)));
}

}  // namespace

BENCHMARK(BM_PlanoSql)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinPlano)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoloLectura)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanoTexto);
BENCHMARK(BM_PlanoTextoGeneral);

int main(int argc, char** argv) {
    const CarpetaTemporal carpeta;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
