// The engine's idle moments: the one place that knows when the engine has
// been idle for a moment after work.
//
// Work is noted with `trabajo` (the service notes a request that wrote to
// the database or handled much data; start-up notes the schema it wrote).
// Once ESPERA has passed since the last work and no request is in progress,
// the tasks handed to `al_reposar` run, one after another, on a thread of
// their own; then nothing runs until new work is noted. A request that begins
// while the tasks run is not held up by them: a task must never wait for a
// request, nor take from one what it needs (the database's write lock).
//
// Idle work hangs on here: register it with `al_reposar` at start-up, before
// `vigilar` (the WAL checkpoint, then the handing back of the memory that a
// large request freed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace reposo {

// How long after the last work the idle moment comes.
inline constexpr std::chrono::milliseconds ESPERA{5000};

// One watcher of idle moments; the engine has one (the functions below), a
// test may make its own with a shorter wait.
class Vigia {
public:
    explicit Vigia(std::chrono::milliseconds espera);
    // Stops the thread, when it runs, after the task in progress.
    ~Vigia();
    Vigia(const Vigia&) = delete;
    Vigia& operator=(const Vigia&) = delete;

    // Work was done now: the next idle moment comes `espera` later.
    void trabajo();
    // A request begins and ends: no idle moment comes in between.
    void empieza();
    void termina();
    // Adds a task to every idle moment, run after those added before. A task
    // that raises is passed over. Called before `vigilar`.
    void al_reposar(std::function<void()> tarea);
    // Starts the thread that runs the tasks (once; later calls do nothing).
    // On POSIX the thread leaves the interrupt signals to the main thread.
    void vigilar();

private:
    void bucle();

    const std::chrono::milliseconds espera_;
    std::mutex m_;
    std::condition_variable cv_;
    std::chrono::steady_clock::time_point ultimo_{};
    bool pendiente_ = false;  // work noted since the last idle moment
    int en_curso_ = 0;        // requests in progress
    bool parar_ = false;
    std::vector<std::function<void()>> tareas_;
    std::thread hilo_;
};

// The engine's watcher, waiting ESPERA.
Vigia& del_motor();

inline void trabajo() { del_motor().trabajo(); }
inline void al_reposar(std::function<void()> tarea) { del_motor().al_reposar(std::move(tarea)); }
inline void vigilar() { del_motor().vigilar(); }

// A request in progress while the object lives.
class EnCurso {
public:
    explicit EnCurso(Vigia& v = del_motor()) : v_(v) { v_.empieza(); }
    ~EnCurso() { v_.termina(); }
    EnCurso(const EnCurso&) = delete;
    EnCurso& operator=(const EnCurso&) = delete;

private:
    Vigia& v_;
};

}  // namespace reposo
