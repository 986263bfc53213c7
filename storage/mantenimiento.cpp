/*
 * Implements a process-wide reader-writer gate with one mutex, one condition variable and
 * counters. `Paso` and `Mantenimiento` enter on construction and leave on destruction, so scope
 * decides how long the gate is held. Thread-local marks record what this thread holds, so nested
 * use is settled without reaching the shared gate.
 */
#include "storage/mantenimiento.hpp"

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace db {

namespace {

class Compuerta {
public:
    void entrar_compartida() {
        std::unique_lock<std::mutex> l(m_);
        // A waiting maintenance also stops new shared entries; otherwise a steady flow of
        // operations could keep it waiting for ever.
        cv_.wait(l, [&] { return !exclusiva_ && esperando_ == 0; });
        ++compartidas_;
        assert(compartidas_ > 0 && !exclusiva_);
    }
    void salir_compartida() {
        std::lock_guard<std::mutex> l(m_);
        assert(compartidas_ > 0 && !exclusiva_);
        if (--compartidas_ == 0) cv_.notify_all();
    }
    void entrar_exclusiva() {
        std::unique_lock<std::mutex> l(m_);
        ++esperando_;
        cv_.wait(l, [&] { return !exclusiva_ && compartidas_ == 0; });
        assert(esperando_ > 0);
        --esperando_;
        exclusiva_ = true;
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

Mantenimiento::Mantenimiento() {
    // A thread with a shared hold would wait here for itself to leave.
    if (t_compartida > 0 || t_exclusiva) {
        throw std::logic_error("El mantenimiento de la base de datos no puede empezar dentro de otra operación.");
    }
    compuerta().entrar_exclusiva();
    t_exclusiva = true;
}

Mantenimiento::~Mantenimiento() {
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
