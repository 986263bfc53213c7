// Test support for the desktop: a dialog put in place of the platform's
// that records what it was asked to show and gives the answer set for it,
// and the shell's stand-in, which every test program installs at start (so
// that no test opens a window) and which records what it was asked to open.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/sistema.hpp"

namespace apoyo {

// What a dialog was asked to show, copied out of the request.
struct Pedido {
    bool guardar;
    std::wstring filtro;
    std::string titulo;
    std::string nombre;
    std::string extension;
};

// Every request the dialog has seen, oldest first.
inline std::vector<Pedido> g_pedidos;
// What the dialog answers; no value: the user cancelled.
inline std::optional<std::string> g_eleccion;

// The dialog itself, for sistema::_sustituir_dialogo.
inline std::optional<std::string> dialogo_de_prueba(const sistema::Dialogo& d) {
    g_pedidos.push_back({d.guardar, std::wstring(d.filtro), std::string(d.titulo), std::string(d.nombre),
                         std::string(d.extension)});
    return g_eleccion;
}

// Every folder and link handed to the shell, oldest first.
inline std::mutex g_mutex_abiertos;
inline std::vector<std::pair<sistema::Abrir, std::string>> g_abiertos;

inline void shell_de_prueba(sistema::Abrir que, const std::string& destino) {
    const std::lock_guard<std::mutex> l(g_mutex_abiertos);
    g_abiertos.emplace_back(que, destino);
}

// What the shell was handed since the last call.
inline std::vector<std::pair<sistema::Abrir, std::string>> abiertos() {
    const std::lock_guard<std::mutex> l(g_mutex_abiertos);
    return std::exchange(g_abiertos, {});
}

}  // namespace apoyo
