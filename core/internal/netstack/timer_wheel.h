// The connections' timers: a wheel of 10 ms slots, each an intrusive list threaded through the
// connections themselves, so that arming and disarming never allocate. A timer lands in the first
// slot at or after its time and fires when the wheel passes that slot and the time has come.
#pragma once

#include <array>
#include <cstddef>

#include "core/internal/netstack/clock.h"

namespace tw::netstack {

class TcpConnection;

class TimerWheel {
 public:
  // The wheel's time begins with the first packet (or the first timer) it hears of.
  void Start(Instant now);
  void Arm(TcpConnection* c, Instant at);
  void Disarm(TcpConnection* c);
  // Instant::max() when none is armed.
  Instant Next() const;
  // Fires every timer due by `now`.
  void Advance(Instant now);

 private:
  static constexpr std::size_t kSlots = 512;
  static constexpr auto kTick = std::chrono::milliseconds(10);

  std::array<TcpConnection*, kSlots> slots_{};
  std::size_t armed_ = 0;
  Instant now_{};
  bool started_ = false;
};

}  // namespace tw::netstack
