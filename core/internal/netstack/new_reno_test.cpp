/*
 * Feeds scripted acknowledgements, duplicates and timeouts to the congestion controller and checks
 * the window it ends with. Each table row is replayed from its first event on a new controller,
 * and only the state after the last event is compared. A row therefore has to repeat the three
 * duplicates that bring it into recovery before it can test what happens there.
 */
#include "core/internal/netstack/new_reno.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::netstack {
namespace {

constexpr std::uint32_t kMss = 1000;
// OnDupAck keeps this as the recovery point, so an ACK of 40000 is partial and one of 50000 ends
// recovery.
constexpr std::uint32_t kSndMax = 50000;  // the highest byte sent when recovery begins

struct Event {
  enum Kind { kAck, kDup, kTimeout } kind;
  // The sequence matters only in recovery; elsewhere the rows use 1, 2, 3.
  std::uint32_t a = 0;  // Ack: the acknowledged sequence; Dup, Timeout: bytes in flight
  std::uint32_t b = 0;  // Ack: bytes newly acknowledged
};

TEST(NewReno, WindowThroughGrowthLossAndRecovery) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::uint32_t cwnd, ssthresh;
    bool recovery;
    Resend last;  // what the last event asked to resend
  };
  const std::uint32_t inf = 0xffffffffu;
  // Congestion avoidance row: the timeout sets ssthresh 10000 and cwnd 1000, 9000 acked bytes lift
  // cwnd to 10000, and two ACKs of 5000 fill one window, giving 11000.
  const Case cases[] = {
      {"initial window of ten segments", {}, 10000, inf, false, Resend::kNothing},
      {"slow start grows by the bytes acked", {{Event::kAck, 1, 3000}, {Event::kAck, 2, 25000}}, 38000, inf, false,
       Resend::kNothing},
      {"congestion avoidance: one MSS per window acked",
       {{Event::kTimeout, 20000}, {Event::kAck, 1, 9000}, {Event::kAck, 2, 5000}, {Event::kAck, 3, 5000}},
       11000, 10000, false, Resend::kNothing},
      {"two duplicates are not yet a loss", {{Event::kDup, 20000}, {Event::kDup, 20000}}, 10000, inf, false,
       Resend::kNothing},
      {"the third duplicate resends and enters recovery",
       {{Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kDup, 20000}}, 13000, 10000, true, Resend::kFirstHole},
      {"ssthresh is at least two segments", {{Event::kDup, 3000}, {Event::kDup, 3000}, {Event::kDup, 3000}}, 5000, 2000,
       true, Resend::kFirstHole},
      {"each further duplicate inflates the window",
       {{Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kDup, 20000}},
       15000, 10000, true, Resend::kNothing},
      {"a partial ACK resends the next hole and deflates",
       {{Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kAck, kSndMax - 10000, 2000}}, 12000,
       10000, true, Resend::kFirstHole},
      {"the full ACK ends recovery at ssthresh",
       {{Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kAck, kSndMax, 20000}}, 10000, 10000,
       false, Resend::kNothing},
      {"a timeout collapses to one segment and leaves recovery",
       {{Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kDup, 20000}, {Event::kTimeout, 8000}}, 1000, 4000, false,
       Resend::kNothing},
  };
  for (const auto& c : cases) {
    NewReno cc;
    // SACK stays off by default, so the expected windows include the inflation by duplicates.
    cc.Start(kMss);
    Resend last = Resend::kNothing;
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Event::kAck: last = cc.OnAck(e.a, e.b); break;
        case Event::kDup: last = cc.OnDupAck(e.a, kSndMax); break;
        case Event::kTimeout:
          cc.OnTimeout(e.a);
          // OnTimeout returns nothing, so a kFirstHole from an earlier duplicate must be cleared
          // here.
          last = Resend::kNothing;
          break;
      }
    }
    EXPECT_EQ(cc.Cwnd(), c.cwnd) << c.name;
    EXPECT_EQ(cc.Ssthresh(), c.ssthresh) << c.name;
    EXPECT_EQ(cc.InRecovery(), c.recovery) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
  }
}

}  // namespace
}  // namespace tw::netstack
