// Text helpers shared by every module: UTF-8 decoding and encoding, the
// Unicode classes of white space and decimal digits, trimming and LIKE escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace texto {

// Decodes the code point that starts at `pos` and advances `pos` past it.
// An invalid or truncated sequence yields U+FFFD and advances one byte.
char32_t siguiente(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `cp` to `destino`.
void anadir(std::string& destino, char32_t cp);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool utf8_valido(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD.
std::string utf8_reparado(std::string_view s);

// Unicode White_Space property.
bool es_espacio(char32_t cp);

// White space as the import and the request layer read it: the White_Space
// property and the four separator controls U+001C to U+001F.
bool es_espacio_amplio(char32_t cp);

// Unicode general category Nd (decimal digit).
bool es_digito(char32_t cp);

// Value 0 to 9 of a decimal digit of any script, or -1 for anything else.
int valor_digito(char32_t cp);

// `s` without white space (Unicode White_Space) at either end.
std::string recortar(std::string_view s);

// `s` without white space in the wide sense (`es_espacio_amplio`) at either end.
std::string recortar_amplio(std::string_view s);

// The same, as a view into `s` (nothing copied).
std::string_view recortar_amplio_vista(std::string_view s);

// Unicode general category L* (letter) or N* (number).
bool es_letra_o_numero(char32_t cp);

// True when `s` is empty or made only of white space.
bool en_blanco(std::string_view s);

// Every decimal digit of `s`, in order, as written.
std::string solo_digitos(std::string_view s);

// Escapes a text for a LIKE pattern declared with ESCAPE '\': backslashes
// are doubled first, then "%" and "_" get a backslash in front.
std::string escapar_like(std::string_view s);

// ASCII lower case of `s` (other bytes unchanged).
std::string minusculas_ascii(std::string_view s);

}  // namespace texto

namespace texto {

// Folds `s` for comparison: compatibility decomposition (NFKD), every
// character with a non-zero canonical combining class dropped, then the full
// Unicode lower-case mapping. Appends the result to `salida`.
void plegar(std::string_view s, std::string& salida);

// The full Unicode lower-case mapping of `s` (final sigma included), accents kept.
std::string minusculas(std::string_view s);

// `s` with its first character in upper case (the simple Unicode mapping),
// the rest unchanged.
std::string con_mayuscula(std::string_view s);

// The same folding without the fast paths: every character through the
// Unicode machinery. Kept for checking that both give the same result.
void plegar_completo(std::string_view s, std::string& salida);

}  // namespace texto
