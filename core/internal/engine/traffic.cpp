#include "core/internal/engine/traffic.h"

namespace tw::engine {

std::int64_t PhoneTraffic::SecondOf(netstack::Instant t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void PhoneTraffic::Add(std::size_t n, netstack::Instant now, std::atomic<std::uint64_t>& total,
                       std::atomic<std::uint64_t> Bucket::*part) {
  // One writer: plain loads and stores, no read-modify-write.
  total.store(total.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  const std::int64_t sec = SecondOf(now);
  Bucket& b = buckets_[static_cast<std::size_t>(sec) % kBuckets];
  if (b.second.load(std::memory_order_relaxed) != sec) {
    b.up.store(0, std::memory_order_relaxed);
    b.down.store(0, std::memory_order_relaxed);
    b.second.store(sec, std::memory_order_release);  // a reader that sees the second sees it cleared
  }
  auto& p = b.*part;
  p.store(p.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

TrafficFigures PhoneTraffic::Read(netstack::Instant now) const {
  TrafficFigures f;
  f.bytes_up = static_cast<std::int64_t>(up_.load(std::memory_order_relaxed));
  f.bytes_down = static_cast<std::int64_t>(down_.load(std::memory_order_relaxed));
  const std::int64_t sec = SecondOf(now);
  std::uint64_t up = 0, down = 0;
  for (const Bucket& b : buckets_) {
    std::int64_t s = b.second.load(std::memory_order_acquire);
    if (s < sec - kRateSeconds || s >= sec) continue;
    up += b.up.load(std::memory_order_relaxed);
    down += b.down.load(std::memory_order_relaxed);
  }
  f.rate_up = static_cast<std::int64_t>(up) / kRateSeconds;
  f.rate_down = static_cast<std::int64_t>(down) / kRateSeconds;
  return f;
}

}  // namespace tw::engine
