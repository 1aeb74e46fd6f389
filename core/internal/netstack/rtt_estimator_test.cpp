#include "core/internal/netstack/rtt_estimator.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::netstack {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

RttEstimator Make() { return RttEstimator(1s, 200ms, 60s); }

TEST(RttEstimator, SamplesBackOffAndClamps) {
  struct Case {
    const char* name;
    std::vector<Ms> samples;
    int backoffs;
    bool progress;  // an ACK of new data after the back-offs
    Ms rto;
  };
  const Case cases[] = {
      {"none yet: the initial timeout", {}, 0, false, 1000ms},
      {"first sample: srtt + 4 * srtt / 2", {100ms}, 0, false, 300ms},
      {"steady samples shrink the variance", {100ms, 100ms}, 0, false, 250ms},
      {"a jump raises the variance", {100ms, 300ms}, 0, false, 125ms + 350ms},
      {"below the minimum: clamped", {10ms}, 0, false, 200ms},
      {"above the maximum: clamped", {50s}, 0, false, 60s},
      {"back-off doubles", {100ms}, 2, false, 1200ms},
      {"back-off stops at the maximum", {}, 7, false, 60s},
      {"forward progress ends the back-off", {100ms}, 3, true, 300ms},
  };
  for (const auto& c : cases) {
    RttEstimator r = Make();
    for (Ms s : c.samples) r.Sample(s);
    for (int i = 0; i < c.backoffs; ++i) r.BackOff();
    if (c.progress) r.ResetBackOff();
    EXPECT_EQ(std::chrono::duration_cast<Ms>(r.Rto()), c.rto) << c.name;
  }
}

TEST(RttEstimator, TimesOneSegmentAndNothingSentTwice) {
  const Instant t0{};
  RttEstimator r = Make();
  r.Time(1000, t0);
  r.Time(2000, t0 + 10ms);     // one at a time: the first stays timed
  r.OnAck(999, t0 + 20ms);     // short of it: no sample
  EXPECT_EQ(r.Rto(), 1s);
  r.OnAck(1500, t0 + 100ms);   // covers it
  EXPECT_EQ(r.Srtt(), 100ms);
  EXPECT_EQ(r.Rto(), 300ms);

  r.Time(3000, t0 + 200ms);
  r.StopTiming();              // resent (Karn): the ACK times nothing
  r.OnAck(3000, t0 + 900ms);
  EXPECT_EQ(r.Srtt(), 100ms);

  r.Time(0xfffffff0u, t0 + 1s);  // across the wrap of sequence numbers
  r.OnAck(0x10, t0 + 1s + 100ms);
  EXPECT_EQ(r.Srtt(), 100ms);
  EXPECT_EQ(r.RttVar(), 37500us);
}

}  // namespace
}  // namespace tw::netstack
