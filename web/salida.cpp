#include "web/salida.hpp"

#include <atomic>
#include <mutex>

namespace salida {

namespace {

// The log file once start-up has made it the engine's output.
std::atomic<std::FILE*> g_registro{nullptr};
// One write at a time, so that the lines of two threads never mix.
std::mutex g_mutex;

void a(std::FILE* destino, std::string_view texto) {
    std::FILE* registro = g_registro.load();
    if (registro != nullptr) destino = registro;
    const std::lock_guard<std::mutex> l(g_mutex);
    std::fwrite(texto.data(), 1, texto.size(), destino);
    std::fflush(destino);
}

}  // namespace

void escribir(std::string_view texto) { a(stdout, texto); }

void informar(std::string_view texto) { a(stderr, texto); }

void al_registro(std::FILE* registro) { g_registro.store(registro); }

}  // namespace salida
