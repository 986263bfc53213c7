// Threads in tests. A test thread that throws would end the whole run with
// std::terminate; `Hilo` carries its error back to the test's thread instead.
// `Escritores` is the harness of the checks that write from several threads
// while the test changes the database under them.
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace apoyo {

// A thread that runs `f`. unir() waits for it and raises again, on the
// caller's thread, whatever `f` raised. A Hilo destroyed or assigned over
// while its thread runs waits for it first and records its error as a
// failure of the running test.
class Hilo {
public:
    Hilo() = default;
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, Hilo> && std::invocable<std::decay_t<F>&>)
    explicit Hilo(F&& f) : error_(std::make_shared<std::exception_ptr>()) {
        hilo_ = std::thread([e = error_, f = std::forward<F>(f)]() mutable {
            try {
                f();
            } catch (...) {
                *e = std::current_exception();
            }
        });
    }
    Hilo(Hilo&&) noexcept = default;
    Hilo& operator=(Hilo&& otro) noexcept;
    Hilo(const Hilo&) = delete;
    Hilo& operator=(const Hilo&) = delete;
    ~Hilo();

    // Waits for the thread; raises its error, if any, here.
    void unir();

private:
    void unir_y_anotar() noexcept;
    std::shared_ptr<std::exception_ptr> error_;
    std::thread hilo_;
};

// `hilos` threads that write side by side with the test until detener():
// thread h calls `escribir(h, nombre)` over and over, with the fresh names
// "h<h>-<n>", and closes its connection at the end. Each call that returns
// true is a write the database acknowledged; it is kept with the mark that was
// current when it began, so the test can tell the writes begun before each of
// its own steps (marcar() after each) from those begun after. A call that
// raises counts as an error and the first is reported as a test failure.
class Escritores {
public:
    struct Escrita {
        std::string nombre;
        int marca;  // the marks made before the write began
    };
    Escritores(int hilos, std::function<bool(int hilo, const std::string& nombre)> escribir);
    ~Escritores();
    Escritores(const Escritores&) = delete;
    Escritores& operator=(const Escritores&) = delete;

    // One more step of the test is done.
    void marcar();
    // Stops the writers and waits for them; the acknowledged writes.
    std::vector<Escrita> detener();
    // How many calls raised.
    int errores() const;

private:
    std::function<bool(int, const std::string&)> escribir_;
    std::atomic<bool> fin_{false};
    std::atomic<int> marca_{0};
    std::atomic<int> errores_{0};
    std::vector<std::vector<Escrita>> escritas_;  // one list per thread
    std::vector<Hilo> hilos_;
};

}  // namespace apoyo
