// The log of failed dials: a phone that retries against a proxy that refuses fails hundreds of
// dials a second, and a line for each would bury everything else in the log. The first failure of
// a phone and cause is written at once; the ones after it within the interval are counted and
// written as one line when it ends. Belongs to one engine's thread: no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/internal/netstack/clock.h"

namespace tw::engine {

class DialLog {
 public:
  explicit DialLog(std::chrono::milliseconds interval = std::chrono::seconds(10)) : interval_(interval) {}

  void Failed(const std::string& phone, const std::string& label, const std::string& target, const std::string& cause,
              netstack::Instant now);
  // Writes the counts of the intervals that have ended by `now`; a phone and cause that stayed
  // quiet for a whole interval is forgotten, so that its next failure is written at once again.
  void Flush(netstack::Instant now);
  // Writes every count held, whatever its interval (the engine stops).
  void FlushAll();
  // When Flush has work; Instant::max() when nothing is held.
  netstack::Instant NextFlush() const;

 private:
  struct Held {
    std::string phone, label, target, cause;  // the latest target
    netstack::Instant ends;
    std::int64_t count = 0;  // failures since the last line
  };
  void Write(const Held& h) const;
  void WriteUnheld();

  // Phones and causes held at once; failures beyond are only counted, as one line of their own.
  static constexpr std::size_t kMaxHeld = 1024;

  std::chrono::milliseconds interval_;
  std::unordered_map<std::string, Held> held_;  // by phone and cause
  std::int64_t unheld_ = 0;
  netstack::Instant unheld_since_{};
};

}  // namespace tw::engine
