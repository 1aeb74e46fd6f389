// The kill switch through the real tarnwick-helper in a gateway namespace. A helper that dies while
// routing, or shuts down (SIGTERM, "restart"), leaves its kill switch loaded until a "stop" (fail
// closed), and the "stop" of a helper started after it puts IP forwarding and ICMP redirects back
// to their values from before the first session and removes the kill switch; where forwarding stays
// on, a guard keeps the lane phones in until a "stop" with nothing to stop. While routing runs, a
// phone's IPv6 does not get past the gateway either.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "testing/gateway_config.h"
#include "testing/netns.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;
using namespace std::chrono_literals;

// One phone, the gateway whose helper is started and killed by the test, the internet host.
class GatewayHelper : public ::testing::Test {
 protected:
  void Arrange(const std::string& forwarding) {
    topo_ = std::make_unique<Topology>(1);
    // Counts what reaches the internet host straight from the phones' addresses.
    Command c;
    c.argv = {"ip", "netns", "exec", topo_->Inet(), "nft", "-f", "-"};
    c.input = "table inet leak {\n counter direct {}\n chain in {\n  type filter hook input priority 0; policy accept;\n"
              "  ip saddr 192.168.77.0/24 counter name \"direct\"\n }\n}\n";
    ASSERT_TRUE(tw::Run(c).Ok());
    // What of the phones' fake-range packets leaves the gateway other than into the tunnel.
    c.argv = {"ip", "netns", "exec", topo_->Gw(), "nft", "-f", "-"};
    c.input = "table ip leak {\n counter fake {}\n chain out {\n  type filter hook postrouting priority 300; policy accept;\n"
              "  ip saddr 192.168.77.0/24 ip daddr 198.18.0.0/15 oifname != \"utun*\" counter name \"fake\"\n }\n}\n";
    ASSERT_TRUE(tw::Run(c).Ok());
    ASSERT_TRUE(topo_->Exec(topo_->Gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=" + forwarding}).Ok());
    for (const char* name : {"net.ipv4.conf.all.send_redirects=1", "net.ipv4.conf.br0.send_redirects=1"}) {
      ASSERT_TRUE(topo_->Exec(topo_->Gw(), {"sysctl", "-qw", name}).Ok());
    }
    // As on a real LAN, the gateway's own default route leads out through the phones' network, so
    // that the helper finds the LAN there.
    topo_->Exec(topo_->Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
    sock_ = topo_->Dir() + "/helper.sock";
    state_dir_ = topo_->Dir() + "/state";
  }
  void TearDown() override {
    if (!topo_) return;
    (void)ipc::Call(sock_, ipc::Request{"stop"});
    helper_.Stop();
  }

  // A helper as the service manager starts it; returns once it answers on its control socket.
  void StartHelper() {
    const std::string dir = topo_->Dir();
    helper_ = Background(topo_->Gw(),
                         {"env", "TARNWICK_CRASH_FILE=" + dir + "/crash.log", TW_HELPER_BIN, "-socket", sock_,
                          "-state", state_dir_ + "/session.json"},
                         dir + "/helper-" + std::to_string(++helpers_) + ".log");
    for (int i = 0; i < 100; ++i) {
      auto r = ipc::Call(sock_, ipc::Request{"ping"});
      if (r && r->ok) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the helper does not answer on " << sock_;
  }
  void Crash() {
    ASSERT_GT(helper_.Pid(), 0);
    ::kill(helper_.Pid(), SIGKILL);
    helper_.Stop();  // collects it
  }
  // An orderly end: SIGTERM, or the "restart" command that lets the service manager start the
  // installed helper again.
  void ShutDown(const std::string& how) {
    ASSERT_GT(helper_.Pid(), 0);
    if (how == "restart") {
      auto r = ipc::Call(sock_, ipc::Request{"restart"});
      ASSERT_TRUE(r && r->ok);
    } else {
      ::kill(helper_.Pid(), SIGTERM);
    }
    for (int i = 0; i < 600 && helper_.Running(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(helper_.Running()) << "the helper did not end";
    helper_.Stop();
  }
  void StartRouting() {
    config::Config c = GatewayConfig({{Topology::PhoneIp(0), "socks5://10.77.0.2:1080", "Phone A", 1, false}});
    ipc::Request r{"start"};
    r.config = c;
    auto res = ipc::Call(sock_, r);
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_TRUE(res->ok) << res->error;
  }
  bool Running() {
    auto r = ipc::Call(sock_, ipc::Request{"status"});
    return r && r->status && r->status->running;
  }
  std::string Forwarding() {
    auto r = topo_->Exec(topo_->Gw(), {"sysctl", "-n", "net.ipv4.ip_forward"});
    return r.out.substr(0, r.out.find('\n'));
  }
  bool KillSwitchLoaded() {
    return topo_->Exec(topo_->Gw(), {"nft", "list", "tables"}).out.find("table inet tarnwick\n") != std::string::npos;
  }
  bool GuardLoaded() {
    return topo_->Exec(topo_->Gw(), {"nft", "list", "tables"}).out.find("table inet tarnwick_guard") !=
           std::string::npos;
  }
  std::string Sysctl(const std::string& name) {
    auto r = topo_->Exec(topo_->Gw(), {"sysctl", "-n", name});
    return r.out.substr(0, r.out.find('\n'));
  }
  // Both settings that let the kernel send redirects out of the LAN, as "all,br0".
  std::string Redirects() {
    return Sysctl("net.ipv4.conf.all.send_redirects") + "," + Sysctl("net.ipv4.conf.br0.send_redirects");
  }
  // Packets of one ping and one TCP connection attempt from the phone to ip:port that an nft counter
  // in `ns` saw.
  long Counted(const std::string& ns, const std::string& family, const std::string& counter, const std::string& ip,
               int port) {
    auto count = [&] {
      auto r = topo_->Exec(ns, {"nft", "list", "counter", family, "leak", counter});
      auto at = r.out.find("packets ");
      return at == std::string::npos ? -1 : std::stol(r.out.substr(at + 8));
    };
    long before = count();
    topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "1", ip});
    topo_->Exec(topo_->Phone(0), {"python3", "-c",
                                  "import socket\ntry:\n socket.create_connection(('" + ip + "'," +
                                      std::to_string(port) + "),timeout=1)\nexcept OSError:\n pass\n"});
    return count() - before;
  }
  // What reached the internet host straight from the phone.
  long Leaked() { return Counted(topo_->Inet(), "inet", "direct", Topology::kInet, 8080); }
  // Fake-range packets that left the gateway, not into the tunnel (the gateway's default route leads
  // out of the LAN, as a home router's does).
  long FakeRangeLeaked() { return Counted(topo_->Gw(), "ip", "fake", "198.18.0.9", 443); }

  std::unique_ptr<Topology> topo_;
  Background helper_;
  std::string sock_, state_dir_;
  int helpers_ = 0;
};

class Recovery : public GatewayHelper, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    Arrange(GetParam());
  }
};

TEST_P(Recovery, StopAfterACrashPutsForwardingBackAndRemovesTheKillSwitch) {
  const std::string before = GetParam();
  StartHelper();
  StartRouting();
  EXPECT_EQ(Forwarding(), "1");
  EXPECT_EQ(Redirects(), "0,0");
  EXPECT_TRUE(std::filesystem::exists(state_dir_ + "/forwarding"));

  // Two crashes in a row, the second in a session of a helper started after the first one.
  for (int crash = 1; crash <= 2; ++crash) {
    Crash();
    EXPECT_EQ(Forwarding(), "1") << crash;
    EXPECT_EQ(Redirects(), "0,0") << crash;
    EXPECT_TRUE(KillSwitchLoaded()) << crash;
    StartHelper();
    EXPECT_FALSE(Running());
    // Fail closed: without a "stop" the dead helper's kill switch still cuts the phone off, and
    // with the tunnel gone its packets for the fake range do not leave either.
    EXPECT_TRUE(KillSwitchLoaded()) << crash;
    EXPECT_EQ(Leaked(), 0) << crash;
    EXPECT_EQ(FakeRangeLeaked(), 0) << crash;
    if (crash == 1) StartRouting();
  }

  auto stop = ipc::Call(sock_, ipc::Request{"stop"});
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->ok);
  EXPECT_EQ(Forwarding(), before);
  EXPECT_EQ(Redirects(), "1,1");
  EXPECT_FALSE(KillSwitchLoaded()) << topo_->Exec(topo_->Gw(), {"nft", "list", "tables"}).out;
  EXPECT_FALSE(std::filesystem::exists(state_dir_ + "/forwarding"));
  if (before == "1") {
    // Forwarding stays on: the lane phone is still kept off the internet, until a "stop" with
    // nothing to stop (the one sign-out sends after routing was stopped, say).
    EXPECT_TRUE(GuardLoaded());
    EXPECT_EQ(Leaked(), 0);
    EXPECT_EQ(FakeRangeLeaked(), 0);
    auto again = ipc::Call(sock_, ipc::Request{"stop"});
    ASSERT_TRUE(again && again->ok);
  }
  EXPECT_FALSE(GuardLoaded());

  // The count above would have seen a leak: with forwarding on and no kill switch the phone gets out.
  ASSERT_TRUE(topo_->Exec(topo_->Gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}).Ok());
  EXPECT_GT(Leaked(), 0);
  EXPECT_GT(FakeRangeLeaked(), 0);
}

INSTANTIATE_TEST_SUITE_P(Forwarding, Recovery, ::testing::Values("0", "1"),
                         [](const auto& info) { return info.param == "0" ? "off_before" : "on_before"; });

// SIGTERM (the service manager's stop, an upgrade) and "restart" keep the session for the next
// helper, and with it the kill switch, forwarding and redirects: where forwarding was already on
// before the session, the full stop they used to run let the phones out directly.
class OrderlyShutdown : public GatewayHelper, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    Arrange("1");
  }
};

TEST_P(OrderlyShutdown, KeepsTheKillSwitchUntilAStop) {
  StartHelper();
  StartRouting();
  ShutDown(GetParam());
  EXPECT_TRUE(KillSwitchLoaded());
  EXPECT_EQ(Forwarding(), "1");
  EXPECT_EQ(Redirects(), "0,0");
  EXPECT_EQ(Leaked(), 0);
  EXPECT_EQ(FakeRangeLeaked(), 0);

  // The LAN's link going down and up changes nothing of it.
  for (const char* state : {"down", "up"}) {
    ASSERT_TRUE(topo_->Exec(topo_->Gw(), {"ip", "link", "set", "br0", state}).Ok());
  }
  // The kernel dropped the routes through the link; the LAN router's comes back as DHCP would.
  topo_->Exec(topo_->Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
  bool reachable = false;
  for (int i = 0; i < 50 && !reachable; ++i) {
    reachable = topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "1", Topology::kGwLan}).Ok();
  }
  ASSERT_TRUE(reachable) << "the LAN does not come back";
  EXPECT_TRUE(KillSwitchLoaded());
  EXPECT_EQ(Redirects(), "0,0");
  EXPECT_EQ(Leaked(), 0);
  EXPECT_EQ(FakeRangeLeaked(), 0);

  // The next helper's start replaces it, its stop takes it down and leaves the guard.
  StartHelper();
  StartRouting();
  auto tables = topo_->Exec(topo_->Gw(), {"nft", "list", "tables"}).out;
  EXPECT_EQ(tables.find("tarnwick_guard"), std::string::npos) << tables;
  auto stop = ipc::Call(sock_, ipc::Request{"stop"});
  ASSERT_TRUE(stop && stop->ok);
  EXPECT_FALSE(KillSwitchLoaded());
  EXPECT_TRUE(GuardLoaded());
  EXPECT_EQ(Redirects(), "1,1");
  EXPECT_EQ(Leaked(), 0);
}

INSTANTIATE_TEST_SUITE_P(Killswitch, OrderlyShutdown, ::testing::Values("sigterm", "restart"),
                         [](const auto& info) { return info.param; });

// The phone and the gateway have IPv6 addresses on the LAN, the gateway forwards IPv6 and has a route
// to the internet host's IPv6 network: only the kill switch stands between the phone and the host.
class Ipv6Leak : public GatewayHelper {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    Arrange("0");
    const std::string gw = topo_->Gw(), inet = topo_->Inet(), phone = topo_->Phone(0);
    for (const auto& [ns, argv] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {gw, {"ip", "-6", "addr", "add", "fd77::1/64", "dev", "br0", "nodad"}},
             {gw, {"ip", "-6", "addr", "add", "fd78::1/64", "dev", "wan0", "nodad"}},
             {gw, {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}},
             {phone, {"ip", "-6", "addr", "add", "fd77::50/64", "dev", "eth0", "nodad"}},
             {phone, {"ip", "-6", "route", "add", "default", "via", "fd77::1"}},
             {inet, {"ip", "-6", "addr", "add", "fd78::2/64", "dev", "eth0", "nodad"}},
             {inet, {"ip", "-6", "route", "add", "default", "via", "fd78::1"}},
         }) {
      auto r = topo_->Exec(ns, argv, 30);
      ASSERT_TRUE(r.Ok()) << argv[0] << " " << argv[1] << ": " << r.out << r.err;
    }
    Command c;
    c.argv = {"ip", "netns", "exec", inet, "nft", "-f", "-"};
    c.input = "table inet leak6 {\n counter direct {}\n chain in {\n  type filter hook input priority 0; policy accept;\n"
              "  ip6 saddr fd77::/64 counter name \"direct\"\n }\n}\n";
    ASSERT_TRUE(tw::Run(c).Ok());
    listener_ = Background(inet, {"python3", "-c",
                                  "import socket\ns = socket.socket(socket.AF_INET6)\n"
                                  "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                  "s.bind(('fd78::2', 8080))\ns.listen()\n"
                                  "while True:\n  s.accept()[0].close()\n"});
  }

  struct Probe {
    bool ping = false, connect = false;
    long packets = 0;  // what reached the internet host from the phone's IPv6 address
  };
  Probe Try() {
    auto count = [&] {
      auto r = topo_->Exec(topo_->Inet(), {"nft", "list", "counter", "inet", "leak6", "direct"});
      auto at = r.out.find("packets ");
      return at == std::string::npos ? -1 : std::stol(r.out.substr(at + 8));
    };
    Probe p;
    long before = count();
    p.ping = topo_->Exec(topo_->Phone(0), {"ping", "-6", "-c", "1", "-W", "1", "fd78::2"}).Ok();
    p.connect = topo_->Exec(topo_->Phone(0), {"python3", "-c",
                                               "import socket\n"
                                               "socket.create_connection(('fd78::2', 8080), timeout=1).close()\n"})
                    .Ok();
    p.packets = count() - before;
    return p;
  }

  Background listener_;
};

TEST_F(Ipv6Leak, ForwardedIpv6IsDroppedWhileRoutingRuns) {
  // Without the kill switch the phone reaches the host over IPv6 (once neighbours are found).
  Probe open;
  for (int i = 0; i < 20; ++i) {
    open = Try();
    if (open.ping && open.connect) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(open.ping && open.connect) << "the topology does not forward IPv6 even without the kill switch: ping "
                                        << open.ping << ", connect " << open.connect << ", packets " << open.packets;

  StartHelper();
  StartRouting();
  Probe routing = Try();
  EXPECT_FALSE(routing.ping);
  EXPECT_FALSE(routing.connect);
  EXPECT_EQ(routing.packets, 0);
  // The gateway itself is still reachable over IPv6 from the LAN: only forwarding is cut.
  EXPECT_TRUE(topo_->Exec(topo_->Phone(0), {"ping", "-6", "-c", "1", "-W", "1", "fd77::1"}).Ok());

  auto stop = ipc::Call(sock_, ipc::Request{"stop"});
  ASSERT_TRUE(stop && stop->ok);
  Probe after = Try();
  EXPECT_TRUE(after.ping && after.connect);
}

}  // namespace
}  // namespace tw::e2e
