// IPv4/IPv6, TCP, UDP and ICMP headers: parsing without copies and building into caller buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace tw::netstack {

// An IPv4 or IPv6 address in 16 bytes (IPv4 in the first four).
struct Addr {
  std::array<std::uint8_t, 16> b{};
  bool v6 = false;

  static Addr v4(std::uint32_t host_order);
  static Addr from_bytes4(const std::uint8_t* p);
  static Addr from_bytes16(const std::uint8_t* p);
  std::uint32_t v4_host() const;
  std::string to_string() const;  // dotted decimal, or the canonical IPv6 text
  friend bool operator==(const Addr&, const Addr&) = default;
};

inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// One's-complement sum over bytes, folded later.
std::uint32_t csum_add(std::uint32_t sum, const std::uint8_t* p, std::size_t n);
std::uint16_t csum_fold(std::uint32_t sum);
// Pseudo-header sum for TCP/UDP/ICMPv6.
std::uint32_t pseudo_sum(const Addr& src, const Addr& dst, std::uint8_t proto, std::uint32_t len);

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
std::optional<IpPacket> parse_ip(std::span<const std::uint8_t> pkt);

namespace tcpflag {
inline constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20;
}

struct TcpSegment {
  std::uint16_t src_port = 0, dst_port = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint32_t wnd = 0;  // as sent, before scaling
  // Options (SYN only matter).
  std::uint16_t mss = 0;       // 0: not present
  int wscale = -1;             // -1: not present
  bool sack_permitted = false;
  std::span<const std::uint8_t> payload;

  bool has(std::uint8_t f) const { return (flags & f) != 0; }
  // Sequence space the segment occupies (SYN and FIN count one each).
  std::uint32_t seg_len() const {
    return static_cast<std::uint32_t>(payload.size()) + (has(tcpflag::SYN) ? 1 : 0) + (has(tcpflag::FIN) ? 1 : 0);
  }
};

// Parses, and checks the checksum unless the device says it need not be (a partial checksum
// that the sender's kernel never finished, or one the kernel checked already).
std::optional<TcpSegment> parse_tcp(const IpPacket& ip, bool check_csum = true);

// Writes an IP header for `payload_len` bytes of `proto` into out; returns the header length (20 or 40).
std::size_t write_ip_header(std::uint8_t* out, const Addr& src, const Addr& dst, std::uint8_t proto,
                            std::size_t payload_len, std::uint16_t ip_id);
inline std::size_t ip_header_len(const Addr& a) { return a.v6 ? 40 : 20; }

struct TcpOut {
  std::uint16_t src_port, dst_port;
  std::uint32_t seq, ack;
  std::uint8_t flags;
  std::uint16_t wnd;
  std::uint16_t mss = 0;  // SYN options
  int wscale = -1;
};
// Size of the TCP header `t` needs (with its options).
std::size_t tcp_header_len(const TcpOut& t);
// Writes IP + TCP headers in front of `payload_len` bytes that the caller already put at
// out + ip_header_len + tcp_header_len, and computes the checksums. Returns the packet size.
// With `partial_csum` the TCP checksum field gets only the pseudo-header sum (over the whole TCP
// length), for a device that finishes it.
std::size_t finish_tcp(std::uint8_t* out, const Addr& src, const Addr& dst, const TcpOut& t, std::size_t payload_len,
                       std::uint16_t ip_id, bool partial_csum = false);

}  // namespace tw::netstack
