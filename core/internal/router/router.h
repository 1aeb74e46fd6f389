// Which upstream proxy each phone's TCP connections leave through.
//
// The table is built once per route set and swapped whole; readers share upstreams by pointer and
// keep using the one they looked up even after a swap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/string_hash.h"
#include "core/config/config.h"
#include "core/internal/proxy/dialer.h"

namespace tw::router {

// One phone's upstream; never changed after Build.
struct Upstream {
  std::string phone_ip;  // the table key, as configured
  std::string label;
  std::int64_t lane = 0;
  // The proxy URL as configured, password included: needed for dialing, never shown whole. Use
  // MaskedURL for logs and status.
  std::string url;
  std::shared_ptr<proxy::ContextDialer> dialer;  // null exactly when blocked
  bool blocked = false;
};

using Table = std::unordered_map<std::string, std::shared_ptr<const Upstream>, StringHash, std::equal_to<>>;

// One upstream per route; a route that is blocked or has no proxy URL gets no dialer. A route
// whose SOCKS5 credentials are unusable gets a dialer that fails every dial with
// "phone <ip> (<label>): socks5 dialer: invalid username/password". Fails with
// "phone <ip> (<label>): <dialer error>" on the first other URL that gives no dialer.
Result<Table> Build(const std::vector<config::Route>& routes);

// The URL with its password masked, for log lines and status ("socks5://user:xxxxx@host:1080").
std::string MaskedURL(std::string_view url);

class Router {
 public:
  explicit Router(Table routes = {});

  // Exact match on the address text: "192.168.001.050" does not find "192.168.1.50".
  std::shared_ptr<const Upstream> Lookup(std::string_view phone_ip) const;
  // Replaces the whole table; lookups already made keep their upstream.
  void Set(Table routes);
  // The phone addresses, sorted as byte strings (so 192.168.1.10 comes before 192.168.1.9).
  std::vector<std::string> Phones() const;
  // Every upstream, by lane and then by phone address.
  std::vector<std::shared_ptr<const Upstream>> Upstreams() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Table> routes_;
};

}  // namespace tw::router
