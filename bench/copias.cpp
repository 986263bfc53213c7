// A backup of a database of one million customers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "temporal.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int CLIENTES = 1000000;

// Set by main() before the benchmarks run, since a benchmark function receives only its state.
std::string g_carpeta;

// One million customers with the fields a real import fills, in one transaction.
void llenar() {
    // Both tables are read with the same index, i % 8, so they must keep the same length and
    // order.
    const char* poblaciones[] = {"Madrid", "Barcelona", "Valencia", "Sevilla", "Zaragoza", "Málaga", "Murcia", "Bilbao"};
    const char* provincias[] = {"Madrid", "Barcelona", "Valencia", "Sevilla", "Zaragoza", "Málaga", "Murcia", "Bizkaia"};
    const std::string ahora = db::ahora();
    db::transaccion([&](db::Conexion& c) {
        for (int i = 0; i < CLIENTES; ++i) {
            // The first row gives 34600000000 and the last 34600999999, so no two customers share
            // a mobile.
            const std::string movil = "34" + std::to_string(600000000 + i);
            c.ejecutar(
                "INSERT INTO clientes(nombre, apellidos, movil, movil_original, movil_valido, poblacion, provincia, "
                "cp, notas, extra, consentimiento, consentimiento_fecha, consentimiento_origen, alta, modificado) "
                "VALUES(?, ?, ?, ?, 1, ?, ?, ?, '', '{}', 'si', ?, 'manual', ?, ?)",
                {Json("Cliente " + std::to_string(i)), Json("Apellido" + std::to_string(i % 5000) + " García"),
                 Json(movil), Json(movil.substr(2)), Json(poblaciones[i % 8]), Json(provincias[i % 8]),
                 Json(std::to_string(10000 + i % 40000)), Json(ahora), Json(ahora), Json(ahora)});
        }
    });
}

void BM_CopiaDeUnMillonDeClientes(benchmark::State& state) {
    const std::string destino = g_carpeta + "/copia.db";
    std::uintmax_t tamano = 0;
    for (auto _ : state) {
        copias::crear(Json(destino));
        // With the clock stopped, the size is read before the copy is deleted. Deleting it lets
        // the next iteration start again with no file at destino.
        state.PauseTiming();
        tamano = fs::file_size(destino);
        fs::remove(destino);
        state.ResumeTiming();
    }
    state.counters["MB_copia"] = static_cast<double>(tamano) / (1024.0 * 1024.0);
    state.counters["clientes"] = CLIENTES;
}
// Wall time also counts the waits for the disk, which CPU time leaves out.
BENCHMARK(BM_CopiaDeUnMillonDeClientes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const CarpetaTemporal carpeta;
    g_carpeta = carpeta.ruta();
    llenar();
    // Pages times page size gives the size of the database: 50,000 pages of 4,096 bytes would
    // print as 195.3 MB. Both are read as double to suit the division and the %.1f below.
    const auto paginas = (*db::fila("PRAGMA page_count"))["page_count"].get<double>();
    const auto pagina = (*db::fila("PRAGMA page_size"))["page_size"].get<double>();
    std::printf("Base de datos: %d clientes, %.1f MB\n", CLIENTES, paginas * pagina / (1024.0 * 1024.0));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
