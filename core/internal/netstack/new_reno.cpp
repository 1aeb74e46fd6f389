#include "core/internal/netstack/new_reno.h"

#include <algorithm>

#include "core/internal/netstack/seq.h"

namespace tw::netstack {

void NewReno::Start(std::uint32_t mss, bool sack) {
  mss_ = mss;
  sack_ = sack;
  cwnd_ = std::min(10 * mss_, std::max(2 * mss_, 14600u));
}

Resend NewReno::OnAck(std::uint32_t ack, std::uint32_t acked) {
  Resend resend = Resend::kNothing;
  if (in_recovery_) {
    if (SeqGe(ack, recover_)) {
      cwnd_ = std::max(ssthresh_, mss_);
      in_recovery_ = false;
    } else if (!sack_) {
      // Partial ACK: the next hole is lost too.
      resend = Resend::kFirstHole;
      cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
    }
  } else if (cwnd_ < ssthresh_) {
    // Every acknowledged byte counts: a receiver that coalesces (GRO), or that got one of our
    // super-segments, acknowledges many segments with one ACK.
    cwnd_ = std::min(cwnd_ + acked, kMaxCwnd);
  } else {
    bytes_acked_ += acked;
    if (bytes_acked_ >= cwnd_) {
      bytes_acked_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  dupacks_ = 0;
  return resend;
}

Resend NewReno::OnDupAck(std::uint32_t flight, std::uint32_t snd_max) {
  ++dupacks_;
  if (dupacks_ == 3 && !in_recovery_) {
    EnterRecovery(flight, snd_max);
    if (!sack_) cwnd_ += 3 * mss_;  // the three segments that left the network
    return Resend::kFirstHole;
  }
  if (dupacks_ > 3 && in_recovery_ && !sack_) cwnd_ += mss_;
  return Resend::kNothing;
}

void NewReno::EnterRecovery(std::uint32_t flight, std::uint32_t snd_max) {
  // With SACK a loss costs 30% of the window, as with CUBIC (RFC 8312): on a lossy Wi-Fi link the
  // loss is noise more often than congestion, and halving left the link idle.
  ssthresh_ = sack_ ? std::max(static_cast<std::uint32_t>(flight * std::uint64_t{7} / 10), 2 * mss_)
                    : std::max(flight / 2, 2 * mss_);
  recover_ = snd_max;
  cwnd_ = ssthresh_;
  in_recovery_ = true;
}

void NewReno::OnTimeout(std::uint32_t flight) {
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  cwnd_ = mss_;
  in_recovery_ = false;
  dupacks_ = 0;
}

}  // namespace tw::netstack
