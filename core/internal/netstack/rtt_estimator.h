// Round-trip estimation and the retransmission timeout (RFC 6298): one segment timed at a time,
// none from retransmissions (Karn), the timeout clamped to [min, max] and doubled on each expiry
// until forward progress.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/internal/netstack/clock.h"

namespace tw::netstack {

class RttEstimator {
 public:
  RttEstimator(Duration initial, Duration min, Duration max)
      : rto_(initial), rto_base_(initial), min_(min), max_(max) {}

  Duration Rto() const { return rto_; }
  Duration Srtt() const { return srtt_; }
  Duration RttVar() const { return rttvar_; }

  // Times the segment that ends at `seq` unless one is being timed already.
  void Time(std::uint32_t seq, Instant now);
  // An acknowledgment up to `ack`: a sample once it covers the timed segment.
  void OnAck(std::uint32_t ack, Instant now);
  // Something was sent again: whatever ACK comes next times nothing.
  void StopTiming() { timing_ = false; }
  // The timer expired: double the timeout, up to the maximum.
  void BackOff() { rto_ = std::min(rto_ * 2, max_); }
  // Forward progress ends the back-off.
  void ResetBackOff() { rto_ = rto_base_; }
  void Sample(Duration rtt);

 private:
  Duration srtt_{0}, rttvar_{0}, rto_, rto_base_, min_, max_;
  bool valid_ = false, timing_ = false;
  std::uint32_t seq_ = 0;
  Instant start_{};
};

}  // namespace tw::netstack
