// The fuzz targets' two pools, asked the same things: the one under test and a reference. Small,
// so that recycling and the per-phone share are reached too; their notices go nowhere.
#pragma once

#include <utility>

#include "core/internal/dns/fakedns.h"
#include "core/logx/logx.h"

namespace tw::dns::fuzz {

inline std::pair<FakeDNS&, FakeDNS&> Pools() {
  static boost::asio::io_context io;
  static const PoolOptions kPool = [] {
    logx::SetSink([](std::string_view) {});
    return PoolOptions{.range_size = 16, .hold = std::chrono::milliseconds(0), .per_phone_share = 5};
  }();
  static FakeDNS tested(io.get_executor(), "127.0.0.1:0", kPool);
  static FakeDNS reference(io.get_executor(), "127.0.0.1:0", kPool);
  return {tested, reference};
}

}  // namespace tw::dns::fuzz
