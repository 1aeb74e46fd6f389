// The routing configuration: tunnel, DNS, portal and firewall settings and one route per phone.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace tw::config {

struct Route {
  std::string phone_ip;
  std::string proxy_url;
  std::string label;
  std::int64_t lane = 0;
  bool blocked = false;

  static constexpr auto json_fields() {
    using json::Omit;
    return std::tuple{json::field("phone_ip", &Route::phone_ip), json::field("proxy_url", &Route::proxy_url),
                      json::field("label", &Route::label), json::field("lane", &Route::lane, Omit::empty),
                      json::field("blocked", &Route::blocked, Omit::empty)};
  }
  friend bool operator==(const Route&, const Route&) = default;
};

struct Config {
  std::string tun_name = "utun";
  std::int64_t tun_mtu = 1500;
  std::string tun_addr = "10.84.0.1";
  std::string tun_peer = "10.84.0.2";
  std::string dns_listen;
  std::string portal_listen = "127.0.0.1:8088";
  bool enforce_firewall = false;
  bool drop_udp = true;
  bool debug = false;
  bool ip_forward = false;
  std::vector<Route> routes;

  static constexpr auto json_fields() {
    return std::tuple{json::field("tun_name", &Config::tun_name),
                      json::field("tun_mtu", &Config::tun_mtu),
                      json::field("tun_addr", &Config::tun_addr),
                      json::field("tun_peer", &Config::tun_peer),
                      json::field("dns_listen", &Config::dns_listen),
                      json::field("portal_listen", &Config::portal_listen),
                      json::field("enforce_firewall", &Config::enforce_firewall),
                      json::field("drop_udp", &Config::drop_udp),
                      json::field("debug", &Config::debug),
                      json::field("ip_forward", &Config::ip_forward),
                      json::field("routes", &Config::routes)};
  }
  friend bool operator==(const Config&, const Config&) = default;

  // The rules every configuration must meet; the first broken one is reported.
  Status validate() const;
  Status Validate() const { return validate(); }
};

inline constexpr std::int64_t kMinMTU = 576;
inline constexpr std::int64_t kMaxMTU = 9000;

// The defaults with one placeholder route; a fresh copy each call.
Config Default();

// Reads a local-mode configuration. A missing file or an empty path gives the defaults.
Result<Config> Load(const std::string& path);

// The JSON form of a configuration (every key written, routes with their omittable keys left out).
std::string Encode(const Config& c);

}  // namespace tw::config
