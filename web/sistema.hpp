// Desktop integration: opening links with the user's default programs.
#pragma once

#include <optional>
#include <string>

#include "common/valores.hpp"

namespace sistema {

#ifdef _WIN32
inline constexpr bool ES_WINDOWS = true;
#else
inline constexpr bool ES_WINDOWS = false;
#endif

// Opens `url` with the default browser (or mail program) when it is a web or
// mail link; anything else is ignored. Never fails and never waits for the
// program it starts.
void abrir_url(const Json& url);

// The text that `abrir_url` would open, or no value for a target it ignores.
std::optional<std::string> _enlace(const Json& url);

}  // namespace sistema
