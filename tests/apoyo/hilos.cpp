/*
 * Carries errors out of test threads and runs the writer loops. A thread's exception waits in a
 * slot shared with its Hilo until unir rethrows it, or destruction or assignment records it as a
 * test failure. Escritores starts its threads on construction; detener stops and joins them, then
 * gathers their lists.
 */
#include "apoyo/hilos.hpp"

#include <gtest/gtest.h>

#include "storage/db.hpp"

namespace apoyo {

namespace {

std::string descripcion(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "(error sin descripción)";
    }
}

}  // namespace

Hilo& Hilo::operator=(Hilo&& otro) noexcept {
    if (this != &otro) {
        // Must come first: assigning over a std::thread that is still joinable ends the process.
        unir_y_anotar();
        error_ = std::move(otro.error_);
        hilo_ = std::move(otro.hilo_);
    }
    return *this;
}

Hilo::~Hilo() { unir_y_anotar(); }

void Hilo::unir() {
    if (hilo_.joinable()) hilo_.join();
    if (error_ && *error_) {
        // Emptying the slot first keeps the destructor from reporting the same error again.
        const std::exception_ptr e = std::exchange(*error_, nullptr);
        std::rethrow_exception(e);
    }
}

void Hilo::unir_y_anotar() noexcept {
    if (hilo_.joinable()) hilo_.join();
    if (error_ && *error_) {
        ADD_FAILURE() << "un hilo de la prueba ha lanzado: " << descripcion(*error_);
        *error_ = nullptr;
    }
}

Escritores::Escritores(int hilos, std::function<bool(int, const std::string&)> escribir)
    : escribir_(std::move(escribir)), escritas_(static_cast<std::size_t>(hilos)) {
    for (int h = 0; h < hilos; ++h) {
        hilos_.emplace_back([this, h] {
            // Each thread appends only to its own list, so the writers need no lock.
            auto& mias = escritas_[static_cast<std::size_t>(h)];
            for (int n = 0; !fin_; ++n) {
                try {
                    // Read before the write: if marcar moves 0 to 1 meanwhile, the write keeps 0.
                    const int marca = marca_.load();
                    const std::string nombre = "h" + std::to_string(h) + "-" + std::to_string(n);
                    if (escribir_(h, nombre)) mias.push_back({nombre, marca});
                } catch (const std::exception& e) {
                    if (errores_++ == 0) ADD_FAILURE() << e.what();
                }
            }
            db::cerrar_hilo();
        });
    }
}

Escritores::~Escritores() { detener(); }

void Escritores::marcar() { ++marca_; }

std::vector<Escritores::Escrita> Escritores::detener() {
    fin_ = true;
    for (auto& h : hilos_) h.unir();
    hilos_.clear();
    std::vector<Escrita> r;
    for (auto& mias : escritas_) {
        r.insert(r.end(), mias.begin(), mias.end());
        // Cleared so that a later call, such as the destructor's, does not return the same writes
        // again.
        mias.clear();
    }
    return r;
}

int Escritores::errores() const { return errores_; }

}  // namespace apoyo
