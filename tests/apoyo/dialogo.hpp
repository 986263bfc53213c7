// Test support for the file dialogs: a dialog put in place of the platform's
// that records what it was asked to show and gives the answer set for it.
#pragma once

#include <optional>
#include <string>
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

}  // namespace apoyo
