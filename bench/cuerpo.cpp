// The largest body the engine accepts, through the request layer: the peak
// memory of a body of one-digit ids up to the body bound, sent to the bulk
// routes and to the selection count (each route in a child process of its
// own, so that its peak resident size is its own), and the time to read a
// body of as many distinct member names as fit.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "storage/db.hpp"
#include "temporal.hpp"
#include "web/peticiones.hpp"

namespace {

// {"ids": [1,1,...,1]} of exactly `bytes` bytes, grown as a read body grows.
std::string cuerpo_de_ids(std::size_t bytes) {
    const std::string cabeza = "{\"ids\": [1";
    const std::string cola = "]}";
    std::string c = cabeza;
    while (c.size() + 2 + cola.size() <= bytes) c += ",1";
    while (c.size() + cola.size() < bytes) c += ' ';
    c += cola;
    return c;
}

// Peak resident size of this process, in MB.
double pico_mb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_CuerpoMaximoDeIds(benchmark::State& state, const char* ruta, const char* resto) {
    double pico = 0;
    double antes = 0;
    int codigo = 0;
    for (auto _ : state) {
        int tubo[2];
        if (::pipe(tubo) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t hijo = ::fork();
        if (hijo == 0) {
            ::close(tubo[0]);
            db::conexion();
            double medidas[3] = {pico_mb(), 0, 0};
            std::string cuerpo = cuerpo_de_ids(server::LIMITE_CUERPO - std::strlen(resto));
            if (*resto != '\0') cuerpo.insert(cuerpo.size() - 1, resto);
            const server::Respuesta r =
                server::do_POST({std::string("/api/") + ruta, "127.0.0.1", "1"}, [&] { return std::move(cuerpo); });
            medidas[1] = pico_mb();
            medidas[2] = r.codigo;
            if (r.codigo != 200) std::fprintf(stderr, "%s: %s\n", ruta, r.cuerpo.substr(0, 200).c_str());
            const ssize_t escritos = ::write(tubo[1], medidas, sizeof medidas);
            std::_Exit(escritos == static_cast<ssize_t>(sizeof medidas) ? 0 : 1);
        }
        ::close(tubo[1]);
        double medidas[3] = {0, 0, 0};
        const ssize_t leidos = ::read(tubo[0], medidas, sizeof medidas);
        ::close(tubo[0]);
        int estado = 0;
        ::waitpid(hijo, &estado, 0);
        if (leidos != static_cast<ssize_t>(sizeof medidas)) {
            state.SkipWithError("el proceso de medida no terminó");
            return;
        }
        antes = medidas[0];
        pico = medidas[1];
        codigo = static_cast<int>(medidas[2]);
    }
    state.counters["MB_pico"] = pico;
    state.counters["MB_al_empezar"] = antes;
    state.counters["estado_http"] = codigo;
}

BENCHMARK_CAPTURE(BM_CuerpoMaximoDeIds, contar_seleccion, "clientes/contar_seleccion", "")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoMaximoDeIds, baja, "clientes/baja", "")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoMaximoDeIds, borrar, "clientes/borrar", "")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoMaximoDeIds, consentimiento, "clientes/consentimiento", ",\"valor\":\"si\"")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoMaximoDeIds, etiquetar, "clientes/etiquetar", ",\"nombre\":\"vip\"")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A body of the largest size made of distinct member names,
// {"k0": 0, "k1": 0, ...}: the body record is built in time that grows with
// the number of names, not with its square.
void BM_CuerpoMaximoDeNombres(benchmark::State& state) {
    std::string cuerpo = "{";
    for (std::size_t i = 0;; ++i) {
        const std::string miembro = (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        if (cuerpo.size() + miembro.size() + 1 > server::LIMITE_CUERPO) break;
        cuerpo += miembro;
    }
    cuerpo += "}";
    std::size_t nombres = 0;
    for (auto _ : state) {
        const Json r = server::_json(cuerpo);
        nombres = r.size();
    }
    state.counters["nombres"] = static_cast<double>(nombres);
    state.counters["MB_cuerpo"] = static_cast<double>(cuerpo.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CuerpoMaximoDeNombres)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const CarpetaTemporal carpeta;
    // One customer, created before the children start, with the id they name.
    db::ejecutar("INSERT INTO clientes(id, nombre, alta, modificado) VALUES(1, 'Ana', ?, ?)", {db::ahora(), db::ahora()});
    db::cerrar();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
