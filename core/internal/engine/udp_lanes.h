// Which lanes carry UDP: learnt by probing each lane's proxy when its route is set up and at each
// exit check, never per datagram. Shared by the supervisor (which probes) and the engines (which
// read it for each new flow). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tw::engine {

class UdpLanes {
 public:
  // True only when the last probe through exactly this proxy URL found UDP carried.
  bool Carries(std::string_view phone, std::string_view url) const {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(phone);
    return it != lanes_.end() && it->second.carries && it->second.url == url;
  }
  // Whether the lane through `url` has been probed at all.
  bool Known(std::string_view phone, std::string_view url) const {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(phone);
    return it != lanes_.end() && it->second.url == url;
  }
  // Records a probe's finding; true when what Carries answers for this URL changed.
  bool Set(const std::string& phone, const std::string& url, bool carries) {
    std::lock_guard lk(mu_);
    auto [it, added] = lanes_.try_emplace(phone, Lane{url, carries});
    if (added) return carries;
    bool was = it->second.url == url && it->second.carries;
    it->second = Lane{url, carries};
    return was != carries;
  }

 private:
  struct Lane {
    std::string url;
    bool carries = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, Lane, std::less<>> lanes_;
};

}  // namespace tw::engine
