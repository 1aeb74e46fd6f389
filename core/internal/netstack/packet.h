// IPv4/IPv6, TCP, UDP and ICMP headers: parsing without copies and building into caller buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "core/internal/netstack/sack.h"

namespace tw::netstack {

// An IPv4 or IPv6 address in 16 bytes (IPv4 in the first four).
struct Addr {
  std::array<std::uint8_t, 16> b{};
  bool v6 = false;

  static Addr V4(std::uint32_t host_order);
  static Addr FromBytes4(const std::uint8_t* p);
  static Addr FromBytes16(const std::uint8_t* p);
  std::uint32_t V4Host() const;
  std::string ToString() const;  // dotted decimal, or the canonical IPv6 text
  friend bool operator==(const Addr&, const Addr&) = default;
};

inline std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// One's-complement sum over bytes, folded later.
std::uint32_t CsumAdd(std::uint32_t sum, const std::uint8_t* p, std::size_t n);
std::uint16_t CsumFold(std::uint32_t sum);
// Pseudo-header sum for TCP/UDP/ICMPv6.
std::uint32_t PseudoSum(const Addr& src, const Addr& dst, std::uint8_t proto, std::uint32_t len);

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoICMPv6 = 58;

// A parsed IP packet: addresses, transport protocol and the transport bytes.
struct IpPacket {
  Addr src, dst;
  std::uint8_t proto = 0;
  std::uint8_t ttl = 0;
  std::span<const std::uint8_t> header;     // the IP header (with options / extension headers)
  std::span<const std::uint8_t> transport;  // what follows it, cut to the declared length
  bool fragment = false;                    // a fragment we do not reassemble
};

// Returns nothing for a packet that is not valid IPv4/IPv6.
std::optional<IpPacket> ParseIp(std::span<const std::uint8_t> pkt);

namespace tcpflag {
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;
}

struct TcpSegment {
  std::uint16_t src_port = 0, dst_port = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint32_t wnd = 0;  // as sent, before scaling
  // Options.
  std::uint16_t mss = 0;       // 0: not present
  int wscale = -1;             // -1: not present
  bool sack_permitted = false;
  std::array<SackBlock, 4> sack{};  // the first sack_count are the segment's SACK blocks
  std::uint8_t sack_count = 0;
  std::span<const std::uint8_t> payload;

  std::span<const SackBlock> Sack() const { return {sack.data(), sack_count}; }

  bool Has(std::uint8_t f) const { return (flags & f) != 0; }
  // Sequence space the segment occupies (SYN and FIN count one each).
  std::uint32_t SegLen() const {
    return static_cast<std::uint32_t>(payload.size()) + (Has(tcpflag::kSyn) ? 1 : 0) + (Has(tcpflag::kFin) ? 1 : 0);
  }
};

// Parses, and checks the checksum unless the device says it need not be (a partial checksum
// that the sender's kernel never finished, or one the kernel checked already).
std::optional<TcpSegment> ParseTcp(const IpPacket& ip, bool check_csum = true);

// Writes an IP header for `payload_len` bytes of `proto` into out; returns the header length (20 or 40).
std::size_t WriteIpHeader(std::uint8_t* out, const Addr& src, const Addr& dst, std::uint8_t proto,
                            std::size_t payload_len, std::uint16_t ip_id);
inline std::size_t IpHeaderLen(const Addr& a) { return a.v6 ? 40 : 20; }

struct TcpOut {
  std::uint16_t src_port, dst_port;
  std::uint32_t seq, ack;
  std::uint8_t flags;
  std::uint16_t wnd;
  std::uint16_t mss = 0;  // SYN options
  int wscale = -1;
  bool sack_permitted = false;
  std::span<const SackBlock> sack;  // at most 3 blocks, most recent first
};
// Size of the TCP header `t` needs (with its options).
std::size_t TcpHeaderLen(const TcpOut& t);
// Writes IP + TCP headers in front of `payload_len` bytes that the caller already put at
// out + ip_header_len + tcp_header_len, and computes the checksums. Returns the packet size.
// With `partial_csum` the TCP checksum field gets only the pseudo-header sum (over the whole TCP
// length), for a device that finishes it.
std::size_t FinishTcp(std::uint8_t* out, const Addr& src, const Addr& dst, const TcpOut& t, std::size_t payload_len,
                       std::uint16_t ip_id, bool partial_csum = false);

struct UdpDatagram {
  std::uint16_t src_port = 0, dst_port = 0;
  std::span<const std::uint8_t> payload;
};

// Parses a UDP header and checks its length and, unless told not to, its checksum (an IPv4
// datagram may carry none).
std::optional<UdpDatagram> ParseUdp(const IpPacket& ip, bool check_csum = true);
inline constexpr std::size_t kUdpHeaderLen = 8;
// Writes IP + UDP headers in front of `payload_len` bytes that the caller already put at
// out + ip_header_len + 8, and computes the checksums. Returns the packet size.
std::size_t FinishUdp(std::uint8_t* out, const Addr& src, const Addr& dst, std::uint16_t src_port,
                      std::uint16_t dst_port, std::size_t payload_len, std::uint16_t ip_id);

}  // namespace tw::netstack
