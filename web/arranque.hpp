// The engine's process life: the start-up sequence, the log set-up, the lines
// the engine writes about itself, the interrupt and the exit status.
#pragma once

#include <cstdint>

namespace server {

// Size past which the log is moved aside at start-up.
inline constexpr std::uintmax_t LIMITE_REGISTRO = 2097152;

// Log set-up at start-up. `salida_ausente`: standard output was not open
// when the process started; on Windows a console the user cannot see (one
// without a window, or with a hidden one) counts as none. When the log takes
// the output, it becomes the engine's output and error streams
// (web/salida.hpp). A log that cannot be moved aside (another program holds
// it) is appended to as it is; the log is held so that other programs may
// read, write, rename and remove it. A file error leaves the output where it
// was.
void _registro(bool salida_ausente);

// Runs the engine until it stops: descriptors 0 to 2 made sure of, the soft
// limit of open files raised to the hard one, the log, the database, the port,
// the listener, the start line, the browser, the idle moments (web/reposo.hpp),
// the serve loop, the journal folded into the database file, the stop line.
// The process ends inside it once serving has begun; returns the exit status
// (1) of a failed start-up.
int main();

}  // namespace server
