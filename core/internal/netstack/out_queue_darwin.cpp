#include "core/internal/netstack/out_queue.h"

#include <sys/mman.h>

namespace tw::netstack {

// MADV_DONTNEED is only a hint on macOS. MADV_FREE_REUSABLE takes the pages out of the process's
// footprint at once, as the system's allocator does, and MADV_FREE_REUSE hands them back before
// they hold packets again.
void PacketRing::ReleasePages(std::uint8_t* p, std::size_t len) { ::madvise(p, len, MADV_FREE_REUSABLE); }

void PacketRing::ReusePages(std::uint8_t* p, std::size_t len) { ::madvise(p, len, MADV_FREE_REUSE); }

}  // namespace tw::netstack
