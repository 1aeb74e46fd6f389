// The gateway of the benchmark: the real tunnel device and packet engine, alone in a process so
// that its memory can be read from /proc. Started inside the gateway namespace.
//
// Every fake address maps to one target host (--target): the phone picks the server's port, the
// engine dials target:port through the phone's proxy.
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "bench/engine/roles.h"
#include "core/base/asio.h"
#include "core/config/config.h"
#include "core/internal/engine/engine_set.h"
#include "core/internal/engine/udp_lanes.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/proxy/udp_relay.h"
#include "core/internal/router/router.h"
#include "core/internal/tunnel/tunnel.h"

namespace tw::bench {
namespace {

// The counters of every engine added up; on the gateway's loop.
void PrintCounters(engine::EngineSet& set) {
  netstack::StackStats s;
  std::size_t live = 0;
  set.Visit([&](std::size_t, engine::Engine& e) {  // one engine after the other
    s += e.Stats();
    live += e.LiveSplices();
  });
  std::printf(
      "counters packets_in %llu packets_out %llu dropped_out %llu retransmits %llu fast_retransmits %llu "
      "timeouts %llu probes %llu syn_dropped %llu accepted %llu live %zu\n",
      (unsigned long long)s.packets_in, (unsigned long long)s.packets_out, (unsigned long long)s.dropped_out,
      (unsigned long long)s.retransmits, (unsigned long long)s.fast_retransmits, (unsigned long long)s.timeouts,
      (unsigned long long)s.probes, (unsigned long long)s.syn_dropped, (unsigned long long)s.accepted, live);
  std::fflush(stdout);
}

}  // namespace

int GatewayMain(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args);
  RaiseNofile(200000);
  asio::io_context io(1);
  // --no-offload: the plain device, one packet of at most the MTU per read and write.
  // --queues N: engines (one per queue of the device); the helper's number by default.
  SystemRunner runner;
  tunnel::DeviceOptions dev_opts;
  dev_opts.offload = flags.count("--no-offload") == 0;
  dev_opts.queues = flags.count("--queues") ? std::stoul(flags["--queues"]) : engine::QueuesForThisMachine();
  auto dev = tunnel::Open(io.get_executor(), "utun", "10.84.0.1", "10.84.0.2", 1500, runner,
                          tunnel::PlatformCreator(dev_opts));
  if (!dev) {
    std::fprintf(stderr, "gateway: %s\n", dev.error().message().c_str());
    return 1;
  }
  // --phone: one address or several, comma-separated, all through the same proxy.
  std::vector<config::Route> routes;
  for (std::string_view list = flags["--phone"]; !list.empty();) {
    auto comma = list.find(',');
    routes.push_back({std::string(list.substr(0, comma)), flags["--proxy"], "bench", static_cast<std::int64_t>(routes.size() + 1), false});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::vector<std::string> phones;
  for (const auto& r : routes) phones.push_back(r.phone_ip);
  (*dev)->PlacePhones(phones);
  auto table = router::Build(routes);
  if (!table) {
    std::fprintf(stderr, "gateway: %s\n", table.error().message().c_str());
    return 1;
  }
  if (flags.count("--no-proxy")) {
    // Straight to the target, for when the proxy cannot hold as many connections as asked.
    for (auto& [phone, upstream] : *table) {
      auto up = std::make_shared<router::Upstream>(*upstream);
      up->dialer = std::make_shared<proxy::DialerFunc>(
          [](std::string, std::string address, Deadline deadline) -> awaitable<Result<proxy::Conn>> {
            auto s = co_await proxy::DialTCP(address, deadline);
            if (!s) co_return std::move(s).error();
            co_return proxy::Conn{std::move(*s), ""};
          });
      upstream = up;
    }
  }
  auto rtr = std::make_shared<router::Router>(std::move(*table));
  std::string target = flags["--target"];
  // The idle case opens more connections from one phone than the helper's default cap allows.
  engine::EngineOptions opts;
  opts.max_conns_per_phone = opts.max_conns = std::size_t(1) << 20;
  // UDP as the helper does it: a lane carries UDP when a probe of its proxy says so.
  opts.udp.lanes = std::make_shared<engine::UdpLanes>();
  std::string udp_note = "off";
  {
    std::optional<Result<bool>> probe;
    asio::co_spawn(io, [&]() -> awaitable<void> {
      probe.emplace(co_await proxy::ProbeUdp(flags["--proxy"], Clock::now() + std::chrono::seconds(10)));
    }, asio::detached);
    while (!probe) io.run_one();
    if (*probe && **probe) {
      for (const auto& r : routes) opts.udp.lanes->Set(r.phone_ip, r.proxy_url, true);
      udp_note = "on";
    } else if (!*probe) {
      std::fprintf(stderr, "gateway: udp probe: %s\n", probe->error().message().c_str());
    }
  }
  auto eng = engine::EngineSet::New(io.get_executor(), **dev, rtr,
                                   [target](std::string_view) -> std::optional<std::string> { return target; }, opts);
  if (!eng) {
    std::fprintf(stderr, "gateway: %s\n", eng.error().message().c_str());
    return 1;
  }
  auto& engine = **eng;
  asio::co_spawn(io, engine.Run(), [&](std::exception_ptr) {
    PrintCounters(engine);
    (void)(*dev)->Close();
    io.stop();
  });

  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) engine.Stop();
  });
  // SIGUSR1 prints the stack's counters.
  asio::signal_set usr(io, SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> on_usr = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    PrintCounters(engine);
    usr.async_wait(on_usr);
  };
  usr.async_wait(on_usr);

  std::printf("ready %s offloads %s engines %zu udp %s\n", (*dev)->Name().c_str(), (*dev)->Offloads() ? "on" : "off",
              engine.Size(), udp_note.c_str());
  std::fflush(stdout);
  io.run();
  return 0;
}

}  // namespace tw::bench
