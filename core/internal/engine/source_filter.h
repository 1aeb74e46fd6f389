// Which sources an engine serves: hosts of the computer's own LAN networks. A packet from anywhere
// else (a spoofed source) is dropped unanswered and counted. Engine thread only, but for the count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/internal/netstack/clock.h"

namespace tw::engine {

// An IPv4 network in host byte order.
struct Subnet {
  std::uint32_t net = 0;
  std::uint32_t mask = 0;
  bool Contains(std::uint32_t ip) const { return (ip & mask) == net; }
};

class SourceFilter {
 public:
  // `local_subnets` lists the networks, asked again at most every few seconds when an unlisted
  // source appears. Unset: every source is served.
  explicit SourceFilter(std::function<std::vector<Subnet>()> local_subnets) : local_subnets_(std::move(local_subnets)) {}

  bool Served(std::uint32_t source, netstack::Instant now);
  // Packets dropped because their source is on none of the local networks. Safe from any thread.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  bool Listed(std::uint32_t source) const;

  std::function<std::vector<Subnet>()> local_subnets_;
  std::vector<Subnet> subnets_;
  netstack::Instant subnets_at_{};
  netstack::Instant logged_{};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tw::engine
