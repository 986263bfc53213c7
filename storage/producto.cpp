/*
 * Stops the build unless PUERTOS starts at 8810 and ends at 8820.
 */
#include "storage/producto.hpp"

namespace producto {

static_assert(PUERTOS.front() == 8810 && PUERTOS.back() == 8820);

}  // namespace producto
