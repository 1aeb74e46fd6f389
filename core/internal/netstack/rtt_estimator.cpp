/*
 * Turns one timed segment at a time into a smoothed round trip and its variance, and from these
 * the retransmission timeout.
 */
#include "core/internal/netstack/rtt_estimator.h"

#include <algorithm>
#include <chrono>

#include "core/internal/netstack/seq.h"

namespace tw::netstack {

void RttEstimator::Time(std::uint32_t seq, Instant now) {
  if (timing_) return;
  timing_ = true;
  seq_ = seq;
  start_ = now;
}

void RttEstimator::OnAck(std::uint32_t ack, Instant now) {
  if (!timing_ || SeqLt(ack, seq_)) return;
  Sample(now - start_);
  timing_ = false;
}

void RttEstimator::Sample(Duration rtt) {
  // Alpha 1/8 and beta 1/4.
  if (!valid_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    valid_ = true;
  } else {
    Duration err = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    // Uses the old srtt_, so it comes first: 100 ms then 300 ms gives (3 * 50 + 200) / 4 = 87.5
    // ms.
    rttvar_ = (3 * rttvar_ + err) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  Duration granularity = std::chrono::milliseconds(1);
  rto_base_ = std::clamp(srtt_ + std::max(granularity, 4 * rttvar_), min_, max_);
  rto_ = rto_base_;
}

}  // namespace tw::netstack
