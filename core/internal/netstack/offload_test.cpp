// The stack with and without device offloads: the same byte stream either way, as MSS-sized
// packets or as super-segments that a device cuts exactly as the kernel does; big inbound segments
// with partial checksums; the out queue's ring of mixed sizes, and what it holds once empty.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "core/internal/netstack/testing/stack_driver.h"

namespace tw::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::kModes;
using testing::Mode;
using testing::Options;
using testing::Pattern;
using testing::Seg;
using namespace tcpflag;

// The phone's side of the byte stream: what arrived, by sequence number, duplicates ignored.
struct Receiver {
  std::uint32_t base;
  std::map<std::uint32_t, std::string> parts;
  void Add(const Seg& s) {
    if (!s.data.empty()) parts.emplace(s.seq, s.data);
  }
  // Bytes in order from `base` up to the first hole.
  std::string Stream() const {
    std::string out;
    for (const auto& [seq, data] : parts) {
      std::uint32_t at = base + static_cast<std::uint32_t>(out.size());
      if (static_cast<std::int32_t>(seq - at) > 0) break;
      std::uint32_t skip = at - seq;
      if (skip < data.size()) out += data.substr(skip);
    }
    return out;
  }
};

// What a segment must look like in each mode: within one MSS and plain, or a super-segment the
// device is told to cut into MSS pieces, without a runt piece unless it is the end of the data.
void CheckShape(const Mode& m, const Seg& s, std::uint32_t mss, bool last_of_data) {
  if (s.data.empty()) return;
  if (!m.offload) {
    EXPECT_LE(s.data.size(), mss) << m.name;
    EXPECT_FALSE(s.meta.csum_partial) << m.name;
    return;
  }
  EXPECT_TRUE(s.meta.csum_partial) << m.name;
  EXPECT_LE(s.data.size(), 65495u) << m.name;
  EXPECT_EQ(s.meta.gso_size, s.data.size() > mss ? mss : 0u) << m.name << " " << s.Str();
  if (!last_of_data) {
    EXPECT_EQ(s.data.size() % mss, 0u) << m.name << " " << s.Str();
  }
}

TEST(Offload, TheSameStreamAsMssPacketsOrSuperSegments) {
  for (const auto& m : kModes) {
    Harness h(Options(m), m.v6);
    std::uint32_t iss = h.Establish(1000, 7, 65535);  // window 8 MB: only cwnd limits
    const std::string data = Pattern(200000);
    h.Write(data);
    auto first = h.Take();
    // The initial window of ten segments: ten packets, or two of five pieces that the device
    // cuts (a window goes out in at least two packets, so that one lost leaves a SACK behind).
    ASSERT_EQ(first.size(), m.offload ? 2u : 10u) << m.name;
    EXPECT_EQ(first[0].data.size(), m.offload ? 5000u : 1000u) << m.name;
    EXPECT_EQ(first[0].meta.gso_size, m.offload ? 1000u : 0u) << m.name;

    Receiver rx{iss, {}};
    std::vector<Seg> flight = first;
    std::size_t packets = first.size();
    for (int round = 0; round < 100 && rx.Stream().size() < data.size(); ++round) {
      for (const auto& s : flight) {
        CheckShape(m, s, 1000, s.seq + s.data.size() == iss + data.size());
        rx.Add(s);
      }
      h.Send({.ack = iss + static_cast<std::uint32_t>(rx.Stream().size())});
      flight = h.Take();
      packets += flight.size();
    }
    EXPECT_EQ(rx.Stream(), data) << m.name;
    if (m.offload) {
      EXPECT_LT(packets, 20u) << m.name;  // 200 KB in a handful of super-segments
    } else {
      EXPECT_GE(packets, 200u) << m.name;
    }
    EXPECT_EQ(h.stack.Stats().dropped_out, 0u) << m.name;
  }
}

TEST(Offload, LossIsRepairedInBothModes) {
  for (const auto& m : kModes) {
    Harness h(Options(m), m.v6);
    std::uint32_t iss = h.Establish(1000, 7, 65535);
    const std::string data = Pattern(60000);
    h.Write(data);
    Receiver rx{iss, {}};
    auto first = h.Take();
    // The first MSS of the flight is lost; what came after draws duplicate ACKs.
    for (const auto& s : first) {
      if (s.seq == iss) {
        Seg rest = s;
        if (rest.data.size() <= 1000) continue;
        rest.seq += 1000;
        rest.data = rest.data.substr(1000);
        rx.Add(rest);
      } else {
        rx.Add(s);
      }
    }
    for (int i = 0; i < 3; ++i) h.Send({.ack = iss});
    auto fast = h.Take();
    ASSERT_FALSE(fast.empty()) << m.name;
    EXPECT_EQ(fast[0].seq, iss) << m.name;  // just the hole, long before the RTO
    EXPECT_EQ(fast[0].data.size(), 1000u) << m.name;
    for (const auto& s : fast) rx.Add(s);
    ASSERT_EQ(rx.Stream().size(), 10000u) << m.name;

    // The ACK that ends recovery lets new data go; all of it is lost.
    h.Send({.ack = iss + 10000});
    auto lost = h.Take();
    ASSERT_FALSE(lost.empty()) << m.name;
    h.Advance(250ms);
    auto rto = h.Take();
    ASSERT_EQ(rto.size(), 1u) << m.name;  // back to a window of one segment
    EXPECT_EQ(rto[0].seq, iss + 10000) << m.name;
    EXPECT_EQ(rto[0].data.size(), 1000u) << m.name;
    EXPECT_EQ(rto[0].meta.gso_size, 0u) << m.name;

    std::vector<Seg> flight = rto;
    for (int round = 0; round < 100 && rx.Stream().size() < data.size(); ++round) {
      for (const auto& s : flight) {
        CheckShape(m, s, 1000, s.seq + s.data.size() == iss + data.size());
        rx.Add(s);
      }
      h.Send({.ack = iss + static_cast<std::uint32_t>(rx.Stream().size())});
      flight = h.Take();
    }
    EXPECT_EQ(rx.Stream(), data) << m.name;
    EXPECT_GE(h.stack.Stats().fast_retransmits, 1u) << m.name;
    EXPECT_GE(h.stack.Stats().timeouts, 1u) << m.name;
  }
}

TEST(Offload, ABigInboundSegmentIsTakenAsOne) {
  for (bool v6 : {false, true}) {
    Harness h({}, v6);
    h.partial_in = true;
    std::uint32_t iss = h.Establish(1460, 7, 65535);
    const std::string big = Pattern(60000);
    h.Send({.flags = kAck | kPsh, .ack = iss, .data = big});
    auto ack = h.TakeOne();
    EXPECT_EQ(ack.ack, 1001u + 60000) << v6;
    ASSERT_EQ(h.Conn().Readable(), 60000u) << v6;
    std::string got(60000, '\0');
    h.Conn().Read({reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
    EXPECT_EQ(got, big) << v6;
    EXPECT_EQ(h.stack.Stats().bad_packets, 0u) << v6;
    h.stack.Flush(h.now);
    h.Take();  // the window update

    // The same kind of segment without the device's word for its partial checksum is dropped.
    std::vector<std::uint8_t> buf(100 + big.size());
    TcpOut t{h.phone_port, h.port, 1001 + 60000, iss, kAck, 65535};
    std::memcpy(buf.data() + IpHeaderLen(h.phone) + 20, big.data(), big.size());
    std::size_t n = FinishTcp(buf.data(), h.phone, h.fake, t, big.size(), 1, true);
    h.stack.Inject({buf.data(), n}, h.now, false);
    h.stack.Flush(h.now);
    h.ExpectNothing();
    EXPECT_EQ(h.Conn().Readable(), 0u) << v6;
    EXPECT_EQ(h.stack.Stats().bad_packets, 1u) << v6;
  }
}

TEST(PacketRing, OneRingForBigAndSmallPacketsInOrder) {
  PacketRing q(3, 10000);
  std::vector<std::pair<std::size_t, std::uint8_t>> queued;  // size, fill byte
  auto push = [&](std::size_t n, std::uint8_t fill) {
    std::uint8_t* p = q.Acquire(n);
    if (p == nullptr) return false;
    std::memset(p, fill, n);
    q.Commit(n, OutMeta{static_cast<std::uint16_t>(n), n > 1000, 0, 0});
    queued.emplace_back(n, fill);
    return true;
  };
  auto pop_check = [&] {
    ASSERT_FALSE(q.empty());
    auto [n, fill] = queued.front();
    queued.erase(queued.begin());
    auto f = q.front();
    ASSERT_EQ(f.size(), n);
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [fill = fill](std::uint8_t b) { return b == fill; }));
    EXPECT_EQ(q.FrontMeta().gso_size, n);
    q.Pop();
  };
  EXPECT_FALSE(push(10001, 0));  // never fits
  for (std::uint8_t i = 10; i < 13; ++i) EXPECT_TRUE(push(10, i));
  EXPECT_TRUE(q.Full());
  EXPECT_FALSE(push(10, 13));  // every slot taken, bytes to spare
  while (!queued.empty()) pop_check();
  EXPECT_TRUE(push(4000, 1));
  EXPECT_TRUE(push(4000, 2));
  EXPECT_FALSE(q.HasRoom(3000));  // 2000 left at the end, none before the oldest
  pop_check();
  EXPECT_TRUE(push(3000, 3));   // wraps to the start, in front of the oldest
  EXPECT_FALSE(push(1500, 4));  // 1000 between the newest and the oldest
  EXPECT_TRUE(push(1000, 5));
  EXPECT_FALSE(q.HasRoom(1));  // the ring is full up to the oldest packet
  while (!queued.empty()) pop_check();
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(push(10000, 7));  // empty again: the whole ring
  pop_check();
}

// Resident pages of [p, p + len), page aligned; mincore's vector type differs between systems.
template <typename A, typename V>
std::vector<bool> Resident(int (*mincore)(A, std::size_t, V*), const std::uint8_t* p, std::size_t len) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<V> v(len / page);
  EXPECT_EQ(mincore((A)(p), len, v.data()), 0);
  std::vector<bool> out;
  for (V b : v) out.push_back((b & 1) != 0);
  return out;
}

std::size_t Count(const std::vector<bool>& v) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), true)); }

// A ring that carried many megabytes gives its pages back once it is empty, but for its first ones,
// and still carries packets intact afterwards.
TEST(PacketRing, GivesItsMemoryBackWhenEmpty) {
  constexpr std::size_t kBytes = 4 << 20;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::size_t packet, backlog;  // packet size, packets kept waiting while it runs
  };
  for (const Case& c : {Case{"a long transfer walks the ring", 65000, 16}, Case{"filled up", 16000, 4096},
                        Case{"small packets", 1500, 400}}) {
    PacketRing q(4096, kBytes);
    std::uint8_t* base = q.Acquire(1);  // an empty ring starts at its front
    ASSERT_NE(base, nullptr);
    std::size_t carried = 0;
    std::uint8_t fill = 0;
    std::vector<std::uint8_t> fills;  // of the packets waiting
    while (carried < (64u << 20)) {
      while (q.size() < c.backlog) {
        std::uint8_t* p = q.Acquire(c.packet);
        if (p == nullptr) break;
        std::memset(p, ++fill, c.packet);
        q.Commit(c.packet);
        fills.push_back(fill);
      }
      auto f = q.front();
      ASSERT_EQ(f.size(), c.packet) << c.name;
      ASSERT_EQ(f.back(), fills.front()) << c.name;
      fills.erase(fills.begin());
      q.Pop();
      carried += c.packet;
    }
    EXPECT_GT(Count(Resident(::mincore, base, kBytes)) * page, kBytes / 2) << c.name << ": the ring was in use";
    while (!q.empty()) q.Pop();
    auto after = Resident(::mincore, base, kBytes);
    EXPECT_LE(Count(after) * page, PacketRing::kKeep) << c.name;
    EXPECT_TRUE(after.front()) << c.name << ": the first pages stay for the next burst";
    // The pages given back come again as needed.
    for (std::uint8_t i = 1; q.HasRoom(c.packet); ++i) {
      std::memset(q.Acquire(c.packet), i, c.packet);
      q.Commit(c.packet);
    }
    for (std::uint8_t i = 1; !q.empty(); ++i, q.Pop()) {
      auto f = q.front();
      ASSERT_TRUE(std::all_of(f.begin(), f.end(), [i](std::uint8_t b) { return b == i; })) << c.name;
    }
  }
}

}  // namespace
}  // namespace tw::netstack
