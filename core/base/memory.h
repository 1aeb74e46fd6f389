// Handing freed heap memory back to the system, so that a burst (a flood, many stalled downloads)
// does not leave the process at its peak size after it has passed (memory_linux.cpp,
// memory_darwin.cpp).
#pragma once

namespace tw {

void ReturnFreeMemory();

}  // namespace tw
