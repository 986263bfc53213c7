// Every bound of the reader, in one table. A file past one of them is
// refused before it can cost much time or memory: a bound on the bytes of a
// workbook (or on their shape) gives the damaged-file message (`DANADO`,
// import/tipos.hpp), the bound on inflation and the one on what a reading
// holds the too-large message (`DEMASIADO_GRANDE`), one on the text file's
// records the message that the module names beside it. A customer file
// stays far below every one of them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lector {

// ---- The file ----

// Largest file the reader opens (the file's own size, checked on the opened
// handle).
inline constexpr std::uint64_t MAX_FICHERO = 512ull * 1024 * 1024;

// ---- The zip archive of a workbook ----

// Largest central directory, and most members it may list.
inline constexpr std::uint64_t MAX_DIRECTORIO = 16ull * 1024 * 1024;
inline constexpr std::uint64_t MAX_ENTRADAS = 100'000;

// Largest part read whole (relationships, workbook, styles, shared strings),
// as its inflated size; also the most text one row of a sheet may hold.
inline constexpr std::uint64_t MAX_PARTE = 256ull * 1024 * 1024;

// Largest worksheet, as its inflated size.
inline constexpr std::uint64_t MAX_HOJA = 2ull * 1024 * 1024 * 1024;

// Most a member may grow when inflated: PROPORCION_MAXIMA times its
// compressed size, once it passes GRACIA_PROPORCION. Spreadsheet parts
// compress far less than 100:1; a sheet of millions of identical empty rows,
// or any other inflation bomb, compresses far more.
inline constexpr std::uint64_t PROPORCION_MAXIMA = 100;
inline constexpr std::uint64_t GRACIA_PROPORCION = 16ull * 1024 * 1024;

// ---- The XML of a part ----

// Deepest element nesting, and largest single unfinished token (a tag, a
// comment, a reference).
inline constexpr std::size_t MAX_PROFUNDIDAD = 256;
inline constexpr std::size_t MAX_TOKEN = 64u * 1024 * 1024;

// ---- Sheets and records ----

// Highest column index of a worksheet (XFD).
inline constexpr int MAX_COLUMNA = 16383;

// Most shared strings a workbook may hold (their bytes are bounded by
// MAX_PARTE).
inline constexpr std::size_t MAX_COMPARTIDOS = std::size_t{1} << 24;

// Most fields a record of a text file may have.
inline constexpr std::size_t MAX_CAMPOS = 16384;

// ---- The table ----

// What one reading may hold in memory: the text it is read from (a text
// file's text and, while it is decoded, its bytes beside it; a workbook's
// shared strings with their index) and the kept rows, as the allocator
// holds them. 100,000 rows of 10 columns take about 10 MB; a damaged or
// hostile file (millions of one-letter lines, sheets whose rows hold a
// value in every column, a text that would triple when decoded) is refused
// before the reading takes 1 GB.
inline constexpr std::size_t LIMITE_MEMORIA_TABLA = std::size_t{800} << 20;

}  // namespace lector
