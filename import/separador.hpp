// The separator of a text file: one of ";", "," and TAB, found from the
// content of its first characters. Private to the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace lector {

// The candidate separators, in order.
inline constexpr std::string_view SEPARADORES = ";,\t";

// Characters of the text that the separator is chosen from.
inline constexpr std::size_t MUESTRA = 8192;

// The first MUESTRA characters of `texto` (all of it when shorter).
std::string_view _muestra(std::string_view texto);

// The separator that the detector finds in `muestra`, or none when it cannot
// decide.
std::optional<char> _detectar(std::string_view muestra);

// The separator of a decoded text: the detector's answer over the sample,
// else the candidate most frequent in the sample's first line, else ";".
char _separador(std::string_view texto);

}  // namespace lector
