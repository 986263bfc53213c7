// Two pieces of work measured side by side in one benchmark: the engine's
// and its floor (the same work done in the plainest way), run in turns in
// every iteration, the order swapped from one iteration to the next, so that
// what the shared machine does meanwhile falls on both alike. Each turn is
// timed by the thread's CPU clock and by the wall clock; the counters are
// the medians of the turns and the ratio of the medians.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

// This thread's CPU time (user and system), in microseconds.
inline double cpu_us() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

inline double mediana(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The times of one side's turns.
struct Turnos {
    std::vector<double> cpu;
    std::vector<double> reloj;

    template <class F>
    void medir(F&& f) {
        const auto r0 = std::chrono::steady_clock::now();
        const double c0 = cpu_us();
        f();
        const double c1 = cpu_us();
        cpu.push_back(c1 - c0);
        reloj.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - r0).count());
    }
};

// Runs `motor` and `suelo` once each per iteration; `preparar_motor` and
// `preparar_suelo` run before each turn, outside the timing. The counters,
// in `unidad` ("us" or "ms"): motor_cpu, suelo_cpu, razon_cpu (their ratio),
// and the same on the wall clock.
template <class PM, class M, class PS, class S>
void lado_a_lado(benchmark::State& estado, PM&& preparar_motor, M&& motor, PS&& preparar_suelo, S&& suelo,
                 const std::string& unidad = "us") {
    Turnos de_motor, de_suelo;
    bool motor_primero = true;
    for (auto _ : estado) {
        estado.PauseTiming();
        for (int vez = 0; vez < 2; ++vez) {
            if ((vez == 0) == motor_primero) {
                preparar_motor();
                de_motor.medir(motor);
            } else {
                preparar_suelo();
                de_suelo.medir(suelo);
            }
        }
        motor_primero = !motor_primero;
        estado.ResumeTiming();
    }
    const double escala = unidad == "ms" ? 1e-3 : 1.0;
    const double mc = mediana(de_motor.cpu), sc = mediana(de_suelo.cpu);
    const double mr = mediana(de_motor.reloj), sr = mediana(de_suelo.reloj);
    estado.counters["motor_cpu_" + unidad] = mc * escala;
    estado.counters["suelo_cpu_" + unidad] = sc * escala;
    estado.counters["razon_cpu"] = sc > 0 ? mc / sc : 0;
    estado.counters["motor_reloj_" + unidad] = mr * escala;
    estado.counters["suelo_reloj_" + unidad] = sr * escala;
    estado.counters["razon_reloj"] = sr > 0 ? mr / sr : 0;
}

inline void nada() {}

}  // namespace bench
