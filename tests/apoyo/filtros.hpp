// Test support for filters: builders of filter documents, the error message
// of a call, and the fixed day the age conditions are computed from.
#pragma once

#include <chrono>
#include <exception>
#include <initializer_list>
#include <string>

#include "common/valores.hpp"

namespace apoyo {

inline Json cond(const Json& campo, const Json& op, const Json& valor) {
    return Json{{"campo", campo}, {"op", op}, {"valor", valor}};
}

inline Json lista(std::initializer_list<Json> elementos) {
    Json r = Json::array();
    for (const Json& e : elementos) r.push_back(e);
    return r;
}

inline Json doc(std::initializer_list<Json> elementos) { return Json{{"y", lista(elementos)}}; }

inline Json alternativas(std::initializer_list<Json> condiciones) { return Json{{"o", lista(condiciones)}}; }

// The message of the error that `f` throws, checking its kind.
template <class Error, class F>
std::string mensaje(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("otro error: ") + e.what();
    }
    return "sin error";
}

inline constexpr std::chrono::year_month_day BISIESTO{std::chrono::year{2028}, std::chrono::month{2},
                                                      std::chrono::day{29}};

}  // namespace apoyo
