/*
 * Runs the registered tasks on one thread once work has been noted, espera_ has passed since the
 * last of it and no request is in progress. The callers' threads change the shared state under m_,
 * and bucle tests it under the same mutex, sleeping on cv_ in between. Each idle moment uses up
 * pendiente_, so the tasks do not repeat until trabajo is called again.
 */
#include "web/reposo.hpp"

#include <exception>
#include <utility>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace reposo {

Vigia::Vigia(std::chrono::milliseconds espera) : espera_(espera) {}

Vigia::~Vigia() {
    {
        std::lock_guard<std::mutex> l(m_);
        parar_ = true;
    }
    cv_.notify_all();
    if (hilo_.joinable()) hilo_.join();
}

void Vigia::trabajo() {
    {
        std::lock_guard<std::mutex> l(m_);
        ultimo_ = std::chrono::steady_clock::now();
        pendiente_ = true;
    }
    cv_.notify_all();
}

void Vigia::empieza() {
    std::lock_guard<std::mutex> l(m_);
    ++en_curso_;
}

void Vigia::termina() {
    bool ultima = false;
    {
        std::lock_guard<std::mutex> l(m_);
        ultima = --en_curso_ == 0;
    }
    if (ultima) cv_.notify_all();
}

void Vigia::al_reposar(std::function<void()> tarea) {
    std::lock_guard<std::mutex> l(m_);
    tareas_.push_back(std::move(tarea));
}

void Vigia::vigilar() {
    std::lock_guard<std::mutex> l(m_);
    if (hilo_.joinable()) return;
    hilo_ = std::thread([this] { bucle(); });
}

void Vigia::bucle() {
#ifndef _WIN32
    sigset_t senales;
    sigemptyset(&senales);
    sigaddset(&senales, SIGINT);
    sigaddset(&senales, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &senales, nullptr);
#endif
    std::unique_lock<std::mutex> l(m_);
    while (!parar_) {
        if (!pendiente_ || en_curso_ > 0) {
            cv_.wait(l);
            continue;
        }
        const auto cuando = ultimo_ + espera_;
        if (std::chrono::steady_clock::now() < cuando) {
            cv_.wait_until(l, cuando);
            // Work noted meanwhile moves ultimo_, so the time is worked out anew: with a wait of 5
            // s, work at 0 s and 3 s brings the tasks at 8 s.
            continue;
        }
        // Cleared before the tasks run, so that work noted during them earns another idle moment.
        pendiente_ = false;
        const std::vector<std::function<void()>> tareas = tareas_;
        // With m_ held, trabajo, empieza and termina would block until the tasks ended.
        l.unlock();
        for (const auto& tarea : tareas) {
            try {
                tarea();
            } catch (...) {
                // An idle task that fails tries again at the next moment.
            }
        }
        l.lock();
    }
}

Vigia& del_motor() {
    // Never destroyed: request threads, which nobody waits for, may still
    // use it while the process ends.
    static Vigia* const v = new Vigia(ESPERA);
    return *v;
}

}  // namespace reposo
