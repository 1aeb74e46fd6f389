// Whether an engine's loop thread has a core to spare. Engine thread only.
#pragma once

#include <chrono>
#include <functional>

#include "core/internal/netstack/clock.h"

namespace tw::engine {

class Pacer {
 public:
  struct Options {
    // The CPU time of the loop's thread so far; unset: that thread's CPU clock.
    std::function<std::chrono::nanoseconds()> thread_cpu;
  };
  explicit Pacer(Options o) : opts_(std::move(o)) {}

  // After anything touched the stack.
  void Update(netstack::Instant now);
  // The thread kept its core busy lately (three quarters of it over the last 20 ms).
  bool LoopBusy() const { return loop_busy_; }

 private:
  Options opts_;
  bool loop_busy_ = false;
  netstack::Instant load_since_{};
  std::chrono::nanoseconds load_cpu_{};  // the thread's CPU time at load_since_
};

}  // namespace tw::engine
