/*
 * Turns an exception into text for the log: describir writes the heading and anadir one line per
 * exception, from the outermost inwards, indented two more spaces at each level.
 */
#include "common/errores.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace errores {

namespace {

std::string nombre_de_tipo(const std::type_info& t) {
    int estado = 0;
    // The demangled name is allocated with malloc, hence std::free as deleter.
    std::unique_ptr<char, void (*)(void*)> nombre(
        abi::__cxa_demangle(t.name(), nullptr, nullptr, &estado), std::free);
    return estado == 0 && nombre ? std::string(nombre.get()) : std::string(t.name());
}

void anadir(std::string& salida, const std::exception& e, int nivel) {
    salida += std::string(static_cast<std::size_t>(nivel) * 2, ' ');
    salida += nombre_de_tipo(typeid(e));
    salida += ": ";
    salida += e.what();
    salida += '\n';
    try {
        // Does nothing without a nested exception, which ends the recursion.
        std::rethrow_if_nested(e);
    } catch (const std::exception& interior) {
        anadir(salida, interior, nivel + 1);
    } catch (...) {
    }
}

}  // namespace

std::string describir(const std::exception& e) {
    std::string salida = "Traceback:\n";
    anadir(salida, e, 1);
    return salida;
}

}  // namespace errores
