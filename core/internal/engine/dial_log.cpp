/*
 * Folds repeated dial failures into few log lines, through a table of entries that each carry a
 * count and an end time. Failed adds or counts, Flush writes or drops the entries that are due,
 * and NextFlush tells the caller when to call it. Failures that find the table full share one
 * counter with a start time of its own.
 */
#include "core/internal/engine/dial_log.h"

#include <algorithm>

#include "core/logx/logx.h"

namespace tw::engine {

using netstack::Instant;

void DialLog::Failed(const std::string& phone, const std::string& label, const std::string& target,
                     const std::string& cause, Instant now) {
  std::string key = phone;
  // The NUL keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would share an entry.
  key.push_back('\0');
  key += cause;
  if (auto it = held_.find(key); it != held_.end()) {
    ++it->second.count;
    it->second.target = target;
    return;
  }
  if (held_.size() >= kMaxHeld) {
    // Only the first one counted sets the start, so later ones can't push the line back.
    if (unheld_++ == 0) unheld_since_ = now;
    return;
  }
  // Count 0 makes Write leave out the "times" part; this first failure is never in a later count.
  Held h{phone, label, target, cause, now + interval_, 0};
  Write(h);
  held_.emplace(std::move(key), std::move(h));
}

void DialLog::Write(const Held& h) const {
  if (h.count == 0) {
    logx::Warn("netstack: {} [{}] dial {}: {}", h.phone, h.label, h.target, h.cause);
  } else {
    // Whole seconds print as "10s", others as they are: "1500ms".
    std::string span = interval_ % std::chrono::seconds(1) == std::chrono::milliseconds(0)
                           ? fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(interval_).count())
                           : fmt::format("{}ms", interval_.count());
    logx::Warn("netstack: {} [{}] dial {}: {} ({} times in the last {})", h.phone, h.label, h.target, h.cause,
               h.count, span);
  }
}

void DialLog::Flush(Instant now) {
  for (auto it = held_.begin(); it != held_.end();) {
    Held& h = it->second;
    // An entry ending exactly at `now` is due, so a call at NextFlush's time finds work.
    if (h.ends > now) {
      ++it;
    } else if (h.count == 0) {
      it = held_.erase(it);
    } else {
      Write(h);
      h.count = 0;
      // Counted from `now`, so a late flush does not shorten the next interval.
      h.ends = now + interval_;
      ++it;
    }
  }
  if (unheld_ > 0 && now - unheld_since_ >= interval_) WriteUnheld();
}

void DialLog::FlushAll() {
  for (auto& [key, h] : held_) {
    // A zero count has nothing new since its last line.
    if (h.count > 0) Write(h);
  }
  held_.clear();
  if (unheld_ > 0) WriteUnheld();
}

void DialLog::WriteUnheld() {
  logx::Warn("netstack: {} more failed dials of other phones and causes not shown", unheld_);
  unheld_ = 0;
}

Instant DialLog::NextFlush() const {
  Instant next = Instant::max();
  // Entries with a zero count matter too: Flush must come round to drop them.
  for (const auto& [key, h] : held_) next = std::min(next, h.ends);
  if (unheld_ > 0) next = std::min(next, unheld_since_ + interval_);
  return next;
}

}  // namespace tw::engine
