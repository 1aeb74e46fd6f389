// The nftables kill switch on a real gateway: a phone namespace behind a gateway namespace that
// forwards to an "internet" namespace. What reaches the internet host is counted on its own input
// hook, so a leak of any protocol shows there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/internal/firewall/firewall.h"
#include "core/logx/logx.h"
#include "testing/netns.h"

namespace tw::firewall {
namespace {

using testbed::Topology;

// Runs every tool inside one namespace.
class NetnsRunner final : public Runner {
 public:
  explicit NetnsRunner(std::string ns) : ns_(std::move(ns)) {}
  ProcessOutput Run(const Command& cmd) override {
    Command c = cmd;
    c.argv.insert(c.argv.begin(), {"ip", "netns", "exec", ns_});
    return tw::Run(c);
  }

 private:
  std::string ns_;
};

// Counters per protocol for packets from the phones' subnet.
const std::string kInetProbe = R"(table ip probe {
  counter c_tcp {}
  counter c_udp {}
  counter c_icmp {}
  chain input {
    type filter hook input priority filter; policy accept;
    ip saddr 192.168.77.0/24 meta l4proto tcp counter name "c_tcp"
    ip saddr 192.168.77.0/24 meta l4proto udp counter name "c_udp"
    ip saddr 192.168.77.0/24 meta l4proto icmp counter name "c_icmp"
  }
}
)";

// Counts what gets past the kill switch's hook towards the fake range, and what of it leaves the
// gateway, by interface (after every filter).
const std::string kGatewayProbe = R"(table ip probe {
  counter c_fake {}
  counter c_fake_tun {}
  counter c_fake_other {}
  chain prerouting {
    type filter hook prerouting priority 10; policy accept;
    ip daddr 198.18.0.0/15 counter name "c_fake"
  }
  chain postrouting {
    type filter hook postrouting priority 300; policy accept;
    ip daddr 198.18.0.0/15 oifname "utun0" counter name "c_fake_tun"
    ip daddr 198.18.0.0/15 oifname != "utun0" counter name "c_fake_other"
  }
}
)";

// Counts the redirects a phone is sent.
const std::string kPhoneProbe = R"(table ip probe {
  counter c_redirect {}
  chain input {
    type filter hook input priority filter; policy accept;
    icmp type redirect counter name "c_redirect"
  }
}
)";

// One TCP connection attempt and one UDP datagram to an address, without waiting long.
std::string Poke(const std::string& ip, int port) {
  return "import socket\n"
         "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "u.sendto(b'x', ('" + ip + "', " + std::to_string(port) + "))\n"
         "t = socket.socket()\n"
         "t.settimeout(1)\n"
         "try:\n"
         "  t.connect(('" + ip + "', " + std::to_string(port) + "))\n"
         "except OSError:\n"
         "  pass\n";
}

class FirewallNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testbed::MissingPrivileges(); !why.empty()) GTEST_SKIP() << "kill switch end to end: " << why;
    topo_ = std::make_unique<Topology>(1);
    Must(topo_->Gw(), {"sysctl", "-w", "net.ipv4.ip_forward=1"});
    // The tunnel's route stands in as a black hole: fake-range packets stop at the gateway.
    Must(topo_->Gw(), {"ip", "route", "add", "blackhole", "198.18.0.0/15"});
    Load(topo_->Inet(), kInetProbe);
    Load(topo_->Gw(), kGatewayProbe);
    runner_ = std::make_unique<NetnsRunner>(topo_->Gw());
    logx::SetSink([](std::string_view) {});
  }

  void TearDown() override {
    logx::ResetSink();
    listener_.Stop();
    topo_.reset();
  }

  void Must(const std::string& ns, std::vector<std::string> argv) {
    auto r = topo_->Exec(ns, argv, 30);
    ASSERT_TRUE(r.Ok()) << argv[0] << ": " << r.error->message() << " " << r.out << r.err;
  }

  void Load(const std::string& ns, const std::string& rules) {
    Command c;
    c.argv = {"ip", "netns", "exec", ns, "nft", "-f", "-"};
    c.input = rules;
    c.combine_output = true;
    auto r = tw::Run(c);
    ASSERT_TRUE(r.Ok()) << r.out;
  }

  std::map<std::string, long> Counters(const std::string& ns) {
    std::map<std::string, long> out;
    auto r = topo_->Exec(ns, {"nft", "list", "counters", "table", "ip", "probe"}, 30);
    EXPECT_TRUE(r.Ok()) << r.err;
    // "counter c_tcp {" and, on a following line, "packets 3 bytes 180".
    std::string name;
    std::istringstream in(r.out);
    for (std::string word; in >> word;) {
      if (word == "counter" && in >> word) name = word;
      if (word == "packets" && !name.empty() && in >> word) out[name] = std::stol(word);
    }
    return out;
  }

  // What the internet host received from the phone for one ping, one UDP datagram and one TCP
  // connection attempt.
  std::map<std::string, long> PhoneToInternet() {
    auto before = Counters(topo_->Inet());
    topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "2", Topology::kInet}, 30);
    topo_->Exec(topo_->Phone(0), {"python3", "-c", Poke(Topology::kInet, 9)}, 30);
    auto after = Counters(topo_->Inet());
    for (auto& [name, n] : after) n -= before[name];
    return after;
  }

  static bool AllZero(const std::map<std::string, long>& c) {
    for (const auto& [name, n] : c) {
      if (n != 0) return false;
    }
    return c.size() == 3;
  }
  static bool AllThrough(const std::map<std::string, long>& c) {
    for (const auto& [name, n] : c) {
      if (n == 0) return false;
    }
    return c.size() == 3;
  }

  std::unique_ptr<NftFirewall> Firewall(const std::string& lan_interface = "br0") {
    return std::make_unique<NftFirewall>(*runner_, [lan_interface] {
      return Result<lan::Info>(lan::Info{lan_interface, Topology::kGwLan, "192.168.77.0/24"});
    });
  }

  std::string Table() {
    auto r = topo_->Exec(topo_->Gw(), {"nft", "list", "table", "inet", "tarnwick"}, 30);
    return r.Ok() ? r.out : "";
  }
  std::string Tables() { return topo_->Exec(topo_->Gw(), {"nft", "list", "tables"}, 30).out; }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  config::Config Enforced() {
    config::Config c;
    c.enforce_firewall = true;
    return c;
  }

  std::unique_ptr<Topology> topo_;
  std::unique_ptr<NetnsRunner> runner_;
  testbed::Background listener_;
};

TEST_F(FirewallNetns, ForwardedTrafficStopsAtTheGatewayUntilDisable) {
  ASSERT_TRUE(AllThrough(PhoneToInternet())) << "the topology forwards nothing even without the kill switch";

  // A service on the gateway's own LAN address, like the DNS server or the portal.
  listener_ = testbed::Background(topo_->Gw(), {"python3", "-c",
                                            "import socket\n"
                                            "s = socket.socket()\n"
                                            "s.bind(('192.168.77.1', 8053))\n"
                                            "s.listen()\n"
                                            "while True:\n"
                                            "  s.accept()[0].close()\n"});
  ASSERT_TRUE(topo_->WaitListening(topo_->Gw(), Topology::kGwLan, 8053));

  auto fw = Firewall();
  ASSERT_TRUE(fw->Enable(Enforced(), "utun0").Ok());

  auto leaked = PhoneToInternet();
  EXPECT_TRUE(AllZero(leaked)) << "tcp " << leaked["c_tcp"] << " udp " << leaked["c_udp"] << " icmp " << leaked["c_icmp"];

  EXPECT_TRUE(topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "2", Topology::kGwLan}, 30).Ok());
  EXPECT_TRUE(topo_->WaitListening(topo_->Phone(0), Topology::kGwLan, 8053, 3000));

  const long fake_before = Counters(topo_->Gw())["c_fake"];
  topo_->Exec(topo_->Phone(0), {"python3", "-c", Poke("198.18.0.9", 443)}, 30);
  EXPECT_GE(Counters(topo_->Gw())["c_fake"] - fake_before, 2) << "fake-range packets did not pass the kill switch";

  fw->Disable();
  EXPECT_EQ(Table(), "");
  EXPECT_TRUE(AllThrough(PhoneToInternet()));
}

TEST_F(FirewallNetns, EnableAfterACrashReplacesTheLeftoverTable) {
  // A helper that dies without Disable leaves its table, and the phones stay cut off.
  auto crashed = Firewall("lan0");
  ASSERT_TRUE(crashed->Enable(Enforced(), "utun0").Ok());
  crashed.reset();
  ASSERT_NE(Table(), "");

  auto fw = Firewall("br0");
  auto st = fw->Enable(Enforced(), "utun0");
  ASSERT_TRUE(st.Ok()) << st.error().message();
  const std::string t = Table();
  EXPECT_EQ(Count(Tables(), "tarnwick"), 1) << Tables();
  // IPv4 not for the fake range or local, IPv6, the fake range elsewhere than the tunnel, redirects of both.
  EXPECT_EQ(Count(t, "drop"), 5) << t;
  EXPECT_EQ(Count(t, "accept\n"), 1) << t;
  EXPECT_EQ(Count(t, "lan0"), 0) << t;
  EXPECT_TRUE(AllZero(PhoneToInternet()));

  fw->Disable();
  EXPECT_EQ(Table(), "");
  EXPECT_TRUE(AllThrough(PhoneToInternet()));
}

// Enable and the clean-up that a "stop" after a crash runs both take the IPv4-only table of an
// earlier version along; with nothing left the clean-up is no error.
TEST_F(FirewallNetns, RemoveLeftoversTakesEveryVersionsTable) {
  Load(topo_->Gw(), "table ip tarnwick {\n\tchain prerouting {\n"
                    "\t\ttype filter hook prerouting priority filter; policy accept;\n"
                    "\t\tiifname \"br0\" ip daddr != 192.168.77.0/24 drop\n\t}\n}\n");
  auto crashed = Firewall();
  ASSERT_TRUE(crashed->Enable(Enforced(), "utun0").Ok());
  crashed.reset();
  // Enable replaced the old table in the same transaction.
  ASSERT_EQ(Count(Tables(), "tarnwick"), 1) << Tables();
  // Both at once, as after running an earlier version again.
  Load(topo_->Gw(), "table ip tarnwick {\n\tchain prerouting {\n"
                    "\t\ttype filter hook prerouting priority filter; policy accept;\n"
                    "\t\tiifname \"br0\" ip daddr != 192.168.77.0/24 drop\n\t}\n}\n");
  ASSERT_EQ(Count(Tables(), "tarnwick"), 2) << Tables();
  EXPECT_TRUE(AllZero(PhoneToInternet()));

  auto st = Firewall()->RemoveLeftovers();
  ASSERT_TRUE(st.Ok()) << st.error().message();
  EXPECT_EQ(Count(Tables(), "tarnwick"), 0) << Tables();
  EXPECT_TRUE(AllThrough(PhoneToInternet()));
  st = Firewall()->RemoveLeftovers();
  EXPECT_TRUE(st.Ok()) << st.error().message();
}

// With the tunnel and its route gone (the helper died), the gateway's routes would send fake-range
// packets out of the LAN to its router or out to the internet, with the phones' own addresses.
TEST_F(FirewallNetns, FakeRangeLeavesOnlyThroughTheTunnel) {
  Must(topo_->Gw(), {"ip", "route", "del", "blackhole", "198.18.0.0/15"});
  auto poke = [&] {
    auto before = Counters(topo_->Gw());
    topo_->Exec(topo_->Phone(0), {"python3", "-c", Poke("198.18.0.9", 443)}, 30);
    topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "1", "198.18.0.9"}, 30);
    auto after = Counters(topo_->Gw());
    return std::make_pair(after["c_fake_tun"] - before["c_fake_tun"], after["c_fake_other"] - before["c_fake_other"]);
  };
  struct Route {
    std::string what;
    std::vector<std::string> add;  // empty: the default route towards the internet host
  } routes[] = {
      {"default_route", {}},
      {"lan_router", {"ip", "route", "replace", "198.18.0.0/15", "via", "192.168.77.254", "dev", "br0", "onlink"}},
  };
  auto fw = Firewall();
  for (const auto& r : routes) {
    if (!r.add.empty()) Must(topo_->Gw(), r.add);
    // Positive control: without the kill switch the packets do leave.
    EXPECT_GT(poke().second, 0) << r.what << ": the route does not lead out";
    ASSERT_TRUE(fw->Enable(Enforced(), "utun0").Ok());
    EXPECT_EQ(poke(), std::make_pair(0L, 0L)) << r.what;
    fw->Disable();
  }
  // Into the tunnel they still go.
  Must(topo_->Gw(), {"ip", "tuntap", "add", "dev", "utun0", "mode", "tun"});
  Must(topo_->Gw(), {"ip", "link", "set", "utun0", "up"});
  Must(topo_->Gw(), {"ip", "route", "replace", "198.18.0.0/15", "dev", "utun0"});
  ASSERT_TRUE(fw->Enable(Enforced(), "utun0").Ok());
  auto [tun, other] = poke();
  EXPECT_GE(tun, 2);
  EXPECT_EQ(other, 0);
}

// Forwarding back out of the LAN makes the kernel send the phone a redirect to the LAN router, which
// teaches it to bypass the gateway; the kill switch drops every redirect on the LAN.
TEST_F(FirewallNetns, NoRedirectsReachThePhones) {
  Load(topo_->Phone(0), kPhoneProbe);
  Must(topo_->Gw(), {"ip", "route", "replace", "198.18.0.0/15", "via", "192.168.77.254", "dev", "br0", "onlink"});
  Must(topo_->Gw(), {"sysctl", "-w", "net.ipv4.conf.all.send_redirects=1"});
  Must(topo_->Gw(), {"sysctl", "-w", "net.ipv4.conf.br0.send_redirects=1"});
  auto redirects = [&] {
    auto r = topo_->Exec(topo_->Phone(0), {"nft", "list", "counters", "table", "ip", "probe"}, 30);
    auto at = r.out.find("packets ");
    return at == std::string::npos ? -1 : std::stol(r.out.substr(at + 8));
  };
  auto fw = Firewall();
  ASSERT_TRUE(fw->Enable(Enforced(), "utun0").Ok());
  topo_->Exec(topo_->Phone(0), {"ping", "-c", "2", "-i", "0.3", "-W", "1", "198.18.0.9"}, 30);
  EXPECT_EQ(redirects(), 0);
  fw->Disable();
  // Positive control: the kernel backs off between redirects to one host, so allow a few tries.
  long seen = 0;
  for (int i = 0; i < 10 && seen == 0; ++i) {
    topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "1", "198.18.0.9"}, 30);
    seen = redirects();
  }
  EXPECT_GT(seen, 0) << "the gateway sends no redirects even without the kill switch";
}

// The guard after a stop that leaves forwarding on: the lane phones reach nothing but local
// networks, other hosts of the LAN are left alone; the next Enable replaces it in one transaction.
TEST_F(FirewallNetns, GuardKeepsLanePhonesOffTheInternet) {
  auto fw = Firewall();
  ASSERT_TRUE(fw->Enable(Enforced(), "utun0").Ok());
  ASSERT_TRUE(fw->Guard({Topology::PhoneIp(0)}).Ok());
  EXPECT_EQ(Table(), "");
  EXPECT_NE(Tables().find("table inet tarnwick_guard"), std::string::npos) << Tables();
  EXPECT_TRUE(AllZero(PhoneToInternet()));
  EXPECT_TRUE(topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "2", Topology::kGwLan}, 30).Ok());

  // A phone that is not on the lane list is not held.
  ASSERT_TRUE(Firewall()->Guard({"192.168.77.99"}).Ok());
  EXPECT_TRUE(AllThrough(PhoneToInternet()));

  ASSERT_TRUE(Firewall()->Guard({Topology::PhoneIp(0)}).Ok());
  auto next = Firewall();
  ASSERT_TRUE(next->Enable(Enforced(), "utun0").Ok());
  EXPECT_EQ(Count(Tables(), "tarnwick"), 1) << Tables();
  EXPECT_NE(Table(), "");
  next->Disable();

  ASSERT_TRUE(Firewall()->Guard({Topology::PhoneIp(0)}).Ok());
  ASSERT_TRUE(Firewall()->RemoveLeftovers().Ok());
  EXPECT_EQ(Count(Tables(), "tarnwick"), 0) << Tables();
  EXPECT_TRUE(AllThrough(PhoneToInternet()));
}

// The rules name the LAN interface: taking its link down and up again changes none of them.
TEST_F(FirewallNetns, LanLinkDownAndUpKeepsEveryRule) {
  auto fw = Firewall();
  ASSERT_TRUE(fw->Enable(Enforced(), "utun0").Ok());
  const std::string before = Table();
  for (const char* state : {"down", "up"}) {
    Must(topo_->Gw(), {"ip", "link", "set", "br0", state});
    Must(topo_->Gw(), {"ip", "link", "set", "lan0", state});
  }
  EXPECT_EQ(Table(), before);
  // The bridge forwards again before anything gets through it.
  for (int i = 0; i < 50; ++i) {
    if (topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "1", Topology::kGwLan}, 30).Ok()) break;
  }
  EXPECT_TRUE(topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "2", Topology::kGwLan}, 30).Ok());
  auto leaked = PhoneToInternet();
  EXPECT_TRUE(AllZero(leaked)) << "tcp " << leaked["c_tcp"] << " udp " << leaked["c_udp"] << " icmp " << leaked["c_icmp"];
}

}  // namespace
}  // namespace tw::firewall
