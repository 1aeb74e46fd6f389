// Segmentation and checksum offloads of a TUN device: what travels beside each packet when the
// device has them, and the virtio_net_hdr that carries it on Linux.
//
// With offloads the kernel may hand us one TCP super-segment of up to 64 KB (cut into MSS-sized
// pieces before it reached us or that it would have cut), and its checksum may be only partial; in
// the other direction we may write one such super-segment and let the kernel cut it and finish the
// checksum. Without offloads every packet fits the MTU and carries a complete checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tw::tunnel {

enum class Gso : std::uint8_t {
  kNone,   // one packet as it is
  kTcpV4,  // a TCP/IPv4 segment to cut into pieces of gso_size payload bytes
  kTcpV6,  // the same over IPv6
  kOther,  // a kind we never asked for (UDP and the like); a reader drops it
};

struct Offload {
  Gso gso = Gso::kNone;
  bool ecn = false;                // the segment carries CWR, which only its first piece keeps
  std::uint16_t gso_size = 0;      // payload bytes per piece
  std::uint16_t hdr_len = 0;       // bytes of IP and transport header in front of the payload
  bool needs_csum = false;         // the checksum at csum_start + csum_offset holds only the
                                   // pseudo-header sum; whoever sends the packet on finishes it
  std::uint16_t csum_start = 0;    // where the checksummed bytes begin (the transport header)
  std::uint16_t csum_offset = 0;   // where the checksum field sits within them
  bool csum_valid = false;         // inbound: the kernel has checked the checksum already
  friend bool operator==(const Offload&, const Offload&) = default;

  // Nothing to do for whoever takes the packet: no segmentation, a complete checksum.
  bool Plain() const { return gso == Gso::kNone && !needs_csum; }
  // The transport checksum needs no check by the reader.
  bool SkipCsumCheck() const { return needs_csum || csum_valid; }
};

// The virtio_net_hdr as the device is set up to use it: 10 bytes, little-endian fields.
inline constexpr std::size_t kVirtioNetHdrLen = 10;

void EncodeVirtioNetHdr(const Offload& o, std::span<std::uint8_t, kVirtioNetHdrLen> out);
Offload DecodeVirtioNetHdr(std::span<const std::uint8_t, kVirtioNetHdrLen> in);

// The largest packet an offloading device hands over or takes: an IPv6 header and a payload at
// the 16-bit length limit.
inline constexpr std::size_t kMaxOffloadPacket = 40 + 65535;

}  // namespace tw::tunnel
