#include "core/internal/netstack/out_queue.h"

#include <sys/mman.h>

namespace tw::netstack {

// MADV_DONTNEED frees the pages at once (MADV_FREE would leave them counted until memory is short).
void PacketRing::ReleasePages(std::uint8_t* p, std::size_t len) { ::madvise(p, len, MADV_DONTNEED); }

}  // namespace tw::netstack
