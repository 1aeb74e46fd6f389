#include "core/internal/engine/source_filter.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>

#include "core/logx/logx.h"

namespace tw::engine {

bool SourceFilter::Listed(std::uint32_t source) const {
  return std::any_of(subnets_.begin(), subnets_.end(), [&](const Subnet& n) { return n.Contains(source); });
}

bool SourceFilter::Served(std::uint32_t source, netstack::Instant now) {
  if (!local_subnets_) return true;
  if (Listed(source)) return true;
  // The networks change (a new Wi-Fi, a renewed lease): an unlisted source looks again, but a
  // flood of them does not make every packet ask the system.
  if (now - subnets_at_ >= std::chrono::seconds(3)) {
    subnets_ = local_subnets_();
    subnets_at_ = now;
    if (Listed(source)) return true;
  }
  // No network listed at all (the listing failed): serving is safe, as everything still goes
  // through a proxy, while dropping would cut every phone off.
  if (subnets_.empty()) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  if (logged_ == netstack::Instant{} || now - logged_ >= std::chrono::minutes(10)) {
    logged_ = now;
    logx::Warn("netstack: dropping packets from {} and any other source outside the local networks (counted in status)",
               boost::asio::ip::address_v4(source).to_string());
  }
  return false;
}

}  // namespace tw::engine
