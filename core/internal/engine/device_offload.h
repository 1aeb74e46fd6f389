// How the tunnel device is to treat an outbound packet of the stack: the stack's own record of a
// super-segment or partial checksum, in the device's terms.
#pragma once

#include <cstdint>
#include <span>

#include "core/internal/netstack/out_queue.h"
#include "core/internal/tunnel/offload.h"

namespace tw::engine {

tunnel::Offload DeviceOffload(std::span<const std::uint8_t> packet, const netstack::OutMeta& meta);

}  // namespace tw::engine
