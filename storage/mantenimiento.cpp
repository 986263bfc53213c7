#include "storage/mantenimiento.hpp"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace db {

namespace {

class Compuerta {
public:
    void entrar_compartida() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return !exclusiva_ && esperando_ == 0; });
        ++compartidas_;
        assert(compartidas_ > 0 && !exclusiva_);
    }
    void salir_compartida() {
        std::lock_guard<std::mutex> l(m_);
        assert(compartidas_ > 0 && !exclusiva_);
        if (--compartidas_ == 0) cv_.notify_all();
    }
    // Whether the gate came before `limite` (none: without a limit).
    bool entrar_exclusiva(std::optional<std::chrono::steady_clock::time_point> limite = std::nullopt) {
        std::unique_lock<std::mutex> l(m_);
        ++esperando_;
        const auto libre = [&] { return !exclusiva_ && compartidas_ == 0; };
        const bool llego = limite ? cv_.wait_until(l, *limite, libre) : (cv_.wait(l, libre), true);
        assert(esperando_ > 0);
        --esperando_;
        if (!llego) {
            // The shared holders that waited behind this one go on.
            cv_.notify_all();
            return false;
        }
        exclusiva_ = true;
        return true;
    }
    void salir_exclusiva() {
        std::lock_guard<std::mutex> l(m_);
        assert(exclusiva_ && compartidas_ == 0);
        exclusiva_ = false;
        cv_.notify_all();
    }

private:
    // Under `m_`: the threads holding the gate shared, the maintenances
    // waiting for it, and whether one holds it.
    std::mutex m_;
    std::condition_variable cv_;
    int compartidas_ = 0;
    int esperando_ = 0;
    bool exclusiva_ = false;
};

Compuerta& compuerta() {
    static Compuerta c;
    return c;
}

// This thread's shared holds (nested operations count each) and its exclusive one.
thread_local int t_compartida = 0;
thread_local bool t_exclusiva = false;

}  // namespace

namespace {

void fuera_de_la_compuerta() {
    if (t_compartida > 0 || t_exclusiva) {
        throw std::logic_error("El mantenimiento de la base de datos no puede empezar dentro de otra operación.");
    }
}

}  // namespace

Mantenimiento::Mantenimiento() {
    fuera_de_la_compuerta();
    compuerta().entrar_exclusiva();
    t_exclusiva = true;
}

Mantenimiento::Mantenimiento(std::chrono::milliseconds plazo) {
    fuera_de_la_compuerta();
    tomado_ = compuerta().entrar_exclusiva(std::chrono::steady_clock::now() + plazo);
    t_exclusiva = tomado_;
}

Mantenimiento::~Mantenimiento() {
    if (!tomado_) return;
    assert(t_exclusiva && t_compartida == 0);
    t_exclusiva = false;
    compuerta().salir_exclusiva();
}

Paso::Paso() : tomado_(false) {
    if (t_exclusiva) return;
    // Only the outermost `Paso` enters: a nested one would block behind a waiting maintenance,
    // which in turn waits for this thread.
    if (t_compartida == 0) compuerta().entrar_compartida();
    ++t_compartida;
    tomado_ = true;
}

Paso::~Paso() {
    if (!tomado_) return;
    assert(t_compartida > 0 && !t_exclusiva);
    if (--t_compartida == 0) compuerta().salir_compartida();
}

}  // namespace db
