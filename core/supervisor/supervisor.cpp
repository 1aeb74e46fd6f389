#include "core/supervisor/supervisor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <set>

#include "core/base/fake_range.h"
#include "core/base/task_group.h"
#include "core/internal/dns/fakedns.h"
#include "core/logx/logx.h"
#include "core/internal/router/router.h"
#include "core/supervisor/forwarding_file.h"
#include "core/base/signal_stack.h"

namespace tw::supervisor {

using namespace std::chrono_literals;

// Everything one running session owns. Members are declared so that the loop outlives what runs on it.
struct Supervisor::Session {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread loop;
  std::unique_ptr<tunnel::Device> dev;
  std::unique_ptr<firewall::Firewall> fw;
  std::unique_ptr<dns::FakeDNS> fdns;
  std::unique_ptr<portal::Portal> portal;
  std::shared_ptr<router::Router> rtr;
  std::unique_ptr<engine::EngineSet> engine;
  std::shared_ptr<engine::UdpLanes> udp_lanes = std::make_shared<engine::UdpLanes>();
  std::future<void> engine_done;
  std::unique_ptr<ipv6watch::Watcher> v6;
  std::string tun_name;
  std::string tun_addr;     // this computer's own end of the tunnel: never a phone
  KeptSettings kept;        // what a stop puts back, and the phones a guard keeps in
  bool kept_file = false;   // `kept` is in the file too
  bool enforce = false;
  // Checks each lane's exit soon after it first carries traffic; closed before the loop stops.
  TaskGroup first_checks;

  ~Session() {
    first_checks.Close();
    StopLoop();
  }

  // May be called twice: after Teardown has joined the thread, the destructor finds it no longer
  // joinable. stop() makes run() return even with handlers still queued.
  void StopLoop() {
    if (!loop.joinable()) return;
    work.reset();
    io.stop();
    loop.join();
  }
};

Supervisor::Supervisor(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.primary) deps_.primary = [r = deps_.runner] { return lan::Primary(*r); };
}

Supervisor::~Supervisor() { (void)Stop(); }

namespace {

std::string HostPort(const std::string& host, const std::string& port) {
  // An IPv6 host needs brackets to keep its colons apart from the port's: "fe80::1" and "53" give
  // "[fe80::1]:53".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The networks the phones may come from: every network of an interface that is up, other than
// loopback, point-to-point links and the tunnel, plus the tunnel's own address (this computer).
std::vector<engine::Subnet> LocalSubnets(const std::string& tun, const std::string& tun_addr) {
  std::vector<engine::Subnet> out;
  for (const auto& i : lan::ListInterfaces()) {
    if (!i.up || i.loopback || i.point_to_point || i.name == tun) continue;
    for (const auto& a : i.addresses) {
      if (a.family != lan::Address::Family::kIPv4) continue;
      const std::uint32_t mask = a.netmask.value_or(0xFFFFFFFFu);
      out.push_back({a.ip & mask, mask});
    }
  }
  boost::system::error_code ec;
  auto own = asio::ip::make_address_v4(tun_addr, ec);
  if (!ec) out.push_back({own.to_uint(), 0xFFFFFFFFu});
  return out;
}

// A failed check is out of date once the same proxy has accepted a dial since it ended.
bool Recovered(const exitcheck::Result& r, const engine::Activity& a) {
  return !r.ok && !a.last_good_dial.IsZero() && a.good_dial_url == r.url &&
         a.last_good_dial.UnixMillis() > r.at.UnixMillis() + r.latency_ms;
}

std::vector<std::string> PhonesOf(const std::vector<config::Route>& routes) {
  std::vector<std::string> out;
  out.reserve(routes.size());
  for (const auto& r : routes) out.push_back(r.phone_ip);
  return out;
}

}  // namespace

tw::Status Supervisor::Start(const config::Config& cfg) {
  std::lock_guard lk(mu_);
  if (s_) return Error("already running");

  auto table = router::Build(cfg.routes);
  if (!table) return Wrap(std::move(table).error(), "router");
  auto s = std::make_unique<Session>();
  s->rtr = std::make_shared<router::Router>(std::move(*table));

  std::string lan_ip, lan_if;
  if (auto info = deps_.primary()) {
    lan_ip = info->ip;
    lan_if = info->interface;
  }
  s->enforce = cfg.enforce_firewall && deps_.make_firewall != nullptr;

  std::string dns_addr;
  if (cfg.dns_listen == "lan") {
    if (lan_ip.empty()) return Error("this computer isn't on a Wi-Fi or Ethernet network");
    dns_addr = HostPort(lan_ip, deps_.lan_dns_port);
  } else {
    dns_addr = cfg.dns_listen;
  }

  s->loop = std::thread([io = &s->io] {
    ThreadSignalStack crash_stack;  // a fault handler runs even on overflow
    io->run();
  });
  auto dev = tunnel::Open(s->io.get_executor(), cfg.tun_name, cfg.tun_addr, cfg.tun_peer,
                          static_cast<int>(cfg.tun_mtu), *deps_.runner, deps_.create_tunnel);
  if (!dev) return Wrap(std::move(dev).error(), "tunnel");
  s->dev = std::move(*dev);
  s->tun_name = s->dev->Name();
  s->tun_addr = cfg.tun_addr;
  s->dev->PlacePhones(PhonesOf(cfg.routes));

  // What an earlier session left (the helper died or shut down) is still in place: forwarding may be
  // on, so a failed start must not take the kill switch away either.
  const bool leftover = ReadKeptSettings(deps_.forwarding_file, deps_.platform).has_value();

  // From here on a failure undoes what was brought up, newest first.
  auto fail = [&](Error e) -> tw::Status {
    Teardown(*s, leftover ? End::kKeepRules : End::kRollback);
    return e;
  };

  {
    Command c;
    c.argv = RouteLookupArgs(deps_.platform);
    auto out = deps_.runner->Run(c);
    if (!out.error) {
      auto iface = ParseRouteInterface(deps_.platform, out.out);
      if (iface && *iface != s->tun_name) {
        return fail(Errorf("another VPN or proxy app (like Surge or ClashX in enhanced mode) is using the same "
                           "network range on {}. Quit it or turn its enhanced mode off, then start routing again",
                           *iface));
      }
    }
  }

  if (deps_.make_firewall) {
    s->fw = deps_.make_firewall(*deps_.runner, deps_.primary);
    config::Config fw_cfg = cfg;
    fw_cfg.dns_listen = dns_addr;
    if (auto st = s->fw->Enable(fw_cfg, s->tun_name); !st) {
      s->fw.reset();  // a failed Enable leaves nothing behind
      return fail(Wrap(std::move(st).error(), "firewall"));
    }
  }

  if (!dns_addr.empty()) {
    dns::PoolOptions pool = deps_.dns_pool;
    if (!pool.is_lane) {
      // The lane list is the router's; a reload changes it there for the DNS server too.
      pool.is_lane = [rtr = s->rtr](std::uint32_t ip) { return rtr->Lookup(asio::ip::address_v4(ip).to_string()) != nullptr; };
    }
    s->fdns = std::make_unique<dns::FakeDNS>(s->io.get_executor(), dns_addr, std::move(pool));
    if (auto st = s->fdns->Start(); !st) {
      s->fdns.reset();
      // Another DNS server on the port is the user's to quit: the code lets the app say so.
      Error err = std::move(st).error();
      if (err.Is(std::errc::address_in_use)) {
        std::string message = err.message();
        err = Error::Wrapped(std::move(message), std::move(err), make_error_code(Errc::kInUse));
      }
      return fail(std::move(err));
    }
  }

  if (!cfg.portal_listen.empty()) {
    s->portal = std::make_unique<portal::Portal>(s->io.get_executor(), s->rtr, cfg.portal_listen, deps_.portal);
    asio::co_spawn(s->io, s->portal->Start(), [](std::exception_ptr, tw::Status st) {
      if (!st && !st.error().Is(Errc::kCanceled)) logx::Warn("portal: {}", st.error());
    });
  }

  engine::Resolver resolver;
  engine::AddressUse address_use;
  if (s->fdns) {
    resolver = [d = s->fdns.get()](std::string_view ip) { return d->Hostname(ip); };
    address_use = [d = s->fdns.get()](std::string_view ip, int change) { d->Use(ip, change); };
  }
  engine::EngineOptions engine_opts = deps_.engine;
  if (!engine_opts.udp.lanes) engine_opts.udp.lanes = s->udp_lanes;
  if (!engine_opts.local_subnets) {
    engine_opts.local_subnets = [tun = s->tun_name, own = cfg.tun_addr] { return LocalSubnets(tun, own); };
  }
  auto engine = engine::EngineSet::New(s->io.get_executor(), *s->dev, s->rtr, std::move(resolver),
                                       std::move(engine_opts), std::move(address_use));
  if (!engine) return fail(Wrap(std::move(engine).error(), "netstack"));
  s->engine = std::move(*engine);

  if (cfg.ip_forward) {
    auto now = ReadForwarding(*deps_.runner, deps_.platform);
    if (!now) return fail(Wrap(std::move(now).error(), "ip forwarding"));
    // A session that never stopped (the helper died or shut down) left the values from before it:
    // those are what a stop must put back, not the ones it left.
    auto kept = ReadKeptSettings(deps_.forwarding_file, deps_.platform);
    auto before = [&](const std::string& name) -> const std::string* { return kept ? kept->Find(name) : nullptr; };
    const std::string fwd_name = ForwardingName(deps_.platform);
    std::string prev = before(fwd_name) ? *before(fwd_name) : *now;
    if (prev != "1") s->kept.restore.emplace_back(fwd_name, prev);
    std::vector<std::string> redirects;
    for (const auto& name : RedirectNames(deps_.platform, lan_if)) {
      std::string value;
      if (const std::string* v = before(name)) {
        value = *v;
      } else if (auto read = ReadSysctl(*deps_.runner, deps_.platform, name); read && !read->empty()) {
        value = *read;
      } else {
        logx::Warn("supervisor: read {}: {}", name, read ? "empty" : read.error().message());
        continue;
      }
      redirects.push_back(name);
      if (value != "0") s->kept.restore.emplace_back(name, value);
    }
    if (s->enforce) s->kept.phones = PhonesOf(cfg.routes);
    bool file_written = false;
    if (!deps_.forwarding_file.empty() && (!s->kept.restore.empty() || !s->kept.phones.empty())) {
      // Kept before anything changes, so that no crash can lose it.
      if (auto st = WriteKeptSettings(deps_.forwarding_file, s->kept); !st) {
        return fail(Wrap(std::move(st).error(), "ip forwarding"));
      }
      file_written = true;
      s->kept_file = true;
    }
    if (*now != "1") {
      if (auto st = WriteForwarding(*deps_.runner, deps_.platform, "1"); !st) {
        if (file_written && !kept) RemoveForwardingFile(deps_.forwarding_file);
        s->kept_file = false;
        return fail(Wrap(std::move(st).error(), "ip forwarding"));
      }
    }
    // A redirect teaches a phone to bypass this computer; the kill switch drops them too.
    for (const auto& name : redirects) {
      if (auto st = WriteSysctl(*deps_.runner, deps_.platform, name, "0"); !st) {
        logx::Warn("supervisor: {}: {}", name, st.error());
      }
    }
  } else if (s->enforce) {
    s->kept.phones = PhonesOf(cfg.routes);
  }

  auto done = std::make_shared<std::promise<void>>();
  s->engine_done = done->get_future();
  asio::co_spawn(s->io, s->engine->Run(), [done](std::exception_ptr ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        logx::Error("engine: {}", e.what());
      }
    }
    done->set_value();
  });

  if (deps_.ipv6_watch && !lan_if.empty()) {
    // Not a reason to refuse routing: the kill switch holds either way; only the warning is lost.
    s->v6 = std::make_unique<ipv6watch::Watcher>(s->io.get_executor(), lan_if, *deps_.ipv6_watch);
    if (auto st = s->v6->Start(); !st) {
      logx::Warn("supervisor: {}", st.error());
      s->v6.reset();
    }
  }

  if (auto st = s->first_checks.Spawn([this, sp = s.get()] {
        ThreadSignalStack crash_stack;
        FirstChecks(*sp);
      });
      !st) {
    // The five-minute checks still come.
    logx::Warn("supervisor: first exit checks: {}", st.error());
  }
  if (auto st = s->first_checks.Spawn([this, sp = s.get()] {
        ThreadSignalStack crash_stack;
        ProbeUdp(*sp, sp->rtr->Upstreams());
      });
      !st) {
    // Until a check finds otherwise, no lane carries UDP: datagrams get the ICMP answer.
    logx::Warn("supervisor: udp probes: {}", st.error());
  }

  lan_ip_ = lan_ip;
  dns_addr_ = dns_addr;
  logx::Info("supervisor: session up on {} ({} phones, dns {}, forwarding {})", s->tun_name, cfg.routes.size(),
             dns_addr, cfg.ip_forward);
  s_ = std::move(s);
  return Ok();
}

bool Supervisor::Restore(const KeptSettings& kept) {
  bool all = true;
  for (const auto& [name, value] : kept.restore) {
    if (auto st = WriteSysctl(*deps_.runner, deps_.platform, name, value); !st) {
      // The file stays, so that a later "stop" tries again.
      if (name == ForwardingName(deps_.platform)) {
        logx::Warn("supervisor: restore ip forwarding: {}", st.error());
      } else {
        logx::Warn("supervisor: restore {}: {}", name, st.error());
      }
      all = false;
    }
  }
  return all;
}

bool Supervisor::GuardIfForwarding(firewall::Firewall& fw, const std::vector<std::string>& phones) {
  if (phones.empty()) return false;
  auto fwd = ReadForwarding(*deps_.runner, deps_.platform);
  // An unreadable setting counts as on: the guard is the safe side.
  if (fwd && *fwd != "1") return false;
  if (auto st = fw.Guard(phones); !st) {
    // The kill switch stays: the phones are cut off rather than let out.
    logx::Warn("supervisor: guard lane phones: {}", st.error());
  }
  return true;
}

void Supervisor::Teardown(Session& s, End end) {
  s.first_checks.Close();
  // The engine resets every connection towards its phone first: the resets are forwarded to the
  // LAN, so forwarding goes off only after them.
  if (s.engine) {
    if (s.engine_done.valid()) {
      s.engine->Stop();
      if (s.engine_done.wait_for(10s) != std::future_status::ready) logx::Warn("supervisor: engine did not stop");
    }
  }
  if (end == End::kStop && Restore(s.kept) && s.kept_file) RemoveForwardingFile(deps_.forwarding_file);
  if (s.portal) s.portal->Shutdown();
  if (s.fdns) s.fdns->Shutdown();
  if (s.v6) s.v6->Shutdown();
  if (s.fw) {
    switch (end) {
      case End::kRollback: s.fw->Disable(); break;
      case End::kStop:
        if (!s.enforce || !GuardIfForwarding(*s.fw, s.kept.phones)) s.fw->Disable();
        break;
      case End::kKeepRules: break;  // left loaded, as a crash leaves them
    }
  }
  if (s.dev) (void)s.dev->Close();
  // Stop the loop before the objects that registered with it go.
  s.StopLoop();
  s.engine.reset();
  s.v6.reset();
  s.fdns.reset();
  s.portal.reset();
  s.dev.reset();
}

tw::Status Supervisor::Update(const std::vector<config::Route>& routes) {
  auto table = router::Build(routes);
  if (!table) return std::move(table).error();
  std::lock_guard lk(mu_);
  if (!s_) return Error("not running");
  // Placed before they are routed: a phone's first connection already lands on its own queue.
  s_->dev->PlacePhones(PhonesOf(routes));
  s_->rtr->Set(std::move(*table));
  // Routing ended for a phone removed or blocked, or moved to another proxy: its connections are
  // reset rather than left to hang; the other phones' go on.
  if (s_->engine) s_->engine->Reroute();
  {
    // A new lane or a new proxy URL: is UDP carried there?
    std::vector<std::shared_ptr<const router::Upstream>> unprobed;
    for (const auto& up : s_->rtr->Upstreams()) {
      if (!up->blocked && up->dialer && !s_->udp_lanes->Known(up->phone_ip, up->url)) unprobed.push_back(up);
    }
    if (!unprobed.empty()) {
      if (auto st = s_->first_checks.Spawn([this, sp = s_.get(), unprobed] {
            ThreadSignalStack crash_stack;
            ProbeUdp(*sp, unprobed);
          });
          !st) {
        logx::Warn("supervisor: udp probes: {}", st.error());
      }
    }
  }
  if (s_->enforce) {
    // A phone that left the lane list is not held by the guard of a later stop.
    s_->kept.phones = PhonesOf(routes);
    if (s_->kept_file) {
      if (auto st = WriteKeptSettings(deps_.forwarding_file, s_->kept); !st) {
        logx::Warn("supervisor: keep lane phones: {}", st.error());
      }
    }
  }
  logx::Info("supervisor: routes updated ({} phones)", routes.size());
  return Ok();
}

tw::Status Supervisor::Stop() {
  std::lock_guard lk(mu_);
  if (!s_) return Ok();
  Teardown(*s_, End::kStop);
  s_.reset();
  logx::Info("supervisor: session stopped");
  return Ok();
}

void Supervisor::StopForResume() {
  std::lock_guard lk(mu_);
  if (!s_) return;
  Teardown(*s_, End::kKeepRules);
  s_.reset();
  logx::Info("supervisor: session stopped, kill switch kept until the next start or stop");
}

bool Supervisor::Running() {
  std::lock_guard lk(mu_);
  return s_ != nullptr;
}

void Supervisor::RemoveLeftovers() {
  std::lock_guard lk(mu_);
  if (s_) return;
  auto fw = deps_.make_firewall ? deps_.make_firewall(*deps_.runner, deps_.primary) : nullptr;
  auto kept = ReadKeptSettings(deps_.forwarding_file, deps_.platform);
  if (kept) {
    // Forwarding goes off before the kill switch goes, never the other way round.
    if (Restore(*kept)) {
      RemoveForwardingFile(deps_.forwarding_file);
      if (const std::string* v = kept->Find(ForwardingName(deps_.platform))) {
        logx::Info("supervisor: ip forwarding put back to {} (left on by an earlier session)", *v);
      }
    }
    if (fw && GuardIfForwarding(*fw, kept->phones)) return;
  }
  // Nothing left to guard: whatever of ours is loaded (a kill switch, a guard) goes.
  if (fw) {
    if (auto st = fw->RemoveLeftovers(); !st) logx::Warn("supervisor: remove leftover kill switch: {}", st.error());
  }
}

SessionStatus Supervisor::CurrentStatus() {
  std::lock_guard lk(mu_);
  SessionStatus st;
  st.lan_ip = lan_ip_;
  st.dns = dns_addr_;
  if (!s_) return st;
  st.running = true;
  st.tun_name = s_->tun_name;
  st.phones = s_->rtr->Phones();
  std::map<std::string, engine::Activity> activity;
  std::map<std::string, engine::UdpCounts> udp;
  if (s_->engine) {
    activity = s_->engine->PhoneActivity();
    udp = s_->engine->UdpCountsByPhone();
  }
  {
    std::lock_guard elk(exit_mu_);
    for (const auto& up : s_->rtr->Upstreams()) {
      lanestate::Lane l;
      l.phone_ip = up->phone_ip;
      l.label = up->label;
      l.lane = up->lane;
      l.blocked = up->blocked;
      auto seen = activity.find(up->phone_ip);
      if (auto it = exits_.find(up->phone_ip); it != exits_.end() && it->second.url == up->url &&
                                               !(seen != activity.end() && Recovered(it->second, seen->second))) {
        l.exit_ip = it->second.ip;
        l.exit_ok = it->second.ok;
        l.exit_err = it->second.err;
        l.checked = it->second.at;
        l.latency_ms = it->second.latency_ms;
      }
      if (auto it = exit_changes_.find(up->phone_ip); it != exit_changes_.end() && it->second.url == up->url) {
        l.exit_prev = it->second.from;
        l.exit_new = it->second.to;
        l.exit_changed = it->second.at;
      }
      if (seen != activity.end()) {
        l.conns = seen->second.conns;
        l.last_seen = seen->second.last_seen;
        l.over_limit = seen->second.over_limit;
        l.syn_dropped = seen->second.syn_dropped;
        l.bytes_up = seen->second.bytes_up;
        l.bytes_down = seen->second.bytes_down;
        l.rate_up = seen->second.rate_up;
        l.rate_down = seen->second.rate_down;
        l.engine = seen->second.engine;
      }
      if (!l.engine && s_->engine) l.engine = s_->engine->PlacedEngine(up->phone_ip);
      l.udp = s_->udp_lanes->Carries(up->phone_ip, up->url);
      if (auto it = udp.find(up->phone_ip); it != udp.end()) {
        l.udp_flows = it->second.flows;
        l.udp_dropped = it->second.dropped;
      }
      st.lanes.push_back(std::move(l));
    }
  }
  Time now = Time::Now();
  std::vector<std::pair<Time, const std::string*>> unknown;
  for (const auto& [src, a] : activity) {
    if (src == s_->tun_addr || s_->rtr->Lookup(src)) continue;
    if (now.UnixSeconds() - a.last_seen.UnixSeconds() >= 600) continue;
    unknown.emplace_back(a.last_seen, &src);
  }
  // A flood of sources must not make the status too long to read: the most recent few are named.
  st.unknown_count = static_cast<std::int64_t>(unknown.size());
  const std::size_t listed = std::min(unknown.size(), kMaxUnknownListed);
  std::partial_sort(unknown.begin(), unknown.begin() + static_cast<std::ptrdiff_t>(listed), unknown.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < listed; ++i) st.unknown.push_back(*unknown[i].second);
  std::sort(st.unknown.begin(), st.unknown.end());
  if (s_->engine) st.off_lan_packets = s_->engine->OffLanPackets();
  if (s_->v6) st.ipv6_router = s_->v6->Router();
  return st;
}

void Supervisor::CheckExits(const CancelSignal& cancel) {
  std::vector<std::shared_ptr<const router::Upstream>> ups;
  std::shared_ptr<engine::UdpLanes> lanes;
  {
    std::lock_guard lk(mu_);
    if (!s_) return;
    ups = s_->rtr->Upstreams();
    lanes = s_->udp_lanes;
  }
  // The checks run without `mu`: status, update and stop go on meanwhile. Whether each lane
  // carries UDP is asked beside them.
  std::vector<std::pair<std::string, exitcheck::UdpProbe>> probes;
  std::thread prober;
  bool probed_beside = false;
  if (deps_.probe_udp) {
    try {
      prober = std::thread([&] {
        ThreadSignalStack crash_stack;
        probes = deps_.probe_udp(ups, cancel);
      });
      probed_beside = true;
    } catch (const std::system_error&) {
      // No thread to spare: the probes follow the checks instead.
    }
  }
  StoreExits(deps_.check_exits(ups, deps_.exits, cancel));
  if (prober.joinable()) prober.join();
  if (deps_.probe_udp && !probed_beside) probes = deps_.probe_udp(ups, cancel);
  if (!StoreUdp(*lanes, probes)) return;
  std::lock_guard lk(mu_);
  // Only the session that was probed hears of it.
  if (s_ && s_->udp_lanes == lanes && s_->engine) s_->engine->UdpChanged();
}

void Supervisor::ProbeUdp(Session& s, const std::vector<std::shared_ptr<const router::Upstream>>& ups) {
  if (!deps_.probe_udp) return;
  // The session's engine lives until this task has ended (the group is closed first).
  if (StoreUdp(*s.udp_lanes, deps_.probe_udp(ups, s.first_checks.Token().Signal())) && s.engine) {
    s.engine->UdpChanged();
  }
}

bool Supervisor::StoreUdp(engine::UdpLanes& lanes, const std::vector<std::pair<std::string, exitcheck::UdpProbe>>& probes) {
  bool changed = false;
  for (const auto& [phone, p] : probes) {
    if (!p.err.empty()) {
      // The probe could not tell: the lane stays as it was (a lane never found carrying stays off).
      if (!lanes.Known(phone, p.url)) lanes.Set(phone, p.url, false);
      logx::Info("supervisor: udp through the proxy of {}: {}", phone, p.err);
      continue;
    }
    if (lanes.Set(phone, p.url, p.carries)) {
      changed = true;
      logx::Info("supervisor: the proxy of {} {}", phone, p.carries ? "carries udp" : "does not carry udp");
    }
  }
  return changed;
}

void Supervisor::StoreExits(std::vector<std::pair<std::string, exitcheck::Result>> results) {
  std::lock_guard elk(exit_mu_);
  for (auto& [phone, r] : results) {
    if (r.ok) {
      auto [it, first] = last_good_.try_emplace(phone, LastGood{r.url, r.ip});
      // Only the same proxy URL can rotate: a new URL is a new proxy, and a first check has
      // nothing to compare with.
      if (!first && it->second.url == r.url && it->second.ip != r.ip) {
        exit_changes_[phone] = ExitChange{r.url, it->second.ip, r.ip, r.at};
        ++untaken_changes_[phone];
        logx::Info("supervisor: exit address of {} changed", phone);
      }
      it->second = LastGood{r.url, r.ip};
    }
    exits_[phone] = std::move(r);
  }
}

void Supervisor::FirstChecks(Session& s) {
  std::set<std::pair<std::string, std::string>> checked;  // phone, proxy URL
  std::map<std::string, Clock::time_point> rechecked;  // phone -> its last re-check after a recovery
  StopToken& stop = s.first_checks.Token();
  while (stop.SleepFor(deps_.first_check_poll)) {
    std::vector<std::shared_ptr<const router::Upstream>> due;
    const auto activity = s.engine->PhoneActivity();
    const auto now = Clock::now();
    std::unique_lock elk(exit_mu_);
    for (const auto& up : s.rtr->Upstreams()) {
      if (up->blocked || !up->dialer) continue;
      auto it = activity.find(up->phone_ip);
      if (it == activity.end() || it->second.last_seen.IsZero()) continue;
      if (checked.emplace(up->phone_ip, up->url).second) {
        due.push_back(up);
        continue;
      }
      // Its proxy answers again after a failed check: the exit address comes back soon, not at
      // the next periodic check.
      auto ex = exits_.find(up->phone_ip);
      if (ex == exits_.end() || ex->second.url != up->url || !Recovered(ex->second, it->second)) continue;
      auto [last, first] = rechecked.try_emplace(up->phone_ip, now);
      if (!first && now - last->second < deps_.exit_recheck_gap) continue;
      last->second = now;
      due.push_back(up);
    }
    elk.unlock();
    if (!due.empty()) StoreExits(deps_.check_exits(due, deps_.exits, stop.Signal()));
  }
}

std::vector<ExitChanges> Supervisor::TakeExitChanges() {
  std::map<std::string, std::int64_t> counts;
  {
    std::lock_guard elk(exit_mu_);
    counts.swap(untaken_changes_);
  }
  std::vector<ExitChanges> out;
  if (counts.empty()) return out;
  std::lock_guard lk(mu_);
  for (const auto& [phone, n] : counts) {
    auto up = s_ ? s_->rtr->Lookup(phone) : nullptr;
    out.push_back(ExitChanges{phone, up ? up->lane : 0, n});
  }
  return out;
}

std::vector<DialFailure> Supervisor::TakeDialFailures() {
  // Under the lock: the engine lives only as long as the session, and collecting is quick.
  std::lock_guard lk(mu_);
  std::vector<DialFailure> out;
  if (!s_ || !s_->engine) return out;
  for (auto& [phone, e] : s_->engine->TakeDialErrors()) {
    // A phone that an update has removed since its failure is still reported, with lane 0.
    auto up = s_->rtr->Lookup(phone);
    out.push_back(DialFailure{phone, up ? up->lane : 0, e.count, e.last});
  }
  return out;
}

}  // namespace tw::supervisor
