// Router advertisements on the LAN. A phone on a LAN whose router advertises IPv6 takes a global
// address and a default route from that router, not from this computer: its IPv6 traffic leaves on
// the real line, past the gateway. The watcher listens for advertisements on the LAN interface
// and names the router while it sees ones that give the phones such a way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/asio.h"
#include "core/base/error.h"

namespace tw::ipv6watch {

// What matters of one router advertisement (RFC 4861).
struct Advert {
  std::uint32_t router_lifetime_s = 0;  // non-zero: the router offers itself as default router
  // The longest valid lifetime among global prefixes with the autonomous flag (phones form an
  // address from them); 0 when there are none.
  std::uint32_t global_prefix_lifetime_s = 0;
  bool has_global_prefix = false;

  // Whether a phone that hears it gets IPv6 past this computer.
  bool Bypasses() const { return router_lifetime_s > 0 || has_global_prefix; }
  // How long what it gave stays in effect on a phone.
  std::chrono::seconds Lifetime() const;
};

// An ICMPv6 message as the socket hands it over (no IP header) and the hop limit it arrived with.
// Anything that is not a well-formed advertisement from a neighbour (hop limit 255, code 0) is
// nullopt.
std::optional<Advert> ParseAdvert(std::span<const std::uint8_t> icmp, int hop_limit);

// Routers seen and until when what they advertised lasts.
class Tracker {
 public:
  explicit Tracker(std::chrono::seconds hold) : hold_(hold) {}
  // An advertisement from `router`: one that bypasses lasts for its lifetime, at most `hold` past
  // now; one that gives nothing any more (lifetimes 0, as a router sends when it stops) ends it.
  void Seen(const std::string& router, const Advert& ad, Clock::time_point now);
  // The router whose advertisement lasts longest, or empty.
  std::string Current(Clock::time_point now);

  // So that advertisements from made-up sources cannot grow the list: the one ending soonest
  // makes room.
  static constexpr std::size_t kMaxRouters = 16;

 private:
  std::chrono::seconds hold_;
  std::vector<std::pair<std::string, Clock::time_point>> until_;
};

struct Settings {
  // How long an advertisement counts at most without a new one; routers repeat theirs every few
  // minutes, and the watcher asks again (a router solicitation) before this runs out.
  std::chrono::seconds hold{300};
  std::chrono::seconds resolicit{120};
};

class Watcher {
 public:
  Watcher(asio::any_io_executor ex, std::string interface, Settings settings = {});
  ~Watcher();  // shuts down
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Opens the raw ICMPv6 socket on the interface, asks the routers once and listens on the
  // executor until Shutdown.
  Status Start();
  // Safe from any thread and more than once.
  void Shutdown();
  // The address of a router whose advertisements give phones IPv6 past this computer; empty when
  // none is seen. Safe from any thread.
  std::string Router();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::string interface_;
};

// Platform part: limits the socket to the interface's traffic.
Status BindToInterface(int fd, const std::string& interface, unsigned index);

}  // namespace tw::ipv6watch
