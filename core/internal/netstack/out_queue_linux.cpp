#include "core/internal/netstack/out_queue.h"

#include <sys/mman.h>

namespace tw::netstack {

// MADV_DONTNEED frees the pages at once (MADV_FREE would leave them counted until memory is short);
// touching them again simply gets zeroed pages.
void PacketRing::ReleasePages(std::uint8_t* p, std::size_t len) { ::madvise(p, len, MADV_DONTNEED); }

void PacketRing::ReusePages(std::uint8_t*, std::size_t) {}

}  // namespace tw::netstack
