/*
 * Checks the checksum against a plain byte-pair sum, then builds packets with FinishTcp() and
 * reads them back with ParseIp() and ParseTcp(), intact, with a partial checksum and damaged. Each
 * test makes its own buffers, so they share nothing and can run in any order.
 */
#include "core/internal/netstack/packet.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tw::netstack {
namespace {

TEST(Checksum, MatchesTheReferenceSumOnEveryLengthAndOffset) {
  std::vector<std::uint8_t> data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t len = 0; len < 200; ++len) {
    // The nonzero start shows that the incoming sum is carried through; lengths up to 199 cover
    // the 8-byte loop with every remainder from 0 to 7.
    std::uint64_t ref = 0x1234;
    for (std::size_t i = 0; i + 1 < len; i += 2) ref += std::uint32_t(data[i]) << 8 | data[i + 1];
    if (len % 2) ref += std::uint32_t(data[len - 1]) << 8;
    while (ref >> 16) ref = (ref & 0xffff) + (ref >> 16);
    EXPECT_EQ(CsumFold(CsumAdd(0x1234, data.data(), len)), static_cast<std::uint16_t>(~ref & 0xffff)) << len;
  }
}

TEST(Packet, TcpRoundTripWithOptions) {
  Addr src = Addr::V4(0xC0A80132), dst = Addr::V4(0xC6120002);
  std::uint8_t buf[128] = {};
  // The last three values are the window, the MSS and the window scale, so the TCP header is 20 +
  // 4 + 4 = 28 bytes and the packet 48.
  TcpOut t{40000, 443, 1000, 2000, tcpflag::kSyn | tcpflag::kAck, 512, 1460, 7};
  std::size_t n = FinishTcp(buf, src, dst, t, 0, 9);
  auto ip = ParseIp({buf, n});
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src, src);
  EXPECT_EQ(ip->dst.ToString(), "198.18.0.2");
  EXPECT_EQ(ip->proto, kProtoTCP);
  auto seg = ParseTcp(*ip);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->src_port, 40000);
  EXPECT_EQ(seg->seq, 1000u);
  EXPECT_EQ(seg->ack, 2000u);
  EXPECT_EQ(seg->mss, 1460);
  EXPECT_EQ(seg->wscale, 7);
  EXPECT_EQ(seg->wnd, 512u);
  // A flipped bit fails the checksum.
  buf[n - 1] ^= 1;
  // Without payload the last byte is the window scale option's value; the IP header checksum does
  // not cover it, so ParseIp() still succeeds.
  EXPECT_FALSE(ParseTcp(*ParseIp({buf, n})));
}

// A partial checksum finished the way a device does (summing from the TCP header on, the
// pseudo-header sum already in the field) gives exactly the complete one.
TEST(Packet, PartialChecksumFinishedByTheDeviceIsTheFullOne) {
  std::array<std::uint8_t, 16> a6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50};
  std::array<std::uint8_t, 16> b6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
  const std::pair<Addr, Addr> pairs[] = {{Addr::V4(0xC0A80132), Addr::V4(0xC6120002)},
                                         {Addr::FromBytes16(a6.data()), Addr::FromBytes16(b6.data())}};
  for (const auto& [src, dst] : pairs) {
    for (std::size_t len : {0, 1, 1459, 60001}) {
      std::vector<std::uint8_t> full(100 + len), partial;
      std::size_t hl = IpHeaderLen(src);
      for (std::size_t i = 0; i < len; ++i) full[hl + 20 + i] = static_cast<std::uint8_t>(i * 31 + 5);
      // Same payload in both, so after the two calls only the TCP checksum field can differ.
      partial = full;
      TcpOut t{443, 40000, 0x89abcdef, 0x01234567, tcpflag::kAck | tcpflag::kPsh, 1000};
      std::size_t n = FinishTcp(full.data(), src, dst, t, len, 7);
      ASSERT_EQ(FinishTcp(partial.data(), src, dst, t, len, 7, true), n);
      auto ip = ParseIp({partial.data(), n});
      ASSERT_TRUE(ip) << len;
      auto unchecked = ParseTcp(*ip, false);
      ASSERT_TRUE(unchecked) << len;
      EXPECT_EQ(unchecked->seq, 0x89abcdefu);
      EXPECT_EQ(unchecked->payload.size(), len);
      if (len > 0) {
        EXPECT_FALSE(ParseTcp(*ip)) << len << ": a partial checksum does not pass as a full one";
      }
      std::uint8_t* th = partial.data() + hl;
      // The sum starts from 0 because the pseudo-header sum is already among the bytes added.
      Store16(th + 16, CsumFold(CsumAdd(0, th, n - hl)));
      EXPECT_EQ(partial, full) << (src.v6 ? "v6 " : "v4 ") << len;
    }
  }
}

// Each case spoils a copy of one valid 40-byte packet. Total length 200 and header length 16
// (0x44) are refused before the header checksum is looked at, so those cases do test the length
// rules.
TEST(Packet, RejectsMalformed) {
  std::uint8_t buf[64] = {};
  Addr a = Addr::V4(1), b = Addr::V4(2);
  TcpOut t{1, 2, 3, 4, tcpflag::kAck, 5};
  std::size_t n = FinishTcp(buf, a, b, t, 0, 1);
  struct Case {
    const char* name;
    std::size_t len;
    std::function<void(std::uint8_t*)> edit;
  } cases[] = {
      {"truncated", 19, [](std::uint8_t*) {}},
      {"total length beyond data", n, [](std::uint8_t* p) { Store16(p + 2, 200); }},
      {"bad header checksum", n, [](std::uint8_t* p) { p[10] ^= 0xff; }},
      {"header length below 20", n, [](std::uint8_t* p) { p[0] = 0x44; }},
      {"version 5", n, [](std::uint8_t* p) { p[0] = 0x55; }},
  };
  for (const auto& c : cases) {
    std::uint8_t copy[64];
    std::memcpy(copy, buf, sizeof copy);
    c.edit(copy);
    EXPECT_FALSE(ParseIp({copy, c.len})) << c.name;
  }
  // The twelve unset bytes are zero and shorten to "::".
  EXPECT_EQ(Addr::FromBytes16(std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8}.data()).ToString(), "2001:db8::");
}

}  // namespace
}  // namespace tw::netstack
