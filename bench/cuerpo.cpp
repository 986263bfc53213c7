// The largest bodies the engine takes, through the request layer: the peak
// memory of bodies up to the body bound of every shape that costs most, each
// sent to a route in a child process of its own, so that its peak resident
// size is its own: one-digit ids to the bulk routes and to a group, lists of
// empty texts and records, a filter of empty conditions, a customer with as
// many free fields or tags as fit. Beside them, the time to read a body of as
// many distinct member names as fit, and to save and read back a customer
// with many free fields.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "storage/db.hpp"
#include "bench/memoria.hpp"
#include "temporal.hpp"
#include "web/peticiones.hpp"

namespace {

// `cabeza`, then `elemento(i)` for i = 0, 1, ... joined by commas while the
// whole, with `cola`, fits in `bytes`, then `cola`.
std::string lista(const std::string& cabeza, const std::function<std::string(std::size_t)>& elemento,
                  const std::string& cola, std::size_t bytes = server::LIMITE_CUERPO) {
    std::string c = cabeza;
    c.reserve(bytes);
    for (std::size_t i = 0;; ++i) {
        std::string e = i > 0 ? "," : "";
        e += elemento(i);
        if (c.size() + e.size() + cola.size() > bytes) break;
        c += e;
    }
    return c + cola;
}

std::string uno(std::size_t) { return "1"; }

// {"ids": [1,1,...,1]} of exactly `bytes` bytes, grown as a read body grows.
std::string cuerpo_de_ids(std::size_t bytes) {
    std::string c = lista("{\"ids\": [", uno, "]}", bytes);
    c.insert(c.size() - 2, bytes - c.size(), ' ');
    return c;
}

// A short name for each i: base 62, so that 1.6 million fit in four letters.
std::string nombre_corto(std::size_t i) {
    static const char* const LETRAS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s;
    do {
        s.insert(s.begin(), LETRAS[i % 62]);
        i /= 62;
    } while (i > 0);
    return s;
}


// Sends the body that `hacer` makes to POST /api/`ruta` in a child process;
// the counters: its peak resident size, its size before, the reply's status
// and the milliseconds of the request.
void medir(benchmark::State& state, const char* ruta, const std::function<std::string()>& hacer) {
    double medidas[4] = {0, 0, 0, 0};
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
            double m[4] = {pico_proceso_mb(), 0, 0, 0};
            std::string cuerpo = hacer();
            const auto t0 = std::chrono::steady_clock::now();
            const server::Respuesta r =
                server::do_POST({std::string("/api/") + ruta, "127.0.0.1", "1"}, [&] { return std::move(cuerpo); });
            m[3] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            m[1] = pico_proceso_mb();
            m[2] = r.codigo;
            if (r.codigo != 200) std::fprintf(stderr, "%s: %s\n", ruta, r.cuerpo.substr(0, 200).c_str());
            const ssize_t escritos = ::write(tubo[1], m, sizeof m);
            std::_Exit(escritos == static_cast<ssize_t>(sizeof m) ? 0 : 1);
        }
        ::close(tubo[1]);
        const ssize_t leidos = ::read(tubo[0], medidas, sizeof medidas);
        ::close(tubo[0]);
        int estado = 0;
        ::waitpid(hijo, &estado, 0);
        if (leidos != static_cast<ssize_t>(sizeof medidas)) {
            state.SkipWithError("el proceso de medida no terminó");
            return;
        }
    }
    state.counters["MB_al_empezar"] = medidas[0];
    state.counters["MB_pico"] = medidas[1];
    state.counters["estado_http"] = medidas[2];
    state.counters["ms_peticion"] = medidas[3];
}

void BM_CuerpoMaximoDeIds(benchmark::State& state, const char* ruta, const char* resto) {
    medir(state, ruta, [resto] {
        std::string cuerpo = cuerpo_de_ids(server::LIMITE_CUERPO - std::strlen(resto));
        if (*resto != '\0') cuerpo.insert(cuerpo.size() - 1, resto);
        return cuerpo;
    });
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
BENCHMARK_CAPTURE(BM_CuerpoMaximoDeIds, grupos_anadir, "grupos/anadir", ",\"id\":1")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Bodies of the other shapes that cost most memory for their bytes.
void BM_CuerpoDeForma(benchmark::State& state, const char* ruta, const char* cabeza, const char* elemento,
                      const char* cola) {
    medir(state, ruta, [=] { return lista(cabeza, [elemento](std::size_t) { return std::string(elemento); }, cola); });
}

BENCHMARK_CAPTURE(BM_CuerpoDeForma, filtro_de_condiciones_vacias, "filtros/contar", "{\"filtro\":{\"y\":[", "{}", "]}}")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoDeForma, listar_con_condiciones_vacias, "clientes/listar", "{\"filtro\":{\"y\":[", "{}",
                  "]}}")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoDeForma, grupo_con_condiciones_vacias, "grupos/guardar",
                  "{\"nombre\":\"g\",\"tipo\":\"dinamico\",\"filtro\":{\"y\":[", "{}", "]}}")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoDeForma, ids_de_textos_vacios, "clientes/contar_seleccion", "{\"ids\":[", "\"\"", "]}")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoDeForma, ids_de_registros_vacios, "clientes/contar_seleccion", "{\"ids\":[", "{}", "]}")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoDeForma, etiquetas_vacias, "clientes/guardar", "{\"nombre\":\"A\",\"etiquetas\":[", "\"\"",
                  "]}")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A customer with as many distinct free fields, or tags, as fit.
void BM_CuerpoDeNombres(benchmark::State& state, const char* ruta, const char* cabeza, const char* forma,
                        const char* cola) {
    medir(state, ruta, [=] {
        return lista(cabeza, [forma](std::size_t i) {
            char e[64];
            std::snprintf(e, sizeof e, forma, nombre_corto(i).c_str());
            return std::string(e);
        }, cola);
    });
}

BENCHMARK_CAPTURE(BM_CuerpoDeNombres, campos_libres, "clientes/guardar", "{\"nombre\":\"A\",\"extra\":{", "\"%s\":0",
                  "}}")
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CuerpoDeNombres, etiquetas_distintas, "clientes/guardar", "{\"nombre\":\"A\",\"etiquetas\":[",
                  "\"%s\"", "]}")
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

// A customer saved with `n` free fields, then read back, and saved again (an
// update reads the stored customer first): the milliseconds of each.
void BM_ClienteConCamposLibres(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string cuerpo = "{\"nombre\":\"A\",\"extra\":{";
    for (std::size_t i = 0; i < n; ++i) cuerpo += (i > 0 ? ",\"" : "\"") + nombre_corto(i) + "\":0";
    cuerpo += "}}";
    const server::Peticion guardar{"/api/clientes/guardar", "127.0.0.1", "1"};
    double ms[3] = {0, 0, 0};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const server::Respuesta r = server::do_POST(guardar, [&] { return cuerpo; });
        const auto t1 = std::chrono::steady_clock::now();
        const std::string id = std::to_string(valores::leer(r.cuerpo)["id"].get<std::int64_t>());
        const server::Respuesta leido = server::do_GET({"/api/clientes/" + id, "127.0.0.1", std::nullopt});
        const auto t2 = std::chrono::steady_clock::now();
        const server::Respuesta otra = server::do_POST(guardar, [&] {
            return "{\"id\":" + id + ",\"nombre\":\"B\"}";
        });
        const auto t3 = std::chrono::steady_clock::now();
        if (r.codigo != 200 || leido.codigo != 200 || otra.codigo != 200) {
            const std::string error = r.cuerpo.substr(0, 200);
            state.SkipWithError(error.c_str());
        }
        ms[0] = std::chrono::duration<double, std::milli>(t1 - t0).count();
        ms[1] = std::chrono::duration<double, std::milli>(t2 - t1).count();
        ms[2] = std::chrono::duration<double, std::milli>(t3 - t2).count();
    }
    state.counters["ms_guardar"] = ms[0];
    state.counters["ms_leer"] = ms[1];
    state.counters["ms_guardar_otra_vez"] = ms[2];
    state.counters["MB_cuerpo"] = static_cast<double>(cuerpo.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ClienteConCamposLibres)
    ->Arg(80'000)->Arg(160'000)->Arg(1'600'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const CarpetaTemporal carpeta;
    // One customer and one fixed group, created before the children start,
    // with the id they name.
    db::ejecutar("INSERT INTO clientes(id, nombre, alta, modificado) VALUES(1, 'Ana', ?, ?)", {db::ahora(), db::ahora()});
    db::ejecutar("INSERT INTO grupos(id, nombre, tipo, filtro, creado, modificado) VALUES(1, 'Fijo', 'fijo', '{}', ?, ?)",
                 {db::ahora(), db::ahora()});
    db::cerrar();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
