// The routing configuration: tunnel, DNS, portal and firewall settings and one route per phone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

  static constexpr auto JsonFields() {
    using json::Omit;
    return std::tuple{json::Field("phone_ip", &Route::phone_ip), json::Field("proxy_url", &Route::proxy_url),
                      json::Field("label", &Route::label), json::Field("lane", &Route::lane, Omit::kEmpty),
                      json::Field("blocked", &Route::blocked, Omit::kEmpty)};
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
  // Read by nothing: kept so that files and requests that carry them still decode and encode the same.
  bool drop_udp = true;
  bool debug = false;
  bool ip_forward = false;
  std::vector<Route> routes;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("tun_name", &Config::tun_name),
                      json::Field("tun_mtu", &Config::tun_mtu),
                      json::Field("tun_addr", &Config::tun_addr),
                      json::Field("tun_peer", &Config::tun_peer),
                      json::Field("dns_listen", &Config::dns_listen),
                      json::Field("portal_listen", &Config::portal_listen),
                      json::Field("enforce_firewall", &Config::enforce_firewall),
                      json::Field("drop_udp", &Config::drop_udp),
                      json::Field("debug", &Config::debug),
                      json::Field("ip_forward", &Config::ip_forward),
                      json::Field("routes", &Config::routes)};
  }
  friend bool operator==(const Config&, const Config&) = default;

  // The rules every configuration must meet; the first broken one is reported.
  Status Validate() const;
};

inline constexpr std::int64_t kMinMTU = 576;
inline constexpr std::int64_t kMaxMTU = 9000;
inline constexpr std::size_t kMaxLabel = 128;  // bytes of a route's label

// Whether a label is at most kMaxLabel bytes of well-formed UTF-8 without control characters.
bool PrintableLabel(std::string_view label);
// A label made to meet that rule: control characters and broken sequences become blanks, and it is
// cut, at a character's end, to kMaxLabel bytes.
std::string FitLabel(std::string_view label);

// The defaults with one placeholder route; a fresh copy each call.
Config Default();

// Reads a local-mode configuration. A missing file or an empty path gives the defaults.
Result<Config> Load(const std::string& path);

// The JSON form of a configuration (every key written, routes with their omittable keys left out).
std::string Encode(const Config& c);

}  // namespace tw::config
