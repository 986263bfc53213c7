// Counting the customers of a filter (a town, a tag and an age range) over
// one million customers, beside the same query without the folding of plano()
// and the bare scans, to see where the time goes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "customers/filtros.hpp"
#include "storage/db.hpp"
#include "temporal.hpp"

namespace {

constexpr int CLIENTES = 1'000'000;

// Madrid appears in two spellings but Mérida in only one, so a search for the stored text Mérida
// misses no other spelling of that town.
const char* const POBLACIONES[] = {
    "Mérida",   "Cáceres",   "Badajoz",  "Plasencia", "Almendralejo", "Don Benito", "Villanueva de la Serena",
    "Navalmoral de la Mata", "Zafra", "Coria",  "Trujillo", "Montijo", "Madrid", "MADRID", "Toledo", "Ávila",
    "Salamanca", "Cádiz", "Málaga", "Córdoba", "León", "Logroño", "A Coruña", "Castellón de la Plana",
};
const char* const ETIQUETAS[] = {"VIP", "Socio", "Newsletter", "Tienda", "Web", "Mayorista", "Moroso", "Nuevo"};

const Json& filtro() {
    // The town is given without its accent, so this condition counts on the stored Mérida being
    // folded to merida before the comparison.
    static const Json f = Json{
        {"y", Json::array({
                  Json{{"campo", "poblacion"}, {"op", "es"}, {"valor", "merida"}},
                  Json{{"campo", "etiqueta"}, {"op", "tiene"}, {"valor", "vip"}},
                  Json{{"campo", "edad"}, {"op", "entre"}, {"valor", Json::array({30, 50})}},
              })}};
    return f;
}

void crear_datos() {
    // The fixed seed gives the same sequence of numbers on each run. Adding or removing a draw
    // shifts the values of all later customers.
    std::mt19937 azar(12345);
    db::transaccion([&](db::Conexion& c) {
        for (const char* e : ETIQUETAS) c.ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(e)});
        const std::string alta = db::ahora();
        const auto n_poblaciones = static_cast<int>(std::size(POBLACIONES));
        for (int i = 1; i <= CLIENTES; ++i) {
            // Stays null for about one customer in ten, those whose draw is a multiple of 10, so
            // the age condition also meets rows without a birth date.
            Json nacimiento;
            if (azar() % 10 != 0) {
                char buf[16];
                // Years go from 1940 to 2009, and days stop at 28 so that the date exists in every
                // month.
                std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", 1940 + static_cast<int>(azar() % 70),
                              1 + static_cast<int>(azar() % 12), 1 + static_cast<int>(azar() % 28));
                nacimiento = buf;
            }
            c.ejecutar(
                "INSERT INTO clientes(id, nombre, poblacion, fecha_nacimiento, alta, modificado) "
                "VALUES(?, ?, ?, ?, ?, ?)",
                {Json(i), Json("Cliente " + std::to_string(i)), Json(POBLACIONES[azar() % n_poblaciones]),
                 nacimiento, Json(alta), Json(alta)});
            // Each customer draws 0, 1 or 2 tags. Two draws may give the same tag, and OR IGNORE
            // then drops the repeated link instead of failing the transaction.
            const int etiquetas = static_cast<int>(azar() % 3);
            for (int k = 0; k < etiquetas; ++k) {
                c.ejecutar("INSERT OR IGNORE INTO cliente_etiquetas(cliente_id, etiqueta_id) VALUES(?, ?)",
                           {Json(i), Json(1 + static_cast<int>(azar() % std::size(ETIQUETAS)))});
            }
        }
    });
    // Run once the rows are committed, so that SQLite's planner has statistics of the full tables
    // when it plans the counts.
    db::ejecutar("ANALYZE");
}

std::int64_t contar_sql(const std::string& where, const db::Args& args) {
    // The fragments name their columns through the alias c, so it must stay. COUNT(*) gives one
    // row even when nothing matches, so there is always a row to read.
    return (*db::fila("SELECT COUNT(*) n FROM clientes c WHERE " + where, args))["n"].get<std::int64_t>();
}

// Times the count `contar` and reports the number it gives.
template <class F>
void medir(benchmark::State& estado, F contar) {
    std::int64_t n = 0;
    for (auto _ : estado) {
        n = contar();
        benchmark::DoNotOptimize(n);
    }
    estado.counters["clientes"] = static_cast<double>(n);
}

void BM_ContarFiltro(benchmark::State& estado) {
    medir(estado, [&] { return filtros::contar(filtro()); });
}

// The same fragment with the town compared as stored, without plano().
void BM_ContarFiltroSinPlano(benchmark::State& estado) {
    auto [sql, args] = filtros::a_sql(filtro());
    // This must match the text that a_sql() writes, character for character: if it is not found,
    // replace() throws std::out_of_range.
    const std::string con = "plano(COALESCE(c.poblacion, ''))";
    sql.replace(sql.find(con), con.size(), "COALESCE(c.poblacion, '')");
    // The town is the first condition of filtro(), so its value is the first argument. Without
    // folding it has to be spelled as stored.
    args[0] = "Mérida";
    medir(estado, [&] { return contar_sql(sql, args); });
}

// The town condition alone, with and without plano(), over every customer.
void BM_SoloPoblacion(benchmark::State& estado) {
    // Argument 1 runs the folded form and 0 the plain one; the difference between their times is
    // the cost of plano() over the table.
    const bool con_plano = estado.range(0) != 0;
    const std::string sql = con_plano ? "plano(COALESCE(c.poblacion, '')) IN (?)" : "COALESCE(c.poblacion, '') IN (?)";
    const db::Args args = {Json(con_plano ? "merida" : "Mérida")};
    medir(estado, [&] { return contar_sql(sql, args); });
}

// A bare scan of the table, the floor of every count without an index.
void BM_RecorridoVacio(benchmark::State& estado) {
    // Each town has at least one character, so the condition holds for the whole table and the
    // counter should read 1,000,000.
    medir(estado, [&] { return contar_sql("length(c.poblacion) > 0", {}); });
}

BENCHMARK(BM_ContarFiltro)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContarFiltroSinPlano)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoloPoblacion)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecorridoVacio)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const CarpetaTemporal carpeta;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Done after the options are checked, so a mistyped one exits without building the base, and
    // before the run, so it is not timed.
    crear_datos();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
