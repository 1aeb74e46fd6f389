// One routing session from start to stop: router, tunnel, kill switch, fake-IP DNS, portal, packet
// engine and IP forwarding, brought up in order and undone in reverse when a step fails.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/asio.h"
#include "core/base/process.h"
#include "core/base/error.h"
#include "core/base/runner.h"
#include "core/base/time.h"
#include "core/config/config.h"
#include "core/internal/exitcheck/exitcheck.h"
#include "core/internal/exitcheck/udp_probe.h"
#include "core/internal/firewall/firewall.h"
#include "core/internal/ipv6watch/ipv6watch.h"
#include "core/internal/dns/fakedns.h"
#include "core/internal/engine/engine_set.h"
#include "core/internal/portal/portal.h"
#include "core/internal/tunnel/tunnel.h"
#include "core/lan/lan.h"
#include "core/lanestate/lanestate.h"
#include "core/supervisor/forwarding_file.h"
#include "core/supervisor/system_commands.h"

namespace tw::dns {
class FakeDNS;
}
namespace tw::router {
class Router;
}

namespace tw::supervisor {

struct DialFailure {
  std::string phone_ip;
  std::int64_t lane = 0;
  std::int64_t count = 0;
  std::string last;
};

// How many times a lane's exit address changed (its proxy rotated) since the previous collection.
struct ExitChanges {
  std::string phone_ip;
  std::int64_t lane = 0;
  std::int64_t count = 0;
};

// Measures the exit addresses of `upstreams` (those not blocked and with a dialer) and returns
// (phone address, result) pairs once all are done.
using ExitChecker = std::function<std::vector<std::pair<std::string, exitcheck::Result>>(
    const std::vector<std::shared_ptr<const router::Upstream>>&, const exitcheck::Settings&, const CancelSignal&)>;

// Whether each of `upstreams` carries UDP (those not blocked and with a dialer).
using UdpProber = std::function<std::vector<std::pair<std::string, exitcheck::UdpProbe>>(
    const std::vector<std::shared_ptr<const router::Upstream>>&, const CancelSignal&)>;

// What the supervisor needs from the system; tests replace any of it.
struct Deps {
  std::shared_ptr<Runner> runner = DefaultRunner();
  Platform platform = ThisPlatform();
  std::function<Result<lan::Info>()> primary;  // default: lan::Primary through `runner`
  std::function<std::unique_ptr<firewall::Firewall>(Runner&, firewall::LanSource)> make_firewall =
      [](Runner& r, firewall::LanSource lan) { return firewall::New(r, std::move(lan)); };
  portal::PortalSettings portal;
  tunnel::Creator create_tunnel = tunnel::PlatformCreator({.queues = engine::QueuesForThisMachine()});
  dns::PoolOptions dns_pool;
  std::string lan_dns_port = "53";  // where "lan" puts the fake-IP DNS server; tests use "0"
  engine::EngineOptions engine;
  exitcheck::Settings exits;
  ExitChecker check_exits = exitcheck::CheckAll;
  // Asked when routes are set up (start, a route change) and with each exit check.
  UdpProber probe_udp = [](const std::vector<std::shared_ptr<const router::Upstream>>& ups, const CancelSignal& c) {
    return exitcheck::ProbeUdpAll(ups, std::chrono::seconds(10), c);
  };
  // How often a running session looks for lanes that have begun to carry traffic, so that each
  // is checked within moments of its first connection rather than at the next periodic check.
  std::chrono::milliseconds first_check_poll{std::chrono::seconds(1)};
  // A lane whose last check failed but whose proxy has since accepted a dial is checked again,
  // at most this often.
  std::chrono::milliseconds exit_recheck_gap{std::chrono::seconds(30)};
  // Router advertisements on the LAN interface while a session runs; nullopt: not watched.
  std::optional<ipv6watch::Settings> ipv6_watch = ipv6watch::Settings{};
  // Root-only file that keeps what a session changed (IP forwarding, ICMP redirects) and its lane
  // phones, so that the "stop" after a crash or a shutdown can still put it back and guard them.
  // Empty: kept in memory only.
  std::string forwarding_file;
};

// The seven results of CurrentStatus, in order, and two counts.
struct SessionStatus {
  bool running = false;
  std::string tun_name;
  std::vector<std::string> phones;
  std::vector<lanestate::Lane> lanes;
  std::string lan_ip;
  std::string dns;
  // The most recently seen unknown sources (at most kMaxUnknownListed), sorted; `unknown_count`
  // counts them all.
  std::vector<std::string> unknown;
  std::int64_t unknown_count = 0;
  std::uint64_t off_lan_packets = 0;  // dropped: from outside the local networks
  // A router on the LAN whose advertisements give phones IPv6 past this computer; empty when none.
  std::string ipv6_router;
};

inline constexpr std::size_t kMaxUnknownListed = 32;

class Supervisor {
 public:
  explicit Supervisor(Deps deps = {});
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Fails with Errc::kInUse when another program listens on the fake-IP DNS server's address.
  tw::Status Start(const config::Config& cfg);
  tw::Status Update(const std::vector<config::Route>& routes);
  // Ends the session: forwarding and redirects go back to their values from before it, then the
  // kill switch goes, or, where forwarding stays on, a guard takes its place.
  tw::Status Stop();
  // Ends the session's tasks and devices but leaves the kill switch, forwarding, redirects and the
  // file that keeps them as they are, as a crash would: the next start replaces them, a stop undoes them.
  void StopForResume();
  // With no session of this process running: undoes what an earlier helper left behind (as Stop
  // does); with nothing left behind, a guard goes as well.
  void RemoveLeftovers();
  bool Running();
  SessionStatus CurrentStatus();

  // Measures every routed phone's exit address; returns when all checks are done. `cancel` ends them.
  void CheckExits(const CancelSignal& cancel);
  std::vector<DialFailure> TakeDialFailures();
  // The lanes whose exit address changed since the previous call; resets the counts.
  std::vector<ExitChanges> TakeExitChanges();

 private:
  struct Session;
  enum class End { kRollback, kStop, kKeepRules };
  void Teardown(Session& s, End end);
  // Puts the kept settings back; true when all went back (the file then goes too).
  bool Restore(const KeptSettings& kept);
  // After a restore, where forwarding stays on and phones are known: the guard in place of the kill
  // switch. False when no guard is called for.
  bool GuardIfForwarding(firewall::Firewall& fw, const std::vector<std::string>& phones);

  // Records checked exits; a new address through the same proxy URL as the last good one is a change.
  void StoreExits(std::vector<std::pair<std::string, exitcheck::Result>> results);
  // On a thread of the session: checks each lane once it carries traffic (per proxy URL).
  void FirstChecks(Session& s);
  // On a thread of the session: whether these lanes carry UDP; the engines hear of a change.
  void ProbeUdp(Session& s, const std::vector<std::shared_ptr<const router::Upstream>>& ups);
  // Records probes; true when a lane switched.
  bool StoreUdp(engine::UdpLanes& lanes, const std::vector<std::pair<std::string, exitcheck::UdpProbe>>& probes);

  struct ExitChange {
    std::string url;  // the proxy URL both checks went through
    std::string from, to;
    Time at;
  };
  struct LastGood {
    std::string url, ip;
  };

  Deps deps_;
  std::mutex mu_;
  std::unique_ptr<Session> s_;  // set while running
  std::string lan_ip_, dns_addr_;
  std::mutex exit_mu_;
  std::map<std::string, exitcheck::Result> exits_;
  std::map<std::string, LastGood> last_good_;          // per phone, under exit_mu_
  std::map<std::string, ExitChange> exit_changes_;     // per phone, the latest; under exit_mu_
  std::map<std::string, std::int64_t> untaken_changes_;  // per phone, since TakeExitChanges; under exit_mu_
};

}  // namespace tw::supervisor
