// The customer list and the bulk actions over a base of one million customers.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "customers/clientes.hpp"
#include "storage/db.hpp"
#include "temporal.hpp"

namespace {

constexpr int CLIENTES = 1000000;
constexpr int LOTE_BAJA = 100000;

const char* const NOMBRES[] = {"María", "José", "Lucía", "Ángel", "Íñigo", "Begoña", "Raúl", "Sofía", "Martín", "Nerea",
                               "Óscar"};
const char* const APELLIDOS[] = {"García", "Martínez", "López", "Sánchez", "Pérez", "Gómez", "Fernández",
                                 "Muñoz", "Álvarez", "Jiménez", "Núñez", "Rodríguez", "Díaz"};
// Both tables are read with the same index, h / 37, so entry k of PROVINCIAS is the province of
// entry k of POBLACIONES. Lengthening only one of them would pair towns with the wrong provinces.
const char* const POBLACIONES[] = {"Mérida", "Cádiz", "León", "Málaga", "Córdoba", "Ávila", "Logroño",
                                   "A Coruña", "Almería", "Jaén", "Cáceres", "Alcalá de Henares"};
const char* const PROVINCIAS[] = {"Badajoz", "Cádiz", "León", "Málaga", "Córdoba", "Ávila", "La Rioja",
                                  "A Coruña", "Almería", "Jaén", "Cáceres", "Madrid"};
const char* const ETIQUETAS[] = {"VIP", "Nuevo", "Tienda", "Web", "Feria de otoño", "Mayorista", "Revisar"};

// N is deduced from the table passed, so the remainder stays inside it and a table that grows
// needs no change here.
template <std::size_t N>
const char* elegir(const char* const (&tabla)[N], std::uint64_t i) {
    return tabla[i % N];
}

// The base is built once per process, in one transaction.
void preparar() {
    // The library may call a benchmark function several times while it looks for an iteration
    // count, and the benchmarks share this base, so later calls return at once.
    static bool hecho = false;
    if (hecho) return;
    hecho = true;

    std::vector<std::int64_t> etiquetas;
    db::transaccion([&](db::Conexion& c) {
        // The ids are kept in the order of ETIQUETAS, so a position in that table also finds the
        // tag id when the links are written below.
        for (const char* e : ETIQUETAS) {
            etiquetas.push_back(c.ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(e)}).id);
        }
        char alta[32];
        char nacimiento[16];
        for (int i = 1; i <= CLIENTES; ++i) {
            // The varied fields derive from i alone, so each run builds the same values. The
            // largest product, about 2.65e15, fits in 64 bits. For i = 1, h is 2654435761 and alta
            // comes out as 2016-09-26 22:00:25. Days stop at 28 so that the date exists in every
            // month.
            const auto h = static_cast<std::uint64_t>(i) * 2654435761u;
            std::snprintf(alta, sizeof alta, "20%02d-%02d-%02d %02d:%02d:%02d", 15 + static_cast<int>(h % 10),
                          1 + static_cast<int>(h / 7 % 12), 1 + static_cast<int>(h / 11 % 28),
                          static_cast<int>(h / 13 % 24), static_cast<int>(h / 17 % 60), static_cast<int>(h / 19 % 60));
            std::snprintf(nacimiento, sizeof nacimiento, "19%02d-%02d-%02d", 40 + static_cast<int>(h / 23 % 60),
                          1 + static_cast<int>(h / 29 % 12), 1 + static_cast<int>(h / 31 % 28));
            // For i = 1 this is 34600000001, and the nine digits after the prefix, 600000001, go
            // to movil_original.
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
            c.ejecutar("INSERT INTO cliente_etiquetas VALUES(?, ?)",
                       {Json(id), Json(etiquetas[static_cast<std::size_t>(h / 41 % std::size(ETIQUETAS))])});
        }
    });
}

const Json& filtro_poblacion_y_etiqueta() {
    // Built on the first call and then shared, so later iterations do not pay for it. The tag is
    // stored as VIP and asked for as vip, so customers are found only if tags are compared without
    // regard to case.
    static const Json f = {{"y", Json::array({{{"campo", "poblacion"}, {"op", "es"}, {"valor", "Mérida"}},
                                              {{"campo", "etiqueta"}, {"op", "tiene"}, {"valor", "vip"}}})}};
    return f;
}

const Json& filtro_mitad() {
    // preparar() writes si for even i, which is 500,000 of the million customers.
    static const Json f = {{"y", Json::array({{{"campo", "consentimiento"}, {"op", "es"}, {"valor", "si"}}})}};
    return f;
}

// Times the listing `listar` and reports the total it gives.
template <class F>
void medir_listado(benchmark::State& estado, F listar) {
    preparar();
    std::int64_t total = 0;
    for (auto _ : estado) {
        const Json r = listar();
        total = r["total"].get<std::int64_t>();
        benchmark::DoNotOptimize(r);
    }
    estado.counters["total"] = static_cast<double>(total);
}

void BM_listar_con_busqueda(benchmark::State& estado) {
    medir_listado(estado, [] { return clientes::listar(nullptr, "garcía", "nombre", false, 0, 100); });
}

void BM_listar_con_busqueda_de_telefono(benchmark::State& estado) {
    // The digits 600123 begin the nine-digit mobiles 600123000 to 600123999, those of i from
    // 123000 to 123999.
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
    // Ids run on across iterations: the first batch is 1 to 100,000 and the fifth ends at 500,000.
    // This counts on the empty table having numbered its rows from 1 in insertion order.
    std::int64_t siguiente = 1;
    std::int64_t n = 0;
    for (auto _ : estado) {
        estado.PauseTiming();
        Json ids = Json::array();
        for (int i = 0; i < LOTE_BAJA; ++i) ids.push_back(siguiente++);
        estado.ResumeTiming();
        n = clientes::dar_baja(ids, "Baja masiva");
    }
    // n holds the count of the last batch, not the sum over the iterations.
    estado.counters["bajas"] = static_cast<double>(n);
}

}  // namespace

BENCHMARK(BM_listar_con_busqueda)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_listar_con_busqueda_de_telefono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_listar_con_filtro)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ids_de_la_mitad)->Unit(benchmark::kMillisecond);
// The iteration count is fixed because each one uses up customers: more than 10 batches would run
// past the last id. Registered last, it changes the shared base after the others have read it.
BENCHMARK(BM_dar_baja_de_100000)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    const CarpetaTemporal carpeta;
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program here, before the million inserts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
