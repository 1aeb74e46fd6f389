// Congestion control towards the phone: NewReno (RFC 5681, RFC 6582). Slow start counts acknowledged
// bytes, congestion avoidance grows one MSS per window, the third duplicate ACK enters fast
// recovery, partial ACKs stay in it, and a timeout collapses the window.
//
// Without SACK it decides what to resend (the first hole); with SACK the connection's scoreboard
// finds the holes and this keeps only the window: recovery sets it to ssthresh, without the
// inflation and deflation that stand in for the holes NewReno cannot see.
#pragma once

#include <cstdint>

namespace tw::netstack {

// What the connection is to send again after an ACK.
enum class Resend { kNothing, kFirstHole };  // FirstHole: one MSS from the first unacknowledged byte

class NewReno {
 public:
  static constexpr std::uint32_t kMaxCwnd = 1u << 30;

  void Start(std::uint32_t mss, bool sack = false);
  std::uint32_t Cwnd() const { return cwnd_; }
  std::uint32_t Ssthresh() const { return ssthresh_; }
  bool InRecovery() const { return in_recovery_; }

  // `acked` new bytes acknowledged, up to `ack`.
  Resend OnAck(std::uint32_t ack, std::uint32_t acked);
  // An ACK that acknowledged nothing new while `flight` bytes are out, the highest sent being
  // `snd_max`.
  Resend OnDupAck(std::uint32_t flight, std::uint32_t snd_max);
  // The retransmission timer expired with `flight` bytes out.
  void OnTimeout(std::uint32_t flight);
  // A loss was found (duplicate ACKs or SACK) with `flight` bytes out: halve, and stay in recovery
  // until everything up to `snd_max` is acknowledged.
  void EnterRecovery(std::uint32_t flight, std::uint32_t snd_max);

 private:
  std::uint32_t mss_ = 536;
  std::uint32_t cwnd_ = 0, ssthresh_ = 0xffffffffu, recover_ = 0, bytes_acked_ = 0;
  int dupacks_ = 0;
  bool in_recovery_ = false;
  bool sack_ = false;
};

}  // namespace tw::netstack
