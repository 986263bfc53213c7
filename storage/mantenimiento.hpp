// The maintenance gate: the restore and the change of data folder replace
// the database file under the running engine, and no other thread may touch
// the database meanwhile.
//
// Every database operation and transaction holds the gate shared for its
// duration (once per thread: nested operations do not take it again).
// Maintenance holds it exclusively: it waits for the shared holders to
// leave, and new shared holders wait for it to end. The holder's own
// database work passes freely.
#pragma once

#include <chrono>

namespace db {

// Holds the gate exclusively for the life of the object. Raises
// std::logic_error when this thread already holds the gate, shared (inside a
// database operation or transaction) or exclusively.
class Mantenimiento {
public:
    Mantenimiento();
    // The same, waiting no longer than `plazo`: `tomado()` tells whether the
    // gate came in time (when it did not, nothing is held and the threads
    // that waited behind this one go on).
    explicit Mantenimiento(std::chrono::milliseconds plazo);
    ~Mantenimiento();
    Mantenimiento(const Mantenimiento&) = delete;
    Mantenimiento& operator=(const Mantenimiento&) = delete;
    bool tomado() const { return tomado_; }

private:
    bool tomado_ = true;
};

// Holds the gate shared for the life of the object (re-entrant per thread;
// nothing to take for the thread that holds it exclusively). Raises nothing.
class Paso {
public:
    Paso();
    ~Paso();
    Paso(const Paso&) = delete;
    Paso& operator=(const Paso&) = delete;

private:
    bool tomado_;
};

}  // namespace db
