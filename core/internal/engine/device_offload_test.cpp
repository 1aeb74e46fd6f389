// What the tunnel device is told about the stack's packets: cut as the kernel cuts a super-segment
// (tcp_gso_segment), every piece parses with a finished checksum and the stream comes out whole,
// with and without offloads, over IPv4 and IPv6.
#include "core/internal/engine/device_offload.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/internal/netstack/testing/stack_driver.h"

namespace tw::engine {
namespace {

using namespace netstack;
using netstack::testing::Harness;
using netstack::testing::kModes;
using netstack::testing::Options;
using netstack::testing::Pattern;
using namespace netstack::tcpflag;

// The kernel's cut of a super-segment (tcp_gso_segment): headers copied, sequence numbers, lengths
// and IDs advanced, FIN and PSH on the last piece only, and each piece's checksum finished from
// the partial one with the length changed.
std::vector<std::vector<std::uint8_t>> Cut(std::span<const std::uint8_t> pkt, const tunnel::Offload& o) {
  std::vector<std::vector<std::uint8_t>> out;
  if (o.Plain()) return {{pkt.begin(), pkt.end()}};
  std::size_t hdr = o.hdr_len, ihl = o.csum_start, payload = pkt.size() - hdr;
  std::size_t step = o.gso == tunnel::Gso::kNone ? payload : o.gso_size;
  std::uint16_t partial = Load16(pkt.data() + ihl + o.csum_offset);
  std::uint32_t old_len = static_cast<std::uint32_t>(pkt.size() - ihl);
  for (std::size_t at = 0; at < payload || (payload == 0 && out.empty()); at += step) {
    std::size_t len = std::min(step, payload - at);
    std::vector<std::uint8_t> p(pkt.begin(), pkt.begin() + static_cast<long>(hdr));
    p.insert(p.end(), pkt.begin() + static_cast<long>(hdr + at), pkt.begin() + static_cast<long>(hdr + at + len));
    std::uint8_t* th = p.data() + ihl;
    if ((p[0] >> 4) == 4) {
      Store16(&p[2], static_cast<std::uint16_t>(p.size()));
      Store16(&p[4], static_cast<std::uint16_t>(Load16(&p[4]) + out.size()));
      Store16(&p[10], 0);
      Store16(&p[10], CsumFold(CsumAdd(0, p.data(), ihl)));
    } else {
      Store16(&p[4], static_cast<std::uint16_t>(p.size() - 40));
    }
    Store32(th + 4, Load32(th + 4) + static_cast<std::uint32_t>(at));
    if (at + len < payload) th[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (o.needs_csum) {
      std::uint32_t new_len = static_cast<std::uint32_t>(p.size() - ihl);
      std::uint32_t sum = partial + (0xffffu - (old_len & 0xffff)) + new_len;
      Store16(th + o.csum_offset, static_cast<std::uint16_t>(~CsumFold(sum)));
      Store16(th + o.csum_offset, CsumFold(CsumAdd(0, th, p.size() - ihl)));
    }
    out.push_back(std::move(p));
  }
  return out;
}

TEST(DeviceOffload, TheDeviceIsToldHowToCutAndFinish) {
  for (const auto& m : kModes) {
    Harness h(Options(m), m.v6);
    std::uint32_t iss = h.Establish(1000, 7, 65535);
    h.Write(Pattern(5500));
    h.Conn().ShutdownWrite();
    std::size_t pieces = 0;
    std::uint32_t next = iss;
    std::string stream;
    bool fin = false;
    std::set<std::uint16_t> ids;  // IPv4: no two pieces on the wire share one
    while (!h.stack.Out().empty()) {
      auto pkt = h.stack.Out().front();
      auto o = DeviceOffload(pkt, h.stack.Out().FrontMeta());
      auto whole = ParseIp(pkt);
      ASSERT_TRUE(whole);
      bool data = whole->transport.size() > 20;
      if (!m.offload || !data) {
        EXPECT_TRUE(o.Plain()) << m.name;  // the FIN alone goes with a complete checksum
      } else {
        EXPECT_TRUE(o.needs_csum) << m.name;
        if (whole->transport.size() - 20 > 1000) {  // more than one piece: the device cuts it
          EXPECT_EQ(o.gso, m.v6 ? tunnel::Gso::kTcpV6 : tunnel::Gso::kTcpV4) << m.name;
          EXPECT_EQ(o.gso_size, 1000) << m.name;
        } else {
          EXPECT_EQ(o.gso, tunnel::Gso::kNone) << m.name;
        }
        EXPECT_EQ(o.csum_start, m.v6 ? 40 : 20) << m.name;
        EXPECT_EQ(o.csum_offset, 16) << m.name;
        EXPECT_EQ(o.hdr_len, o.csum_start + 20) << m.name;
      }
      for (const auto& p : Cut(pkt, o)) {
        ++pieces;
        EXPECT_LE(p.size(), 1500u) << m.name;
        if (!m.v6) ids.insert(Load16(&p[4]));
        auto ip = ParseIp(p);
        ASSERT_TRUE(ip) << m.name;
        auto seg = ParseTcp(*ip);
        ASSERT_TRUE(seg) << m.name << ": piece " << pieces << " fails its checksum";
        EXPECT_EQ(seg->seq, next) << m.name;
        EXPECT_FALSE(fin) << m.name << ": data after the FIN";
        next += static_cast<std::uint32_t>(seg->payload.size());
        stream.append(reinterpret_cast<const char*>(seg->payload.data()), seg->payload.size());
        fin = seg->Has(kFin);
      }
      h.stack.Out().Pop();
    }
    EXPECT_EQ(stream, Pattern(5500)) << m.name;
    EXPECT_TRUE(fin) << m.name;
    EXPECT_EQ(pieces, 7u) << m.name;  // five of 1000 bytes, one of 500, the FIN
    if (!m.v6) {
      EXPECT_EQ(ids.size(), pieces) << m.name;
    }

    // Pure ACKs carry a complete checksum in both modes.
    h.Send({.ack = iss, .data = "x"});
    ASSERT_FALSE(h.stack.Out().empty());
    EXPECT_TRUE(DeviceOffload(h.stack.Out().front(), h.stack.Out().FrontMeta()).Plain()) << m.name;
  }
}

}  // namespace
}  // namespace tw::engine
