/*
 * Turns exceptions and system error codes into text. `describir` follows an exception's chain of
 * nested causes, writing one indented entry for each through `anadir`. `texto` hands codes of the
 * system category to `del_sistema` and asks the category itself for the rest. Both of these catch
 * a failed lookup and fall back to a text holding the number.
 */
#include "common/errores.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#ifdef _WIN32
#include <windows.h>
#endif

namespace errores {

namespace {

std::string nombre_de_tipo(const std::type_info& t) {
    int estado = 0;
    // The demangled name comes from malloc, so it is released with `std::free`. If demangling
    // fails, the raw name is used.
    std::unique_ptr<char, void (*)(void*)> nombre(
        abi::__cxa_demangle(t.name(), nullptr, nullptr, &estado), std::free);
    return estado == 0 && nombre ? std::string(nombre.get()) : std::string(t.name());
}

// Each level indents two more spaces: the outer error gets two, its cause four. A nested object
// that is not a `std::exception` ends the chain silently.
void anadir(std::string& salida, const std::exception& e, int nivel) {
    salida += std::string(static_cast<std::size_t>(nivel) * 2, ' ');
    salida += nombre_de_tipo(typeid(e));
    salida += ": ";
    salida += e.what();
    salida += '\n';
    try {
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

std::string del_sistema(int codigo) {
    std::string t;
    try {
#ifdef _WIN32
        wchar_t* buf = nullptr;
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(codigo), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                       nullptr);
        if (n > 0 && buf != nullptr) {
            // The first call only measures; the second writes. Passing `n` leaves the terminating
            // null out of the string.
            const int m = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
            if (m > 0) {
                t.resize(static_cast<std::size_t>(m));
                WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), t.data(), m, nullptr, nullptr);
            }
        }
        if (buf != nullptr) LocalFree(buf);
#else
        t = std::generic_category().message(codigo);
#endif
    } catch (...) {
        t.clear();
    }
    while (!t.empty() && std::strchr("\r\n\t .", t.back()) != nullptr) t.pop_back();
    // Covers both a code with no text and a lookup that threw.
    if (t.empty()) t = "error del sistema " + std::to_string(codigo);
    return t;
}

std::string texto(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return del_sistema(ec.value());
    try {
        return ec.message();
    } catch (...) {
        return "error " + std::to_string(ec.value());
    }
}

}  // namespace errores
