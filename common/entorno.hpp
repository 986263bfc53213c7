// The process environment, read the one way every module reads it: a
// variable with an empty value counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace entorno {

// The value of the environment variable `nombre` as UTF-8, or no value when
// it is unset or empty. On Windows the variable is read in its UTF-16 form,
// so that a value outside the system's code page (a profile folder such as
// C:\Users\Begoña) comes back whole. Raises nothing.
std::optional<std::string> variable(std::string_view nombre);

}  // namespace entorno
