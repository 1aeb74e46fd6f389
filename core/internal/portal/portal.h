// The phone portal: a small web server a phone opens to check its own set-up. It serves one
// embedded page and "/api/status", which tells the asking device whether this computer routes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/internal/router/router.h"

namespace tw::portal {

// The outside endpoints the page's own checks use; written into the page when it is served.
struct PortalSettings {
  std::string stun_server = "stun:stun.l.google.com:19302";
  // Reachable only over IPv6 and by address, so the phone's DNS plays no part; any answer counts.
  std::string ipv6_test_url = "https://[2001:4860:4860::8888]/generate_204";
  // An address-echo service that answers "?format=json" with {"ip": "..."}.
  std::string echo_url = "https://api.ipify.org";

  // The server's bounds, so that a few idle or stalled clients cannot hold it: a request's header
  // block must arrive within `header`, its body and the answer move within `body`, a kept-alive
  // connection may wait `idle` for its next request, and connections beyond `max_conns` are closed
  // as they come. So that one device cannot take every place, one address holds at most
  // `per_source` connections, and addresses without a route together at most `unrouted`: the
  // rest stays for the phones.
  struct Limits {
    std::chrono::milliseconds header{5000};
    std::chrono::milliseconds body{10000};
    std::chrono::milliseconds idle{30000};
    std::size_t max_conns = 128;
    std::size_t per_source = 16;
    std::size_t unrouted = 96;
  };
  Limits limits;
};

// The answer of "/api/status"; every key is always written.
struct StatusResp {
  std::string phone_ip;
  bool known = false;
  std::string label;
  std::string proxy;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("phone_ip", &StatusResp::phone_ip), json::Field("known", &StatusResp::known),
                      json::Field("label", &StatusResp::label), json::Field("proxy", &StatusResp::proxy)};
  }
};

// The answer of "/api/ipv6", the page's test of whether the phone has IPv6 past this computer.
// Asked over IPv4 it names `probe`: the same endpoint on this computer's global IPv6 address on the
// LAN (empty when it has none, or the portal does not listen there). Asked there, `source` is the
// phone's IPv6 address, and `global` says it is a global one: the phone got IPv6 from a router of
// the LAN, and its IPv6 traffic goes around this computer.
struct Ipv6Resp {
  std::string source;
  bool global = false;
  std::string probe;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("source", &Ipv6Resp::source), json::Field("global", &Ipv6Resp::global),
                      json::Field("probe", &Ipv6Resp::probe)};
  }
};

// A global unicast IPv6 address (2000::/3), as a phone forms one from a router's prefix.
bool IsGlobalIPv6(std::string_view address);

// This computer's first global IPv6 address on the interface that holds `ipv4`; empty when none.
std::string GlobalIPv6Beside(std::string_view ipv4);

// What the status shows of a proxy URL: scheme, "://" and host with port, never the user info;
// "proxy" when the URL does not parse.
std::string ShownProxy(std::string_view url);

// The page with the settings written into it.
std::string RenderPage(const PortalSettings& settings);

class Portal {
 public:
  // `listen` is "host:port" (an empty host listens on every address; port 0 picks one).
  Portal(asio::any_io_executor ex, std::shared_ptr<router::Router> rtr, std::string listen,
         PortalSettings settings = {});
  ~Portal();  // shuts down
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Listens and serves on the executor until Shutdown. Returns the listen error, or, after a
  // shutdown (even one that came first), an error of kind Errc::kCanceled.
  awaitable<Status> Start();

  // Closes the listener and every open connection at once. Safe from any thread, before Start,
  // during it and more than once.
  void Shutdown();

  // Where the listener is bound, once it is.
  std::optional<tcp::endpoint> LocalEndpoint() const;

  struct State;

 private:
  // Shared with a running Start, which may outlive this object.
  std::shared_ptr<State> st_;
};

}  // namespace tw::portal
