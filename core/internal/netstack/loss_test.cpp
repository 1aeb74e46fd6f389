// Loss recovery with SACK, packet in and packet out: what the stack sends again for a lost piece,
// a burst of losses, a lost retransmission, a lost packet of the window, reordering and a lost
// tail, with and without offloads.
#include <gtest/gtest.h>

#include <set>

#include "core/internal/netstack/testing/stack_driver.h"

namespace tw::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::Seg;
using namespace tcpflag;

constexpr std::uint32_t kMss = 1000;

// A connection whose phone offers SACK, with `bytes` written and the first flight taken; the
// round trip is 5 ms on the fake clock.
struct Lossy {
  explicit Lossy(bool offload, std::size_t bytes) : h(Opts(offload)) {
    h.sack_in = true;
    h.Send({.flags = kSyn, .seq = 1000, .mss = kMss, .wscale = 7});
    Seg synack = h.TakeOne();
    EXPECT_TRUE(synack.sack_permitted);
    iss = synack.seq + 1;
    h.Advance(5ms);
    h.Send({.ack = iss, .wnd = 2048});  // 2048 << 7: a window that never limits
    h.Write(std::string(bytes, 'x'));
    auto first = h.Take();
    for (const auto& s : first) {
      if (!s.data.empty()) packet_ends.push_back(s.seq - iss + static_cast<std::uint32_t>(s.data.size()));
    }
    sent = Pieces(first);
  }
  static StackOptions Opts(bool offload) {
    StackOptions o;
    o.offload = offload;
    o.snd_buffer = 1 << 20;
    return o;
  }
  // Data segments cut into MSS pieces (what the device does with a super-segment): their offsets.
  std::vector<std::uint32_t> Pieces(const std::vector<Seg>& segs) const {
    std::vector<std::uint32_t> out;
    for (const auto& s : segs) {
      for (std::uint32_t off = 0; off < s.data.size(); off += kMss) out.push_back(s.seq - iss + off);
    }
    return out;
  }
  void Ack(std::uint32_t upto, std::vector<std::pair<std::uint32_t, std::uint32_t>> sacked = {}) {
    std::vector<SackBlock> b;
    for (auto [from, to] : sacked) b.push_back({iss + from, iss + to});
    h.Send({.ack = iss + upto, .wnd = 2048, .sack = b});
  }
  // Segments sent again: those starting below `below`; each checked to be one MSS piece at most.
  std::vector<std::uint32_t> Resent(const std::vector<Seg>& segs, std::uint32_t below) const {
    std::vector<std::uint32_t> out;
    for (const auto& s : segs) {
      if (s.data.empty() || s.seq - iss >= below) continue;
      EXPECT_LE(s.data.size(), kMss) << "a retransmission bigger than one piece";
      out.push_back(s.seq - iss);
    }
    return out;
  }
  // The phone acknowledges the first two pieces; returns the end of what was sent by then.
  std::uint32_t AckFirstTwo() {
    Ack(2000);
    return std::max(10 * kMss, Highest(Pieces(h.Take())));
  }
  std::uint32_t Highest(const std::vector<std::uint32_t>& pieces) const {
    return pieces.empty() ? 0 : *std::max_element(pieces.begin(), pieces.end()) + kMss;
  }

  Harness h;
  std::uint32_t iss = 0;
  std::vector<std::uint32_t> sent;
  std::vector<std::uint32_t> packet_ends;  // of the first flight's data packets, as they left
};

class Loss : public ::testing::TestWithParam<bool> {};

TEST_P(Loss, OneLostPieceIsSentAgainAloneAndAtOnce) {
  Lossy c(GetParam(), 40000);
  ASSERT_EQ(c.Highest(c.sent), 10 * kMss);  // the initial window
  // Piece 2 is lost; the phone SACKs 3, 4 and 5 as they come.
  std::uint32_t top = c.AckFirstTwo();
  std::vector<std::uint32_t> resent;
  for (std::uint32_t end : {4000u, 5000u, 6000u}) {
    c.Ack(2000, {{3000, end}});
    auto v = c.Resent(c.h.Take(), top);
    resent.insert(resent.end(), v.begin(), v.end());
  }
  EXPECT_EQ(resent, std::vector<std::uint32_t>{2000});
  EXPECT_EQ(c.h.stack.Stats().timeouts, 0u);
  // Everything arrives: the stream goes on with new data, nothing sent twice more.
  c.Ack(top);
  auto after = c.h.Take();
  EXPECT_TRUE(c.Resent(after, top).empty());
  EXPECT_FALSE(after.empty());
}

TEST_P(Loss, ABurstOfLostPiecesIsSentAgainInOneRoundTrip) {
  Lossy c(GetParam(), 40000);
  std::uint32_t top = c.AckFirstTwo();
  // Pieces 2, 3 and 4 lost; the rest of the flight arrives within the same round trip.
  c.Ack(2000, {{5000, 10000}});
  auto resent = c.Resent(c.h.Take(), top);
  c.Ack(2000, {{5000, top}});
  for (auto off : c.Resent(c.h.Take(), top)) resent.push_back(off);
  EXPECT_EQ(resent, (std::vector<std::uint32_t>{2000, 3000, 4000}));
  EXPECT_EQ(c.h.stack.Stats().timeouts, 0u);
}

TEST_P(Loss, ALostRetransmissionIsSentAgainWithoutATimeout) {
  Lossy c(GetParam(), 60000);
  c.Ack(1000);
  c.h.Take();
  c.Ack(1000, {{2000, 5000}});
  auto first = c.h.Take();
  std::uint32_t top = 11 * kMss;
  ASSERT_EQ(c.Resent(first, 2000), std::vector<std::uint32_t>{1000});
  std::uint32_t high = std::max(top, c.Highest(c.Pieces(first)));
  // The copy is lost too: data sent after it keeps arriving, the hole stays.
  std::vector<std::uint32_t> again;
  for (int round = 0; round < 4 && again.empty(); ++round) {
    c.Ack(1000, {{2000, high}});
    auto v = c.h.Take();
    for (auto off : c.Resent(v, 2000)) again.push_back(off);
    high = std::max(high, c.Highest(c.Pieces(v)));
  }
  EXPECT_EQ(again, std::vector<std::uint32_t>{1000});
  EXPECT_EQ(c.h.stack.Stats().timeouts, 0u);
}

// A link drops whole packets, super-segments included. The window leaves in several, so losing
// one leaves the others to be SACKed, and recovery starts at once instead of after a probe.
TEST_P(Loss, AWindowLeavesInSeveralPacketsSoOneLostLeavesSacks) {
  Lossy c(GetParam(), 10000);
  ASSERT_GE(c.packet_ends.size(), 2u);
  const std::uint32_t lost_end = c.packet_ends.front();
  c.Ack(0, {{lost_end, 10000}});
  std::vector<std::uint32_t> want;
  for (std::uint32_t off = 0; off < lost_end; off += kMss) want.push_back(off);
  EXPECT_EQ(c.Resent(c.h.Take(), 10000), want);
  EXPECT_EQ(c.h.stack.Stats().probes, 0u);
  EXPECT_EQ(c.h.stack.Stats().timeouts, 0u);
}

TEST_P(Loss, ReorderingBelowTheThresholdSendsNothingAgain) {
  Lossy c(GetParam(), 40000);
  std::uint32_t top = c.AckFirstTwo();
  // Piece 3 overtakes piece 2, which then arrives: no loss.
  c.Ack(2000, {{3000, 4000}});
  EXPECT_TRUE(c.Resent(c.h.Take(), top).empty());
  c.Ack(4000);
  EXPECT_TRUE(c.Resent(c.h.Take(), top).empty());
  EXPECT_EQ(c.h.stack.Stats().retransmits, 0u);
}

TEST_P(Loss, ALostTailIsFoundByAProbeBeforeTheTimeout) {
  Lossy c(GetParam(), 5000);
  ASSERT_EQ(c.Highest(c.sent), 5000u);
  c.h.Advance(5ms);
  // The last two pieces are lost: nothing comes back for them.
  c.Ack(3000);
  c.h.ExpectNothing();
  c.h.Advance(20ms);  // two round trips of silence, well before the 200 ms timeout
  auto probe = c.Resent(c.h.Take(), 5000);
  ASSERT_EQ(probe, std::vector<std::uint32_t>{4000});  // the last piece
  // Its SACK shows the hole before it, which goes out at once.
  c.Ack(3000, {{4000, 5000}});
  EXPECT_EQ(c.Resent(c.h.Take(), 5000), std::vector<std::uint32_t>{3000});
  c.Ack(5000);
  EXPECT_EQ(c.h.stack.Stats().timeouts, 0u);
  EXPECT_EQ(c.h.stack.Stats().probes, 1u);
}

TEST_P(Loss, ATimeoutSendsAgainOnlyWhatThePhoneDoesNotHold) {
  Lossy c(GetParam(), 10000);
  // Pieces 0 and 5 lost, the rest SACKed; recovery sends both holes, and those copies are lost too.
  c.Ack(0, {{1000, 5000}, {6000, 10000}});
  EXPECT_EQ(c.Resent(c.h.Take(), 10000), (std::vector<std::uint32_t>{0, 5000}));
  // Silence: probes send the holes again, then the full timeout does, and none of them touches
  // what the phone holds.
  std::set<std::uint32_t> resent;
  for (int i = 0; i < 40 && c.h.stack.Stats().timeouts == 0; ++i) {
    c.h.Advance(10ms);
    for (auto off : c.Resent(c.h.Take(), 10000)) resent.insert(off);
  }
  EXPECT_EQ(c.h.stack.Stats().timeouts, 1u);
  EXPECT_GE(c.h.stack.Stats().probes, 1u);
  EXPECT_TRUE(resent.count(0));
  for (auto off : resent) EXPECT_TRUE(off == 0 || off == 5000) << "sent again though SACKed: " << off;
  // Piece 0 arrives: the phone holds everything up to 5000, and only piece 5 is sent again.
  c.Ack(5000, {{6000, 10000}});
  EXPECT_EQ(c.Resent(c.h.Take(), 10000), std::vector<std::uint32_t>{5000});
}

INSTANTIATE_TEST_SUITE_P(Device, Loss, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "offload" : "plain"; });

TEST(SackOption, OfferedOnlyToAPhoneThatOffersIt) {
  for (bool offer : {false, true}) {
    Harness h;
    h.sack_in = offer;
    h.Send({.flags = kSyn, .seq = 1000, .mss = 1000});
    EXPECT_EQ(h.TakeOne().sack_permitted, offer);
  }
}

TEST(SackOption, OutOfOrderBytesAreReportedInAcks) {
  Harness h;
  h.sack_in = true;
  h.Send({.flags = kSyn, .seq = 1000, .mss = 1000});
  std::uint32_t iss = h.TakeOne().seq + 1;
  h.Send({.ack = iss});
  h.Send({.seq = 1101, .ack = iss, .data = std::string(100, 'a')});  // 1001..1100 missing
  auto a = h.TakeOne();
  EXPECT_EQ(a.ack, 1001u);
  EXPECT_EQ(a.sack, (std::vector<SackBlock>{{1101, 1201}}));
  h.Send({.seq = 1301, .ack = iss, .data = std::string(100, 'b')});  // a second range: reported first
  a = h.TakeOne();
  EXPECT_EQ(a.sack, (std::vector<SackBlock>{{1301, 1401}, {1101, 1201}}));
  h.Send({.ack = iss, .data = std::string(100, 'c')});  // the first hole fills
  auto v = h.Take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().ack, 1201u);
  EXPECT_EQ(v.back().sack, (std::vector<SackBlock>{{1301, 1401}}));
}

}  // namespace
}  // namespace tw::netstack
