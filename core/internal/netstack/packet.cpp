#include "core/internal/netstack/packet.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tw::netstack {

Addr Addr::V4(std::uint32_t h) {
  Addr a;
  Store32(a.b.data(), h);
  return a;
}
// The twelve bytes after an IPv4 address stay zero, so the defaulted == can compare the whole
// array.
Addr Addr::FromBytes4(const std::uint8_t* p) {
  Addr a;
  std::memcpy(a.b.data(), p, 4);
  return a;
}
Addr Addr::FromBytes16(const std::uint8_t* p) {
  Addr a;
  std::memcpy(a.b.data(), p, 16);
  a.v6 = true;
  return a;
}
std::uint32_t Addr::V4Host() const { return Load32(b.data()); }

std::string Addr::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (!v6) {
    ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

// Sums can be chained, but only the last piece may have an odd length, because an odd last byte is
// counted as the high half of a word.
std::uint32_t CsumAdd(std::uint32_t sum, const std::uint8_t* p, std::size_t n) {
  std::uint64_t s = 0;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // Sum 32-bit halves in network order via byte swapping at the end.
    s += (v & 0xffffffffu) + (v >> 32);
    p += 8;
    n -= 8;
  }
  // The 8-byte loop summed native-order words; fold to 16 bits and swap once.
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  std::uint32_t native = static_cast<std::uint32_t>(s);
  // One's-complement sums survive a byte swap: on a little-endian host the bytes 12 34 were added
  // as 0x3412, and the swap turns that into 0x1234.
  std::uint32_t net = ((native & 0xff) << 8) | ((native >> 8) & 0xff);
  std::uint64_t t = std::uint64_t(net) + sum;
  while (n >= 2) {
    t += Load16(p);
    p += 2;
    n -= 2;
  }
  if (n) t += std::uint32_t(p[0]) << 8;
  while (t >> 32) t = (t & 0xffffffffu) + (t >> 32);
  return static_cast<std::uint32_t>(t);
}

// Over data that includes its own correct checksum the sum folds to 0xffff, so the result is 0;
// both parsers test for that.
std::uint16_t CsumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::uint32_t PseudoSum(const Addr& src, const Addr& dst, std::uint8_t proto, std::uint32_t len) {
  std::uint32_t s = 0;
  // The family of src decides for both addresses, so dst must be of the same one.
  std::size_t n = src.v6 ? 16 : 4;
  s = CsumAdd(s, src.b.data(), n);
  s = CsumAdd(s, dst.b.data(), n);
  std::uint64_t t = s;
  t += proto;
  t += len & 0xffff;
  t += len >> 16;
  while (t >> 32) t = (t & 0xffffffffu) + (t >> 32);
  return static_cast<std::uint32_t>(t);
}

std::optional<IpPacket> ParseIp(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  IpPacket ip;
  unsigned version = pkt[0] >> 4;
  if (version == 4) {
    if (pkt.size() < 20) return std::nullopt;
    std::size_t ihl = (pkt[0] & 0x0f) * 4u;
    std::size_t total = Load16(&pkt[2]);
    // Bytes past the declared total, such as link padding, are allowed and cut off below.
    if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
    if (CsumFold(CsumAdd(0, pkt.data(), ihl)) != 0) return std::nullopt;
    std::uint16_t frag = Load16(&pkt[6]);
    // The more-fragments bit or a nonzero offset; the don't-fragment bit 0x4000 does not count.
    ip.fragment = (frag & 0x2000) != 0 || (frag & 0x1fff) != 0;
    ip.ttl = pkt[8];
    ip.proto = pkt[9];
    ip.src = Addr::FromBytes4(&pkt[12]);
    ip.dst = Addr::FromBytes4(&pkt[16]);
    ip.header = pkt.subspan(0, ihl);
    ip.transport = pkt.subspan(ihl, total - ihl);
    return ip;
  }
  if (version == 6) {
    if (pkt.size() < 40) return std::nullopt;
    std::size_t plen = Load16(&pkt[4]);
    if (40 + plen > pkt.size()) return std::nullopt;
    std::uint8_t next = pkt[6];
    ip.ttl = pkt[7];
    ip.src = Addr::FromBytes16(&pkt[8]);
    ip.dst = Addr::FromBytes16(&pkt[24]);
    std::size_t off = 40, end = 40 + plen;
    // Walk the extension headers we can skip.
    for (int guard = 0; guard < 8; ++guard) {
      if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
        if (off + 8 > end) return std::nullopt;
        // The length byte counts 8-byte units after the first: 0 means 8 bytes, 1 means 16.
        std::size_t len = (pkt[off + 1] + 1u) * 8u;
        next = pkt[off];
        off += len;
        if (off > end) return std::nullopt;
        continue;
      }
      if (next == 44) {  // fragment
        if (off + 8 > end) return std::nullopt;
        // Set by any fragment header, even one whose offset is zero with no more to come.
        ip.fragment = true;
        next = pkt[off];
        off += 8;
        continue;
      }
      break;
    }
    ip.proto = next;
    ip.header = pkt.subspan(0, off);
    ip.transport = pkt.subspan(off, end - off);
    return ip;
  }
  return std::nullopt;
}

std::optional<TcpSegment> ParseTcp(const IpPacket& ip, bool check_csum) {
  auto t = ip.transport;
  if (t.size() < 20) return std::nullopt;
  std::size_t off = (t[12] >> 4) * 4u;
  if (off < 20 || off > t.size()) return std::nullopt;
  if (check_csum) {
    std::uint32_t sum = PseudoSum(ip.src, ip.dst, kProtoTCP, static_cast<std::uint32_t>(t.size()));
    if (CsumFold(CsumAdd(sum, t.data(), t.size())) != 0) return std::nullopt;
  }
  TcpSegment s;
  s.src_port = Load16(&t[0]);
  s.dst_port = Load16(&t[2]);
  s.seq = Load32(&t[4]);
  s.ack = Load32(&t[8]);
  s.flags = t[13] & 0x3f;
  s.wnd = Load16(&t[14]);
  for (std::size_t i = 20; i < off;) {
    std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // A broken option list ends the option walk but keeps the segment, with the options read so
    // far.
    if (i + 1 >= off) break;
    std::size_t len = t[i + 1];
    if (len < 2 || i + len > off) break;
    if (kind == 2 && len == 4) s.mss = Load16(&t[i + 2]);
    // 14 is the largest shift TCP allows; a bigger one is treated as 14.
    if (kind == 3 && len == 3) s.wscale = t[i + 2] > 14 ? 14 : t[i + 2];
    if (kind == 4 && len == 2) s.sack_permitted = true;
    // Two bytes of kind and length, then 8 per block: lengths 10, 18, 26 and 34 pass, for one to
    // four blocks.
    if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
      for (std::size_t b = i + 2; b + 8 <= i + len && s.sack_count < s.sack.size(); b += 8) {
        s.sack[s.sack_count++] = SackBlock{Load32(&t[b]), Load32(&t[b + 4])};
      }
    }
    i += len;
  }
  s.payload = t.subspan(off);
  return s;
}

std::size_t WriteIpHeader(std::uint8_t* out, const Addr& src, const Addr& dst, std::uint8_t proto,
                            std::size_t payload_len, std::uint16_t ip_id) {
  if (!src.v6) {
    out[0] = 0x45;
    out[1] = 0;
    Store16(out + 2, static_cast<std::uint16_t>(20 + payload_len));
    Store16(out + 4, ip_id);
    Store16(out + 6, 0x4000);  // don't fragment
    out[8] = 64;
    out[9] = proto;
    // The field must be zero while the header is summed.
    Store16(out + 10, 0);
    std::memcpy(out + 12, src.b.data(), 4);
    std::memcpy(out + 16, dst.b.data(), 4);
    Store16(out + 10, CsumFold(CsumAdd(0, out, 20)));
    return 20;
  }
  Store32(out, 0x60000000);
  Store16(out + 4, static_cast<std::uint16_t>(payload_len));
  out[6] = proto;
  out[7] = 64;
  std::memcpy(out + 8, src.b.data(), 16);
  std::memcpy(out + 24, dst.b.data(), 16);
  return 40;
}

// Must add up the same options as FinishTcp() writes, since callers place the payload by it. Each
// is padded to a multiple of 4 bytes, and all together give 20 + 12 + 28 = 60, the most the 4-bit
// header length can express.
std::size_t TcpHeaderLen(const TcpOut& t) {
  std::size_t n = 20;
  if (t.mss) n += 4;
  if (t.wscale >= 0) n += 4;  // NOP + 3-byte option
  if (t.sack_permitted) n += 4;  // NOP NOP + 2-byte option
  if (!t.sack.empty()) n += 4 + 8 * std::min<std::size_t>(t.sack.size(), 3);  // NOP NOP + blocks
  return n;
}

std::size_t FinishTcp(std::uint8_t* out, const Addr& src, const Addr& dst, const TcpOut& t, std::size_t payload_len,
                       std::uint16_t ip_id, bool partial_csum) {
  std::size_t ihl = IpHeaderLen(src);
  std::size_t thl = TcpHeaderLen(t);
  std::uint8_t* h = out + ihl;
  Store16(h, t.src_port);
  Store16(h + 2, t.dst_port);
  Store32(h + 4, t.seq);
  Store32(h + 8, t.ack);
  h[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  h[13] = t.flags;
  Store16(h + 14, t.wnd);
  Store16(h + 16, 0);
  Store16(h + 18, 0);
  std::size_t o = 20;
  if (t.mss) {
    h[o] = 2;
    h[o + 1] = 4;
    Store16(h + o + 2, t.mss);
    o += 4;
  }
  if (t.wscale >= 0) {
    h[o] = 1;
    h[o + 1] = 3;
    h[o + 2] = 3;
    h[o + 3] = static_cast<std::uint8_t>(t.wscale);
    o += 4;
  }
  if (t.sack_permitted) {
    h[o] = 1;
    h[o + 1] = 1;
    h[o + 2] = 4;
    h[o + 3] = 2;
    o += 4;
  }
  if (!t.sack.empty()) {
    const std::size_t n = std::min<std::size_t>(t.sack.size(), 3);
    h[o] = 1;
    h[o + 1] = 1;
    h[o + 2] = 5;
    h[o + 3] = static_cast<std::uint8_t>(2 + 8 * n);
    o += 4;
    for (std::size_t b = 0; b < n; ++b, o += 8) {
      Store32(h + o, t.sack[b].start);
      Store32(h + o + 4, t.sack[b].end);
    }
  }
  std::size_t tlen = thl + payload_len;
  std::uint32_t sum = PseudoSum(src, dst, kProtoTCP, static_cast<std::uint32_t>(tlen));
  if (partial_csum) {
    // The folded sum itself, not its complement: the device adds the segment's bytes to it.
    Store16(h + 16, static_cast<std::uint16_t>(~CsumFold(sum)));
  } else {
    // Reads the payload too, so it has to be in place by now.
    Store16(h + 16, CsumFold(CsumAdd(sum, h, tlen)));
  }
  WriteIpHeader(out, src, dst, kProtoTCP, tlen, ip_id);
  return ihl + tlen;
}

std::optional<UdpDatagram> ParseUdp(const IpPacket& ip, bool check_csum) {
  auto t = ip.transport;
  if (t.size() < kUdpHeaderLen) return std::nullopt;
  std::size_t len = Load16(&t[4]);
  if (len < kUdpHeaderLen || len > t.size()) return std::nullopt;
  t = t.first(len);
  std::uint16_t csum = Load16(&t[6]);
  // IPv4 lets a sender leave the checksum out; IPv6 does not.
  if (check_csum && (csum != 0 || ip.dst.v6)) {
    std::uint32_t sum = PseudoSum(ip.src, ip.dst, kProtoUDP, static_cast<std::uint32_t>(len));
    if (CsumFold(CsumAdd(sum, t.data(), t.size())) != 0) return std::nullopt;
  }
  return UdpDatagram{Load16(&t[0]), Load16(&t[2]), t.subspan(kUdpHeaderLen)};
}

std::size_t FinishUdp(std::uint8_t* out, const Addr& src, const Addr& dst, std::uint16_t src_port,
                      std::uint16_t dst_port, std::size_t payload_len, std::uint16_t ip_id) {
  std::size_t ihl = IpHeaderLen(src);
  std::size_t len = kUdpHeaderLen + payload_len;
  std::uint8_t* h = out + ihl;
  Store16(h, src_port);
  Store16(h + 2, dst_port);
  Store16(h + 4, static_cast<std::uint16_t>(len));
  Store16(h + 6, 0);
  std::uint16_t c = CsumFold(CsumAdd(PseudoSum(src, dst, kProtoUDP, static_cast<std::uint32_t>(len)), h, len));
  Store16(h + 6, c == 0 ? 0xffff : c);  // 0 would mean "no checksum"
  WriteIpHeader(out, src, dst, kProtoUDP, len, ip_id);
  return ihl + len;
}

}  // namespace tw::netstack
