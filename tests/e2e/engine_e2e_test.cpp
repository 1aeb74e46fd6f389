// The packet engine over a real TUN device in a gateway namespace, with the Linux kernel's TCP as
// the phones, real proxies and a web server in an "internet" namespace. The device takes the
// kernel's segmentation and checksum offloads, as in production; one suite runs without them.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/config/config.h"
#include "core/internal/dns/fakedns.h"
#include "core/internal/engine/engine_set.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/router/router.h"
#include "core/internal/tunnel/tunnel.h"
#include "testing/netns.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;

using namespace std::chrono_literals;

std::string PatternSha(std::size_t n) {
  std::string data;
  data.reserve(n);
  for (std::size_t i = 0; data.size() < n; ++i) data.push_back(static_cast<char>((i % (251 * 64)) % 251));
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string hex;
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

// Everything of one gateway: namespaces, internet services, and the engine on its own loop.
class Gateway {
 public:
  explicit Gateway(bool offload, engine::EngineOptions opts = {}) : topo(3) {
    if (auto why = inet.Start(topo); !why.empty()) throw std::runtime_error(why);
    topo.Exec(topo.Gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"});

    // The loop thread and everything it opens live in the gateway namespace.
    topo.Enter(topo.Gw());
    SystemRunner runner;
    // Two queues, as the helper has on a machine like this one: phones 0 and 2 are placed on the
    // first engine, phone 1 on the second.
    auto dev = tunnel::Open(io.get_executor(), "utun", "10.84.0.1", "10.84.0.2", 1500, runner,
                            tunnel::PlatformCreator({.offload = offload, .queues = 2}));
    if (!dev) throw std::runtime_error(dev.error().message());
    device = std::move(*dev);
    dns = std::make_unique<dns::FakeDNS>(io.get_executor(), std::string(Topology::kGwLan) + ":53");
    if (auto st = dns->Start(); !st) throw std::runtime_error(st.error().message());
    rtr = std::make_shared<router::Router>();
    SetRoutes(DefaultRoutes());
    auto eng = engine::EngineSet::New(io.get_executor(), *device, rtr,
                                     [d = dns.get()](std::string_view ip) { return d->Hostname(ip); }, opts,
                                     [d = dns.get()](std::string_view ip, int change) { d->Use(ip, change); });
    if (!eng) throw std::runtime_error(eng.error().message());
    engine = std::move(*eng);
    asio::co_spawn(io, engine->Run(), asio::detached);
    loop = std::thread([this] { io.run(); });
    topo.Leave();
  }

  ~Gateway() {
    if (engine) engine->Stop();
    if (loop.joinable()) {
      for (int i = 0; i < 500 && engine && Live() > 0; ++i) std::this_thread::sleep_for(10ms);
      asio::post(io, [this] {
        dns->Shutdown();
        (void)device->Close();
      });
      std::this_thread::sleep_for(200ms);
      io.stop();
      loop.join();
    }
  }

  // The counters of every engine, added up; read on the loop, as the engines' own state.
  netstack::StackStats Stats() {
    netstack::StackStats sum;
    OnLoop([&] {
      engine->Visit([&](std::size_t, engine::Engine& e) { sum += e.Stats(); });
    });
    return sum;
  }
  std::vector<std::uint64_t> AcceptedPerEngine() {
    std::vector<std::uint64_t> out;
    OnLoop([&] { engine->Visit([&](std::size_t, engine::Engine& e) { out.push_back(e.Stats().accepted); }); });
    return out;
  }
  std::size_t Live() {
    std::size_t n = 0;
    OnLoop([&] { engine->Visit([&](std::size_t, engine::Engine& e) { n += e.LiveSplices(); }); });
    return n;
  }
  void OnLoop(const std::function<void()>& f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    if (done.get_future().wait_for(10s) != std::future_status::ready) throw std::runtime_error("engine loop stuck");
  }

  std::vector<config::Route> DefaultRoutes() {
    return {
        {Topology::PhoneIp(0), "socks5://10.77.0.2:1080", "socks", 1, false},
        {Topology::PhoneIp(1), "http://user:s3cret@10.77.0.2:3128", "http", 2, false},
        {Topology::PhoneIp(2), "socks5://10.77.0.2:1080", "third", 3, false},
    };
  }

  void SetRoutes(const std::vector<config::Route>& routes) {
    auto t = router::Build(routes);
    if (!t) throw std::runtime_error(t.error().message());
    std::vector<std::string> phones;
    for (const auto& r : routes) phones.push_back(r.phone_ip);
    device->PlacePhones(phones);
    rtr->Set(std::move(*t));
  }

  ProcessOutput Client(int phone, std::vector<std::string> args, int timeout_s = 120) {
    std::vector<std::string> argv = {"python3", Tool("client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return topo.Exec(topo.Phone(phone), argv, timeout_s);
  }

  Topology topo;
  InternetServices inet;
  asio::io_context io;
  std::unique_ptr<tunnel::Device> device;
  std::unique_ptr<dns::FakeDNS> dns;
  std::shared_ptr<router::Router> rtr;
  std::unique_ptr<engine::EngineSet> engine;
  std::thread loop;
};

// Bounds short enough to be met within a test: the dial, the linger of a connection whose
// upstream ended first, and the zero-window probes (at most a second apart, three unanswered ones end a connection).
engine::EngineOptions ShortBounds() {
  engine::EngineOptions o;
  o.dial_timeout = 2s;
  o.half_close_idle = 2s;
  o.stack.max_rto = 1s;
  o.stack.max_retries = 3;
  return o;
}

template <bool Offload, bool Short = false>
class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MissingPrivileges().empty()) return;
    try {
      gw = new Gateway(Offload, Short ? ShortBounds() : engine::EngineOptions{});
    } catch (const std::exception& e) {
      setup_error = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete gw;
    gw = nullptr;
  }
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    ASSERT_NE(gw, nullptr) << "gateway set-up failed: " << setup_error;
  }
  void TearDown() override {
    if (gw) gw->SetRoutes(gw->DefaultRoutes());
  }
  static Gateway* gw;
  static std::string setup_error;
};
template <bool Offload, bool Short>
Gateway* GatewaySuite<Offload, Short>::gw = nullptr;
template <bool Offload, bool Short>
std::string GatewaySuite<Offload, Short>::setup_error;

using EngineE2E = GatewaySuite<true>;
using EngineE2EWithoutOffloads = GatewaySuite<false>;
using EngineE2EShortBounds = GatewaySuite<true, true>;

// 30 MB down and 20 MB up through each proxy kind, checked byte for byte; returns the packets the
// engine wrote for the downloads.
std::uint64_t LargeTransfers(Gateway& gw) {
  std::uint64_t down_packets = 0;
  for (int phone : {0, 1}) {
    auto before = gw.Stats().packets_out;
    auto r = gw.Client(phone, {"get", "web.test", "8080", "/bytes/30000000"});
    down_packets += gw.Stats().packets_out - before;
    EXPECT_TRUE(r.Ok()) << r.err;
    EXPECT_EQ(r.out, "30000000 " + PatternSha(30000000) + "\n") << "phone " << phone;
    r = gw.Client(phone, {"post", "web.test", "8080", "20000000"});
    EXPECT_TRUE(r.Ok()) << r.err;
    EXPECT_EQ(r.out, "20000000 " + PatternSha(20000000) + "\n") << "phone " << phone;
  }
  return down_packets;
}

TEST_F(EngineE2E, LargeDownloadsAndUploadsThroughBothProxyKinds) {
  ASSERT_TRUE(gw->device->Offloads()) << "the kernel refused the offloads";
  auto packets = LargeTransfers(*gw);
  // Super-segments: far fewer packets than 60 MB in 1460-byte pieces. How big they get depends on
  // how fast the proxy delivers against how fast the phone takes (5-8 KB on average here, smaller
  // on a busy machine), so the bound only asks for twice a piece.
  EXPECT_LT(packets, 60000000u / 1460 / 2);
}

TEST_F(EngineE2EWithoutOffloads, LargeDownloadsAndUploadsThroughBothProxyKinds) {
  ASSERT_FALSE(gw->device->Offloads());
  auto packets = LargeTransfers(*gw);
  EXPECT_GE(packets, 60000000u / 1460);
}

TEST_F(EngineE2E, PhonesOnDifferentEnginesTransferAtOnce) {
  ASSERT_EQ(gw->engine->Size(), 2u);
  auto before = gw->AcceptedPerEngine();
  auto other = std::async(std::launch::async, [&] { return gw->Client(1, {"get", "web.test", "8080", "/bytes/8000000"}); });
  auto mine = gw->Client(0, {"get", "web.test", "8080", "/bytes/8000000"});
  auto theirs = other.get();
  for (auto* r : {&mine, &theirs}) {
    ASSERT_TRUE(r->Ok()) << r->err;
    EXPECT_EQ(r->out, "8000000 " + PatternSha(8000000) + "\n");
  }
  auto after = gw->AcceptedPerEngine();
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(after[i] - before[i], 1u) << "engine " << i;
}

TEST_F(EngineE2E, ThousandConcurrentConnections) {
  auto r = gw->Client(0, {"concurrent", "web.test", "8080", "1000", "20000"}, 300);
  ASSERT_TRUE(r.Ok()) << r.err;
  EXPECT_EQ(r.out.rfind("ok 1000 bad 0", 0), 0u) << r.out;
}

TEST_F(EngineE2E, ALanePhonesBurstOfConnectsLosesNoSyn) {
  // Each SYN dropped would cost the phone a second before it sends it again.
  auto r = gw->Client(0, {"burst", "web.test", "8080", "1000"}, 300);
  ASSERT_TRUE(r.Ok()) << r.err;
  EXPECT_EQ(r.out, "connected 1000 failed 0\n") << r.err;
  EXPECT_EQ(gw->engine->PhoneActivity()[Topology::PhoneIp(0)].syn_dropped, 0);
}

TEST_F(EngineE2E, PhoneThatHalfClosesGetsTheWholeAnswer) {
  // Through the SOCKS5 proxy: the HTTP proxy in this test (tinyproxy) itself ends a tunnel when its
  // client half-closes.
  auto r = gw->Client(0, {"halfclose", "web.test", "8080", "3000000"});
  ASSERT_TRUE(r.Ok()) << r.err;
  EXPECT_EQ(r.out, "3000000 " + PatternSha(3000000) + "\n");
}

TEST_F(EngineE2E, BlockedAndUnknownSourcesGetAnImmediateReset) {
  auto routes = gw->DefaultRoutes();
  routes[1].blocked = true;
  routes.pop_back();  // phone 2 has no route at all
  gw->SetRoutes(routes);
  auto before = gw->engine->PhoneActivity();
  for (int phone : {1, 2}) {
    auto start = std::chrono::steady_clock::now();
    auto r = gw->Client(phone, {"connect", "web.test", "8080"});
    EXPECT_EQ(r.out, "refused\n") << "phone " << phone << ": " << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // The gateway's own tunnel address is no phone either.
  auto own = gw->topo.Exec(gw->topo.Gw(), {"python3", Tool("client.py"), "connect", "198.18.0.77", "80"});
  EXPECT_EQ(own.out, "refused\n");
  auto act = gw->engine->PhoneActivity();
  for (const std::string& src : {Topology::PhoneIp(1), Topology::PhoneIp(2), std::string("10.84.0.1")}) {
    ASSERT_TRUE(act.count(src)) << src;
    EXPECT_EQ(act[src].conns, 0) << src;
    if (before.count(src)) {
      EXPECT_GT(act[src].last_seen, before[src].last_seen) << src;
    }
  }
}

TEST_F(EngineE2E, DialErrorsAreCountedPerPhone) {
  auto routes = gw->DefaultRoutes();
  routes[2].proxy_url = "socks5://10.77.0.2:1";  // nobody listens there
  gw->SetRoutes(routes);
  (void)gw->engine->TakeDialErrors();
  for (int i = 0; i < 2; ++i) {
    auto r = gw->Client(2, {"get", "web.test", "8080", "/"}, 30);
    EXPECT_FALSE(r.Ok());
  }
  auto errs = gw->engine->TakeDialErrors();
  ASSERT_TRUE(errs.count(Topology::PhoneIp(2)));
  EXPECT_EQ(errs[Topology::PhoneIp(2)].count, 2);
  EXPECT_NE(errs[Topology::PhoneIp(2)].last.find("refused"), std::string::npos) << errs[Topology::PhoneIp(2)].last;
  EXPECT_FALSE(gw->engine->TakeDialErrors().count(Topology::PhoneIp(2)));
}

TEST_F(EngineE2E, NamesAreDialledWithoutTheTrailingDot) {
  std::vector<std::string> targets;
  std::mutex mu;
  auto direct = std::make_shared<proxy::DialerFunc>(
      [&](std::string, std::string address, Deadline deadline) -> awaitable<Result<proxy::Conn>> {
        {
          std::lock_guard lk(mu);
          targets.push_back(address);
        }
        auto s = co_await proxy::DialTCP("10.77.0.2:8080", deadline);
        if (!s) co_return std::move(s).error();
        co_return proxy::Conn{std::move(*s), ""};
      });
  auto t = router::Build(gw->DefaultRoutes());
  ASSERT_TRUE(t);
  router::Table table = std::move(*t);
  auto up = std::make_shared<router::Upstream>(*table.at(Topology::PhoneIp(2)));
  up->dialer = direct;
  table[Topology::PhoneIp(2)] = up;
  gw->rtr->Set(std::move(table));
  auto r = gw->Client(2, {"get", "Web.Test", "8080", "/"}, 30);
  ASSERT_TRUE(r.Ok()) << r.err;
  std::lock_guard lk(mu);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], "web.test:8080");  // and in lower case: one name whatever the spelling asked
}

TEST_F(EngineE2E, LossyDelayedLinkStillDeliversIntactData) {
  auto& topo = gw->topo;
  auto before = gw->Stats().retransmits;
  // 3% loss each way with 5 ms of delay where the kernel has netem; otherwise the loss alone, from
  // random-drop rules on the gateway's forwarding path, and one packet in 300 toward the phone for
  // certain. Either drops a super-segment whole.
  bool netem = topo.Exec(topo.Phone(0), {"tc", "qdisc", "add", "dev", "eth0", "root", "netem", "loss", "3%", "delay", "5ms"}).Ok();
  const std::string tun = gw->device->Name();
  if (netem) {
    topo.Exec(topo.Gw(), {"tc", "qdisc", "add", "dev", "lan0", "root", "netem", "loss", "3%", "delay", "5ms"});
  } else {
    Command c;
    c.argv = {"ip", "netns", "exec", topo.Gw(), "nft", "-f", "-"};
    c.input = fmt::format(
        "table inet twloss {{\n chain lossy {{\n  type filter hook forward priority 0; policy accept;\n"
        "  iifname \"{0}\" numgen random mod 100 < 3 counter drop comment \"to the phone\"\n"
        "  iifname \"{0}\" numgen inc mod 300 == 150 counter drop comment \"to the phone, for certain\"\n"
        "  oifname \"{0}\" numgen random mod 100 < 3 counter drop comment \"from the phone\"\n }}\n}}\n",
        tun);
    c.combine_output = true;
    auto r = tw::Run(c);
    ASSERT_TRUE(r.Ok()) << "no netem and no nftables: " << r.out;
  }
  auto down = gw->Client(0, {"get", "web.test", "8080", "/bytes/16000000"}, 300);
  auto up = gw->Client(0, {"post", "web.test", "8080", "4000000"}, 300);
  std::string counters;
  if (netem) {
    topo.Exec(topo.Phone(0), {"tc", "qdisc", "del", "dev", "eth0", "root"});
    topo.Exec(topo.Gw(), {"tc", "qdisc", "del", "dev", "lan0", "root"});
  } else {
    counters = topo.Exec(topo.Gw(), {"nft", "list", "table", "inet", "twloss"}).out;
    topo.Exec(topo.Gw(), {"nft", "delete", "table", "inet", "twloss"});
  }
  ASSERT_TRUE(down.Ok()) << down.err;
  EXPECT_EQ(down.out, "16000000 " + PatternSha(16000000) + "\n");
  ASSERT_TRUE(up.Ok()) << up.err;
  EXPECT_EQ(up.out, "4000000 " + PatternSha(4000000) + "\n");
  EXPECT_GT(gw->Stats().retransmits, before) << counters;
}

// A host in the internet namespace that accepts connections on port 9000 and then neither reads,
// answers nor closes: a proxy that hangs, or a site that idles.
Background Silent(Topology& topo) {
  Background b(topo.Inet(), {"python3", "-c",
                             "import socket, time\n"
                             "s = socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "s.bind(('10.77.0.2', 9000))\n"
                             "s.listen(128)\n"
                             "held = []\n"
                             "while True:\n"
                             "    held.append(s.accept()[0])\n"});
  EXPECT_TRUE(topo.WaitListening(topo.Inet(), Topology::kInet, 9000));
  return b;
}

// "reset 2.1" -> 2.1 seconds; -1 for any other answer.
double EndedAfter(const std::string& out, const std::string& how) {
  if (out.rfind(how + " ", 0) != 0) return -1;
  return std::stod(out.substr(how.size() + 1));
}

TEST_F(EngineE2EShortBounds, HangingProxyMeetsTheDialBound) {
  auto silent = Silent(gw->topo);
  auto routes = gw->DefaultRoutes();
  routes[2].proxy_url = "socks5://10.77.0.2:9000";  // takes the connection, never answers the greeting
  gw->SetRoutes(routes);
  (void)gw->engine->TakeDialErrors();
  auto r = gw->Client(2, {"hold", "web.test", "8080", "20"}, 60);
  ASSERT_TRUE(r.Ok()) << r.err;
  double after = EndedAfter(r.out, "reset");
  EXPECT_GE(after, 1.5) << r.out;
  EXPECT_LE(after, 8.0) << r.out;
  auto errs = gw->engine->TakeDialErrors();
  ASSERT_TRUE(errs.count(Topology::PhoneIp(2)));
  EXPECT_NE(errs[Topology::PhoneIp(2)].last.find("deadline exceeded"), std::string::npos)
      << errs[Topology::PhoneIp(2)].last;
  EXPECT_EQ(gw->engine->PhoneActivity()[Topology::PhoneIp(2)].conns, 0);
}

// A host in the internet namespace that answers on port 9001 only after the client has ended
// its side and then `delay_s` seconds of silence, then closes: a slow job behind a half-close.
Background LateAnswer(Topology& topo, int delay_s) {
  Background b(topo.Inet(), {"python3", "-c",
                             "import socket, sys, threading, time\n"
                             "def serve(c):\n"
                             "    while c.recv(65536):\n"
                             "        pass\n"
                             "    time.sleep(float(sys.argv[1]))\n"
                             "    try:\n"
                             "        c.sendall(b'late answer')\n"
                             "    except OSError:\n"
                             "        pass\n"
                             "    c.close()\n"
                             "s = socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "s.bind(('10.77.0.2', 9001))\n"
                             "s.listen(16)\n"
                             "while True:\n"
                             "    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()\n",
                             std::to_string(delay_s)});
  EXPECT_TRUE(topo.WaitListening(topo.Inet(), Topology::kInet, 9001));
  return b;
}

TEST_F(EngineE2EShortBounds, HalfClosedConnectionOutlivesTheLingerBoundWhileItsSiteLives) {
  // The answer comes twice the linger bound after the phone ended its side.
  auto late = LateAnswer(gw->topo, 4);
  gw->topo.AddInetHost("late.test", Topology::kInet);
  auto r = gw->Client(0, {"halfidle", "late.test", "9001", "30"}, 60);
  ASSERT_TRUE(r.Ok()) << r.err;
  double after = EndedAfter(r.out, "closed");
  EXPECT_GE(after, 3.5) << r.out;
  EXPECT_LE(after, 15.0) << r.out;
  EXPECT_NE(r.out.find(" 11 bytes"), std::string::npos) << r.out;
  // Closed both ways: the phone's last ACK ends it on the engine's side too.
  auto open = [&] { return gw->engine->PhoneActivity()[Topology::PhoneIp(0)].conns; };
  for (auto until = std::chrono::steady_clock::now() + 10s; open() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(open(), 0);
}

TEST_F(EngineE2EShortBounds, ZeroWindowPhoneKeepsItsConnectionPastTheOldGiveUpTime) {
  // Unanswered, three probes at most a second apart end a connection within about four seconds;
  // the kernel answers each probe while the reader pauses for fifteen.
  auto before = gw->Stats().timeouts;
  auto r = gw->Client(0, {"slowget", "web.test", "8080", "/bytes/2000000", "15"}, 120);
  ASSERT_TRUE(r.Ok()) << r.err;
  EXPECT_EQ(r.out, "2000000 " + PatternSha(2000000) + "\n");
  EXPECT_GT(gw->Stats().timeouts - before, 3u) << "the phone's window never stayed closed";
}

}  // namespace
}  // namespace tw::e2e
