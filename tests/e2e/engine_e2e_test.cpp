// The packet engine over a real TUN device in a gateway namespace, with the Linux kernel's TCP as
// the phones, real proxies and a web server in an "internet" namespace. The device takes the
// kernel's segmentation and checksum offloads, as in production; one suite runs without them.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config/config.h"
#include "core/internal/dns/fakedns.h"
#include "core/internal/netstack/engine.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/router/router.h"
#include "core/internal/tunnel/tunnel.h"
#include "tests/e2e/netns.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

std::string pattern_sha(std::size_t n) {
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
  explicit Gateway(bool offload) : topo(3) {
    if (auto why = inet.start(topo); !why.empty()) throw std::runtime_error(why);
    topo.exec(topo.gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"});

    // The loop thread and everything it opens live in the gateway namespace.
    topo.enter(topo.gw());
    SystemRunner runner;
    auto dev = tunnel::Open(io.get_executor(), "utun", "10.84.0.1", "10.84.0.2", 1500, runner,
                            tunnel::PlatformCreator({offload}));
    if (!dev) throw std::runtime_error(dev.error().message());
    device = std::move(*dev);
    dns = std::make_unique<dns::FakeDNS>(io.get_executor(), std::string(Topology::kGwLan) + ":53");
    if (auto st = dns->Start(); !st) throw std::runtime_error(st.error().message());
    rtr = std::make_shared<router::Router>();
    set_routes(default_routes());
    auto eng = netstack::Engine::New(io.get_executor(), *device, rtr,
                                     [d = dns.get()](std::string_view ip) { return d->Hostname(ip); });
    if (!eng) throw std::runtime_error(eng.error().message());
    engine = std::move(*eng);
    asio::co_spawn(io, engine->Run(), asio::detached);
    loop = std::thread([this] { io.run(); });
    topo.leave();
  }

  ~Gateway() {
    if (engine) engine->Stop();
    if (loop.joinable()) {
      for (int i = 0; i < 500 && engine && engine->live_splices() > 0; ++i) std::this_thread::sleep_for(10ms);
      asio::post(io, [this] {
        dns->Shutdown();
        (void)device->Close();
      });
      std::this_thread::sleep_for(200ms);
      io.stop();
      loop.join();
    }
  }

  std::vector<config::Route> default_routes() {
    return {
        {Topology::phone_ip(0), "socks5://10.77.0.2:1080", "socks", 1, false},
        {Topology::phone_ip(1), "http://user:s3cret@10.77.0.2:3128", "http", 2, false},
        {Topology::phone_ip(2), "socks5://10.77.0.2:1080", "third", 3, false},
    };
  }

  void set_routes(const std::vector<config::Route>& routes) {
    auto t = router::Build(routes);
    if (!t) throw std::runtime_error(t.error().message());
    rtr->Set(std::move(*t));
  }

  ProcessOutput client(int phone, std::vector<std::string> args, int timeout_s = 120) {
    std::vector<std::string> argv = {"python3", tool("client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return topo.exec(topo.phone(phone), argv, timeout_s);
  }

  Topology topo;
  InternetServices inet;
  asio::io_context io;
  std::unique_ptr<tunnel::Device> device;
  std::unique_ptr<dns::FakeDNS> dns;
  std::shared_ptr<router::Router> rtr;
  std::unique_ptr<netstack::Engine> engine;
  std::thread loop;
};

template <bool Offload>
class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!missing_privileges().empty()) return;
    try {
      gw_ = new Gateway(Offload);
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  void SetUp() override {
    if (auto why = missing_privileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    ASSERT_NE(gw_, nullptr) << "gateway set-up failed: " << setup_error_;
  }
  void TearDown() override {
    if (gw_) gw_->set_routes(gw_->default_routes());
  }
  static Gateway* gw_;
  static std::string setup_error_;
};
template <bool Offload>
Gateway* GatewaySuite<Offload>::gw_ = nullptr;
template <bool Offload>
std::string GatewaySuite<Offload>::setup_error_;

using EngineE2E = GatewaySuite<true>;
using EngineE2EWithoutOffloads = GatewaySuite<false>;

// 30 MB down and 20 MB up through each proxy kind, checked byte for byte; returns the packets the
// engine wrote for the downloads.
std::uint64_t large_transfers(Gateway& gw) {
  std::uint64_t down_packets = 0;
  for (int phone : {0, 1}) {
    auto before = gw.engine->stats().packets_out;
    auto r = gw.client(phone, {"get", "web.test", "8080", "/bytes/30000000"});
    down_packets += gw.engine->stats().packets_out - before;
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "30000000 " + pattern_sha(30000000) + "\n") << "phone " << phone;
    r = gw.client(phone, {"post", "web.test", "8080", "20000000"});
    EXPECT_TRUE(r.ok()) << r.err;
    EXPECT_EQ(r.out, "20000000 " + pattern_sha(20000000) + "\n") << "phone " << phone;
  }
  return down_packets;
}

TEST_F(EngineE2E, LargeDownloadsAndUploadsThroughBothProxyKinds) {
  ASSERT_TRUE(gw_->device->Offloads()) << "the kernel refused the offloads";
  auto packets = large_transfers(*gw_);
  // Super-segments: far fewer packets than 60 MB in 1460-byte pieces.
  EXPECT_LT(packets, 60000000u / 1460 / 4);
}

TEST_F(EngineE2EWithoutOffloads, LargeDownloadsAndUploadsThroughBothProxyKinds) {
  ASSERT_FALSE(gw_->device->Offloads());
  auto packets = large_transfers(*gw_);
  EXPECT_GE(packets, 60000000u / 1460);
}

TEST_F(EngineE2E, ThousandConcurrentConnections) {
  auto r = gw_->client(0, {"concurrent", "web.test", "8080", "1000", "20000"}, 300);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out.rfind("ok 1000 bad 0", 0), 0u) << r.out;
}

TEST_F(EngineE2E, PhoneThatHalfClosesGetsTheWholeAnswer) {
  // Through the SOCKS5 proxy: the HTTP proxy in this test (tinyproxy) itself ends a tunnel when its
  // client half-closes.
  auto r = gw_->client(0, {"halfclose", "web.test", "8080", "3000000"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "3000000 " + pattern_sha(3000000) + "\n");
}

TEST_F(EngineE2E, BlockedAndUnknownSourcesGetAnImmediateReset) {
  auto routes = gw_->default_routes();
  routes[1].blocked = true;
  routes.pop_back();  // phone 2 has no route at all
  gw_->set_routes(routes);
  auto before = gw_->engine->Activity();
  for (int phone : {1, 2}) {
    auto start = std::chrono::steady_clock::now();
    auto r = gw_->client(phone, {"connect", "web.test", "8080"});
    EXPECT_EQ(r.out, "refused\n") << "phone " << phone << ": " << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // The gateway's own tunnel address is no phone either.
  auto own = gw_->topo.exec(gw_->topo.gw(), {"python3", tool("client.py"), "connect", "198.18.0.77", "80"});
  EXPECT_EQ(own.out, "refused\n");
  auto act = gw_->engine->Activity();
  for (const std::string& src : {Topology::phone_ip(1), Topology::phone_ip(2), std::string("10.84.0.1")}) {
    ASSERT_TRUE(act.count(src)) << src;
    EXPECT_EQ(act[src].Conns, 0) << src;
    if (before.count(src)) {
      EXPECT_GT(act[src].LastSeen, before[src].LastSeen) << src;
    }
  }
}

TEST_F(EngineE2E, DialErrorsAreCountedPerPhone) {
  auto routes = gw_->default_routes();
  routes[2].proxy_url = "socks5://10.77.0.2:1";  // nobody listens there
  gw_->set_routes(routes);
  (void)gw_->engine->TakeDialErrors();
  for (int i = 0; i < 2; ++i) {
    auto r = gw_->client(2, {"get", "web.test", "8080", "/"}, 30);
    EXPECT_FALSE(r.ok());
  }
  auto errs = gw_->engine->TakeDialErrors();
  ASSERT_TRUE(errs.count(Topology::phone_ip(2)));
  EXPECT_EQ(errs[Topology::phone_ip(2)].Count, 2);
  EXPECT_NE(errs[Topology::phone_ip(2)].Last.find("refused"), std::string::npos) << errs[Topology::phone_ip(2)].Last;
  EXPECT_FALSE(gw_->engine->TakeDialErrors().count(Topology::phone_ip(2)));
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
  auto t = router::Build(gw_->default_routes());
  ASSERT_TRUE(t);
  router::Table table = std::move(*t);
  auto up = std::make_shared<router::Upstream>(*table.at(Topology::phone_ip(2)));
  up->dialer = direct;
  table[Topology::phone_ip(2)] = up;
  gw_->rtr->Set(std::move(table));
  auto r = gw_->client(2, {"get", "Web.Test", "8080", "/"}, 30);
  ASSERT_TRUE(r.ok()) << r.err;
  std::lock_guard lk(mu);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0], "Web.Test:8080");
}

TEST_F(EngineE2E, LossyDelayedLinkStillDeliversIntactData) {
  auto& topo = gw_->topo;
  auto before = gw_->engine->stats().retransmits;
  // 3% loss each way with 5 ms of delay where the kernel has netem; otherwise the loss alone, from
  // random-drop rules on the gateway's forwarding path, and one packet in 300 toward the phone for
  // certain. Either drops a super-segment whole.
  bool netem = topo.exec(topo.phone(0), {"tc", "qdisc", "add", "dev", "eth0", "root", "netem", "loss", "3%", "delay", "5ms"}).ok();
  const std::string tun = gw_->device->Name();
  if (netem) {
    topo.exec(topo.gw(), {"tc", "qdisc", "add", "dev", "lan0", "root", "netem", "loss", "3%", "delay", "5ms"});
  } else {
    Command c;
    c.argv = {"ip", "netns", "exec", topo.gw(), "nft", "-f", "-"};
    c.input = fmt::format(
        "table inet twloss {{\n chain lossy {{\n  type filter hook forward priority 0; policy accept;\n"
        "  iifname \"{0}\" numgen random mod 100 < 3 counter drop comment \"to the phone\"\n"
        "  iifname \"{0}\" numgen inc mod 300 == 150 counter drop comment \"to the phone, for certain\"\n"
        "  oifname \"{0}\" numgen random mod 100 < 3 counter drop comment \"from the phone\"\n }}\n}}\n",
        tun);
    c.combine_output = true;
    auto r = run(c);
    ASSERT_TRUE(r.ok()) << "no netem and no nftables: " << r.out;
  }
  auto down = gw_->client(0, {"get", "web.test", "8080", "/bytes/16000000"}, 300);
  auto up = gw_->client(0, {"post", "web.test", "8080", "4000000"}, 300);
  std::string counters;
  if (netem) {
    topo.exec(topo.phone(0), {"tc", "qdisc", "del", "dev", "eth0", "root"});
    topo.exec(topo.gw(), {"tc", "qdisc", "del", "dev", "lan0", "root"});
  } else {
    counters = topo.exec(topo.gw(), {"nft", "list", "table", "inet", "twloss"}).out;
    topo.exec(topo.gw(), {"nft", "delete", "table", "inet", "twloss"});
  }
  ASSERT_TRUE(down.ok()) << down.err;
  EXPECT_EQ(down.out, "16000000 " + pattern_sha(16000000) + "\n");
  ASSERT_TRUE(up.ok()) << up.err;
  EXPECT_EQ(up.out, "4000000 " + pattern_sha(4000000) + "\n");
  EXPECT_GT(gw_->engine->stats().retransmits, before) << counters;
}

}  // namespace
}  // namespace tw::e2e
