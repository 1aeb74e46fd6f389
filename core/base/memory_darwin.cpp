/*
 * Asks all malloc zones (null) to release what they can (0).
 */
#include "core/base/memory.h"

#include <malloc/malloc.h>

namespace tw {

void ReturnFreeMemory() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace tw
