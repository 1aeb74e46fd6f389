// Bytes one phone's connections moved: written on its engine's thread only, read from any thread
// without a lock. Totals since the session began and, for the rate, per-second buckets of the
// last few seconds, so that neither a timer nor a sample taken by the reader is needed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/internal/netstack/clock.h"

namespace tw::engine {

struct TrafficFigures {
  std::int64_t bytes_up = 0;    // phone -> proxy
  std::int64_t bytes_down = 0;  // proxy -> phone
  std::int64_t rate_up = 0;     // bytes/s over the last kRateSeconds whole seconds
  std::int64_t rate_down = 0;
};

class PhoneTraffic {
 public:
  // Whole seconds the rate is taken over; the second under way is left out, so a rate reads the
  // same whenever within a second it is read, and is zero that long after the last byte.
  static constexpr std::int64_t kRateSeconds = 5;

  void Up(std::size_t n, netstack::Instant now) { Add(n, now, up_, &Bucket::up); }
  void Down(std::size_t n, netstack::Instant now) { Add(n, now, down_, &Bucket::down); }
  TrafficFigures Read(netstack::Instant now) const;

 private:
  struct Bucket {
    std::atomic<std::int64_t> second{-1};
    std::atomic<std::uint64_t> up{0}, down{0};
  };
  // The window, the second under way and slack: the writer never clears a bucket a reader counts.
  static constexpr std::size_t kBuckets = 8;

  static std::int64_t SecondOf(netstack::Instant t);
  void Add(std::size_t n, netstack::Instant now, std::atomic<std::uint64_t>& total,
           std::atomic<std::uint64_t> Bucket::*part);

  std::atomic<std::uint64_t> up_{0}, down_{0};
  std::array<Bucket, kBuckets> buckets_;
};

}  // namespace tw::engine
