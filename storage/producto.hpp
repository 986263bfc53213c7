// The product's identity: every name derived from it is built from these constants.
#pragma once

#include <array>
#include <string_view>

namespace producto {

inline constexpr std::string_view NOMBRE = "Orvela";
inline constexpr std::string_view CLAVE = "orvela";
inline constexpr std::string_view PREFIJO_ENV = "ORVELA_";
inline constexpr std::string_view CABECERA = "X-Orvela";

// Listening ports, tried in this order.
inline constexpr std::array<int, 11> PUERTOS = {8810, 8811, 8812, 8813, 8814, 8815,
                                                8816, 8817, 8818, 8819, 8820};

}  // namespace producto
