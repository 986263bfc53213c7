#include "common/entorno.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <exception>
#include <filesystem>
#include <stdlib.h>
#endif

namespace entorno {

std::optional<std::string> variable(std::string_view nombre) {
#ifdef _WIN32
    // The standard library's path does the UTF-8 and UTF-16 conversions; a
    // value that is not valid UTF-16 counts as unset.
    try {
        const std::wstring ancho = std::filesystem::path(std::u8string(nombre.begin(), nombre.end())).wstring();
        const wchar_t* v = ::_wgetenv(ancho.c_str());
        if (v == nullptr || *v == L'\0') return std::nullopt;
        const std::u8string u = std::filesystem::path(v).u8string();
        return std::string(u.begin(), u.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
#else
    const char* v = std::getenv(std::string(nombre).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
#endif
}

}  // namespace entorno
