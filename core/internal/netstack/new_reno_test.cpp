#include "core/internal/netstack/new_reno.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::netstack {
namespace {

constexpr std::uint32_t kMss = 1000;
constexpr std::uint32_t kSndMax = 50000;  // the highest byte sent when recovery begins

struct Event {
  enum Kind { Ack, Dup, Timeout } kind;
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
  const Case cases[] = {
      {"initial window of ten segments", {}, 10000, inf, false, Resend::Nothing},
      {"slow start grows by the bytes acked", {{Event::Ack, 1, 3000}, {Event::Ack, 2, 25000}}, 38000, inf, false,
       Resend::Nothing},
      {"congestion avoidance: one MSS per window acked",
       {{Event::Timeout, 20000}, {Event::Ack, 1, 9000}, {Event::Ack, 2, 5000}, {Event::Ack, 3, 5000}},
       11000, 10000, false, Resend::Nothing},
      {"two duplicates are not yet a loss", {{Event::Dup, 20000}, {Event::Dup, 20000}}, 10000, inf, false,
       Resend::Nothing},
      {"the third duplicate resends and enters recovery",
       {{Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Dup, 20000}}, 13000, 10000, true, Resend::FirstHole},
      {"ssthresh is at least two segments", {{Event::Dup, 3000}, {Event::Dup, 3000}, {Event::Dup, 3000}}, 5000, 2000,
       true, Resend::FirstHole},
      {"each further duplicate inflates the window",
       {{Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Dup, 20000}},
       15000, 10000, true, Resend::Nothing},
      {"a partial ACK resends the next hole and deflates",
       {{Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Ack, kSndMax - 10000, 2000}}, 12000,
       10000, true, Resend::FirstHole},
      {"the full ACK ends recovery at ssthresh",
       {{Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Ack, kSndMax, 20000}}, 10000, 10000,
       false, Resend::Nothing},
      {"a timeout collapses to one segment and leaves recovery",
       {{Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Dup, 20000}, {Event::Timeout, 8000}}, 1000, 4000, false,
       Resend::Nothing},
  };
  for (const auto& c : cases) {
    NewReno cc;
    cc.Start(kMss);
    Resend last = Resend::Nothing;
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Event::Ack: last = cc.OnAck(e.a, e.b); break;
        case Event::Dup: last = cc.OnDupAck(e.a, kSndMax); break;
        case Event::Timeout:
          cc.OnTimeout(e.a);
          last = Resend::Nothing;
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
