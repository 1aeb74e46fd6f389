#include "core/internal/engine/device_offload.h"

namespace tw::engine {

namespace {
constexpr std::uint16_t kTcpCsumOffset = 16;
}  // namespace

tunnel::Offload DeviceOffload(std::span<const std::uint8_t> packet, const netstack::OutMeta& meta) {
  tunnel::Offload o;
  if (!meta.csum_partial) return o;
  o.needs_csum = true;
  o.csum_start = meta.l3_len;
  o.csum_offset = kTcpCsumOffset;
  o.hdr_len = static_cast<std::uint16_t>(meta.l3_len + meta.l4_len);
  if (meta.gso_size > 0) {
    o.gso = !packet.empty() && (packet[0] >> 4) == 6 ? tunnel::Gso::kTcpV6 : tunnel::Gso::kTcpV4;
    o.gso_size = meta.gso_size;
  }
  return o;
}

}  // namespace tw::engine
