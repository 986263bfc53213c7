// Spanish mobile numbers: the value as written, and the stored pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/valores.hpp"

namespace moviles {

// The mobile pair: ("34" + 9 digits, true) for a valid Spanish mobile, (all
// the digits, false) for any other value with digits, (no number, false)
// for a value without any digit.
using Par = std::pair<std::optional<std::string>, bool>;

// The phone value as text, for `movil_original`. Never fails. A calendar
// date reaches it as its year-month-day text. A text in scientific notation
// becomes the integer it writes (cut toward zero) only when its exponent is
// no greater than the digits after its point: "6.12345678E+08" gives
// 612345678, while "6.12E+08" stays as written. A number is no text: a
// real number gives the integer of its shortest decimal form.
std::string como_texto(const Json& valor);

// The mobile pair of a phone value. Never fails.
Par normalizar(const Json& valor);
// The same from the value's text, as `como_texto` gives it.
Par normalizar_texto(std::string_view t);

}  // namespace moviles
