// The engine's two output streams: its lines about itself (standard output)
// and its traces (standard error), until start-up hands both to the log
// file, which then stays theirs for the rest of the process.
//
// The engine writes through here and never through the C runtime's standard
// streams, since binding those to a file is not dependable everywhere (the
// Microsoft C runtime does not rebind `stdout` to a descriptor that it did
// not have at start, as with a program started without a console). Every
// write is flushed at once, so that each line reaches its file or stream
// when it is written, whatever buffering the runtime applies.
#pragma once

#include <cstdio>
#include <string_view>

namespace salida {

// Writes `texto` as it is to the engine's output and flushes it.
void escribir(std::string_view texto);

// Writes `texto` as it is to the engine's error stream and flushes it.
void informar(std::string_view texto);

// From now on both streams are `registro`, a file opened for appending that
// is kept open until the process ends. Called once, at start-up.
void al_registro(std::FILE* registro);

}  // namespace salida
