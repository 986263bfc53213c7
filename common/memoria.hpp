// What an allocation costs on the heap, as the bounds on what one request or
// one reading may hold count it: the block that the allocator hands out for
// it, its header included.
#pragma once

#include <cstddef>

namespace memoria {

// The heap block that an allocation of `n` bytes takes: the allocator's
// header, rounded up to 16 bytes, and never less than 32.
inline constexpr std::size_t bloque(std::size_t n) {
    const std::size_t b = (n + 8 + 15) & ~std::size_t{15};
    return b < 32 ? 32 : b;
}

// The block of a text's own buffer for a text of capacity `capacidad`; none
// for a short text, kept inside the text itself.
inline constexpr std::size_t bloque_texto(std::size_t capacidad) {
    return capacidad > 15 ? bloque(capacidad + 1) : 0;
}

}  // namespace memoria
