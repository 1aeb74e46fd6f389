// The supervisor in a gateway namespace: routes swapped under open connections, connections reset
// when their routing ends, and exit checks that report each lane's proxy address.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "tests/e2e/supervisor_fixture.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;

using namespace std::chrono_literals;

TEST_F(SupervisorE2E, ExitChecksReportEachLanesProxyAddress) {
  ASSERT_TRUE(Start().Ok());
  CancelSignal cancel;
  // The checks open their own connections: from the gateway's namespace, like everything else.
  topo_->Enter(topo_->Gw());
  sup_->CheckExits(cancel);
  topo_->Leave();
  auto st = sup_->CurrentStatus();
  ASSERT_EQ(st.lanes.size(), 2u);
  EXPECT_TRUE(st.lanes[0].exit_ok) << st.lanes[0].exit_err;
  EXPECT_EQ(st.lanes[0].exit_ip, "10.77.0.2");
  EXPECT_TRUE(st.lanes[1].exit_ok) << st.lanes[1].exit_err;
  EXPECT_EQ(st.lanes[1].exit_ip, "10.77.0.3");
  EXPECT_FALSE(st.lanes[1].checked.IsZero());

  // A lane whose proxy changed shows no exit data until it is checked again.
  auto changed = Routes();
  changed[1].proxy_url = "http://user:s3cret@10.77.0.2:3128/";
  ASSERT_TRUE(sup_->Update(changed).Ok());
  st = sup_->CurrentStatus();
  EXPECT_TRUE(st.lanes[0].exit_ok);
  EXPECT_FALSE(st.lanes[1].exit_ok);
  EXPECT_EQ(st.lanes[1].exit_ip, "");
}

TEST_F(SupervisorE2E, ARotatingProxyExitIsAnEventOnItsLane) {
  auto deps = Deps();
  deps.exits.echo_urls = {"http://web.test:8080/rotating"};
  Remake(deps);
  config::Config c = GatewayConfig({Routes()[0]});
  topo_->Enter(topo_->Gw());
  ASSERT_TRUE(sup_->Start(c).Ok());
  CancelSignal cancel;
  sup_->CheckExits(cancel);
  topo_->Leave();
  auto st = sup_->CurrentStatus();
  ASSERT_EQ(st.lanes.size(), 1u);
  ASSERT_TRUE(st.lanes[0].exit_ok) << st.lanes[0].exit_err;
  const std::string first = st.lanes[0].exit_ip;
  EXPECT_EQ(st.lanes[0].exit_prev, "") << "a first check is no change";
  EXPECT_TRUE(sup_->TakeExitChanges().empty());

  topo_->Enter(topo_->Gw());
  sup_->CheckExits(cancel);
  topo_->Leave();
  st = sup_->CurrentStatus();
  ASSERT_TRUE(st.lanes[0].exit_ok) << st.lanes[0].exit_err;
  EXPECT_NE(st.lanes[0].exit_ip, first);
  EXPECT_EQ(st.lanes[0].exit_prev, first);
  EXPECT_EQ(st.lanes[0].exit_new, st.lanes[0].exit_ip);
  EXPECT_TRUE(st.lanes[0].exit_changed.has_value());
  auto changes = sup_->TakeExitChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].lane, 1);
  EXPECT_EQ(changes[0].count, 1);
}

TEST_F(SupervisorE2E, ALaneIsCheckedSoonAfterItsFirstConnection) {
  ASSERT_TRUE(Start().Ok());
  auto st = sup_->CurrentStatus();
  ASSERT_EQ(st.lanes.size(), 2u);
  EXPECT_TRUE(st.lanes[0].checked.IsZero()) << "no check before traffic";
  auto got = topo_->Exec(topo_->Phone(0), {"python3", Tool("client.py"), "get", "web.test", "8080", "/"});
  ASSERT_TRUE(got.Ok()) << got.err;
  // No periodic check runs here: only the first traffic can have caused it.
  ASSERT_TRUE(StatusUntil([](const auto& s) { return s.lanes.size() == 2 && !s.lanes[0].checked.IsZero(); }));
  st = sup_->CurrentStatus();
  EXPECT_TRUE(st.lanes[0].exit_ok) << st.lanes[0].exit_err;
  EXPECT_EQ(st.lanes[0].exit_ip, "10.77.0.2");
  EXPECT_TRUE(st.lanes[1].checked.IsZero()) << "the phone that sent nothing is not checked";
}

// What a phone downloads and uploads through its proxy shows in its lane's bytes, and nowhere else; each phone is on an engine of its own from the start.
TEST_F(SupervisorE2E, APhonesTransfersShowInItsLanesBytes) {
  ASSERT_TRUE(Start().Ok());
  auto st = sup_->CurrentStatus();
  ASSERT_EQ(st.lanes.size(), 2u);
  ASSERT_TRUE(st.lanes[0].engine && st.lanes[1].engine) << "placed phones have their engine before any traffic";
  EXPECT_NE(*st.lanes[0].engine, *st.lanes[1].engine) << "two phones share an engine while others are free";

  auto got = topo_->Exec(topo_->Phone(0), {"python3", Tool("client.py"), "get", "web.test", "8080", "/bytes/3000000"}, 120);
  ASSERT_TRUE(got.Ok()) << got.err;
  ASSERT_EQ(got.out.rfind("3000000 ", 0), 0u) << got.out;
  auto sent = topo_->Exec(topo_->Phone(0), {"python3", Tool("client.py"), "post", "web.test", "8080", "1000000"}, 120);
  ASSERT_TRUE(sent.Ok()) << sent.err;
  ASSERT_EQ(sent.out.rfind("1000000 ", 0), 0u) << sent.out;

  // The bodies and the little HTTP around them.
  lanestate::Lane a;
  EXPECT_TRUE(StatusUntil([&](const auto& s) {
    a = s.lanes.at(0);
    return a.bytes_down >= 3'000'000 && a.bytes_up >= 1'000'000;
  }, 30s)) << json::Encode(a);
  EXPECT_LE(a.bytes_down, 3'000'000 + 4096) << json::Encode(a);
  EXPECT_LE(a.bytes_up, 1'000'000 + 4096) << json::Encode(a);
  const auto other = sup_->CurrentStatus().lanes.at(1);
  EXPECT_EQ(other.bytes_up + other.bytes_down, 0) << json::Encode(other);
}

// The IPv6 address of `dev` in `ns` of the scope ("link", "global") that starts with `prefix`, once
// it is usable (not tentative); empty if it never is.
std::string AddressOf(const Topology& topo, const std::string& ns, const std::string& dev, const std::string& scope,
                      const std::string& prefix = "") {
  for (int i = 0; i < 300; ++i) {
    auto out = topo.Exec(ns, {"ip", "-o", "-6", "addr", "show", "dev", dev, "scope", scope});
    auto at = out.out.find("inet6 " + prefix);
    if (at != std::string::npos && out.out.find("tentative") == std::string::npos) {
      at += 6;
      return out.out.substr(at, out.out.find('/', at) - at);
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

std::string LinkLocal(const Topology& topo, const std::string& ns, const std::string& dev) {
  return AddressOf(topo, ns, dev, "link");
}

TEST_F(SupervisorE2E, ARouterAdvertisingIPv6OnTheLanIsNamedWhileItAdvertises) {
  auto deps = Deps();
  deps.ipv6_watch = ipv6watch::Settings{.hold = 15s, .resolicit = 1s};
  Remake(deps);
  ASSERT_TRUE(Start().Ok());
  // A router with IPv6 for the LAN, where phone 1 sits.
  const std::string router = LinkLocal(*topo_, topo_->Phone(1), "eth0");
  ASSERT_NE(router, "");
  ASSERT_NE(LinkLocal(*topo_, topo_->Gw(), "br0"), "");

  // Advertisements that give nothing (no default route, no global prefix) are no problem, nor are
  // this computer's own.
  {
    Background quiet(topo_->Phone(1), {"python3", Tool("ra_send.py"), "eth0", "0.2", "0", "fd00:77::"});
    Background own(topo_->Gw(), {"python3", Tool("ra_send.py"), "br0", "0.2", "1800", "2001:db8:79::"});
    Background marker(topo_->Phone(0), {"python3", Tool("ra_send.py"), "eth0", "0.2", "0", "2001:db8:78::"});
    // The global prefix from phone 0 shows the watcher hears the LAN; the others never count.
    const std::string phone0 = LinkLocal(*topo_, topo_->Phone(0), "eth0");
    ASSERT_TRUE(StatusUntil([&](const auto& s) { return s.ipv6_router == phone0; })) << sup_->CurrentStatus().ipv6_router;
    // Gone without a last word: it counts until the hold runs out.
    ::kill(marker.Pid(), SIGKILL);
    marker.Stop();
    ASSERT_TRUE(StatusUntil([](const auto& s) { return s.ipv6_router.empty(); }));
  }

  Background ra(topo_->Phone(1), {"python3", Tool("ra_send.py"), "eth0", "0.5", "1800"});
  EXPECT_TRUE(StatusUntil([&](const auto& s) { return s.ipv6_router == router; })) << sup_->CurrentStatus().ipv6_router;
  ra.Stop();  // its last advertisement, lifetimes 0, ends it at once
  EXPECT_TRUE(StatusUntil([](const auto& s) { return s.ipv6_router.empty(); }, 8s)) << "cleared once it stops, before the hold";
}

TEST_F(SupervisorE2E, ThePortalTellsAPhoneWithIPv6FromTheLansRouterThatItBypasses) {
  // The LAN's router hands out a global prefix: this computer and the phones take addresses in it.
  Background ra(topo_->Phone(1), {"python3", Tool("ra_send.py"), "eth0", "0.5", "1800", "2001:db8:77::"});
  const std::string gw6 = AddressOf(*topo_, topo_->Gw(), "br0", "global", "2001:db8:77:");
  const std::string phone6 = AddressOf(*topo_, topo_->Phone(0), "eth0", "global", "2001:db8:77:");
  ASSERT_NE(gw6, "");
  ASSERT_NE(phone6, "");
  config::Config c = GatewayConfig(Routes());
  c.portal_listen = std::string(Topology::kGwLan) + ":8088";
  topo_->Enter(topo_->Gw());
  ASSERT_TRUE(sup_->Start(c).Ok());
  topo_->Leave();
  ASSERT_TRUE(topo_->WaitListening(topo_->Phone(0), Topology::kGwLan, 8088));

  // Asked over IPv4, the portal names its IPv6 address on the LAN; asked there, it sees the phone's
  // global address.
  auto first = topo_->Exec(topo_->Phone(0), {"curl", "-s", "-m", "10", "http://192.168.77.1:8088/api/ipv6"});
  ASSERT_TRUE(first.Ok()) << first.err;
  auto probe = json::Decode<portal::Ipv6Resp>(first.out);
  ASSERT_TRUE(probe) << first.out;
  EXPECT_EQ(probe->probe, "http://[" + gw6 + "]:8088/api/ipv6");
  EXPECT_FALSE(probe->global);
  auto second = topo_->Exec(topo_->Phone(0), {"curl", "-s", "-g", "-m", "10", probe->probe});
  ASSERT_TRUE(second.Ok()) << second.err;
  auto seen = json::Decode<portal::Ipv6Resp>(second.out);
  ASSERT_TRUE(seen) << second.out;
  EXPECT_TRUE(seen->global);
  EXPECT_EQ(seen->source, phone6);
}

TEST_F(SupervisorE2E, UpdateKeepsOpenConnectionsOfPhonesThatStay) {
  ASSERT_TRUE(Start().Ok());
  // A slow, long download on phone 0 while the routes change under it.
  auto download = std::async(std::launch::async, [&] {
    return topo_->Exec(topo_->Phone(0), {"python3", Tool("client.py"), "get", "web.test", "8080", "/bytes/200000000"}, 300);
  });
  std::this_thread::sleep_for(300ms);
  auto r = Routes();
  r.push_back({"192.168.77.99", "socks5://10.77.0.2:1080", "new", 9, false});
  r[1].blocked = true;
  ASSERT_TRUE(sup_->Update(r).Ok());
  auto out = download.get();
  ASSERT_TRUE(out.Ok()) << out.err;
  EXPECT_EQ(out.out.substr(0, 10), "200000000 ");
  // The phone whose route is now blocked is refused from its next connection on.
  auto refused = topo_->Exec(topo_->Phone(1), {"python3", Tool("client.py"), "connect", "web.test", "8080"});
  EXPECT_EQ(refused.out, "refused\n");
  EXPECT_EQ(sup_->CurrentStatus().phones.size(), 3u);
}

// A phone client that runs on its own, its output in a file the test reads while it runs.
class PhoneClient {
 public:
  PhoneClient(Topology& topo, int phone, std::vector<std::string> args)
      : path_(topo.Dir() + "/client-" + std::to_string(phone) + "-" + std::to_string(++count_) + ".out") {
    std::vector<std::string> argv = {"python3", Tool("client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = Background(topo.Phone(phone), argv, path_);
  }
  // Waits until the output has a line that begins with `text`; returns that line, or empty.
  std::string WaitFor(const std::string& text, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      std::istringstream in(ReadFile(path_));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(text, 0) == 0) return line;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  std::string Output() const { return ReadFile(path_); }

 private:
  static inline int count_ = 0;
  std::string path_;
  Background proc_;
};

// Connections that only receive: the web server waits for a request that never comes, so nothing
// but the gateway ends them.
class SupervisorResetE2E : public SupervisorE2E {
 protected:
  void SetUp() override {
    SupervisorE2E::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Start().Ok());
  }
  std::unique_ptr<PhoneClient> Idle(int phone) {
    auto c = std::make_unique<PhoneClient>(*topo_, phone, std::vector<std::string>{"idle", "web.test", "8080", "120"});
    EXPECT_NE(c->WaitFor("connected", 30s), "") << c->Output();
    return c;
  }
  tw::Status Update(const std::vector<config::Route>& routes) { return sup_->Update(routes); }
};

// Well within the kernel's own patience: an idle receiver would wait for ever.
constexpr auto kResetWithin = 10s;

TEST_F(SupervisorResetE2E, APhoneWhoseLaneChangesOrGoesIsResetAndTheOtherPhoneGoesOn) {
  auto idle = Idle(0);
  // Phone 1 holds a connection open across the change, then fetches through it.
  PhoneClient other(*topo_, 1, {"together", "web.test", "8080", "1", "100000", "6"});
  ASSERT_NE(other.WaitFor("open 1", 30s), "") << other.Output();

  // Phone 0's lane moves to the other proxy.
  auto routes = Routes();
  routes[0].proxy_url = "http://user:s3cret@10.77.0.2:3128";
  ASSERT_TRUE(Update(routes).Ok());
  EXPECT_NE(idle->WaitFor("reset", kResetWithin), "") << "phone 0: " << idle->Output();
  EXPECT_NE(other.WaitFor("ok 1 bad 0", 60s), "") << "phone 1: " << other.Output();

  // The new lane serves phone 0; then its lane goes.
  auto r = topo_->Exec(topo_->Phone(0), {"python3", Tool("client.py"), "get", "web.test", "8080", "/bytes/1000"}, 60);
  EXPECT_TRUE(r.Ok()) << r.err;
  idle = Idle(0);
  auto kept = Idle(1);
  routes.erase(routes.begin());
  ASSERT_TRUE(Update(routes).Ok());
  EXPECT_NE(idle->WaitFor("reset", kResetWithin), "") << "phone 0: " << idle->Output();
  // Phone 1's connection is left alone.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(kept->Output(), "connected\n");
}

TEST_F(SupervisorResetE2E, StopResetsEveryPhonesConnections) {
  auto a = Idle(0);
  auto b = Idle(1);
  topo_->Enter(topo_->Gw());
  (void)sup_->Stop();
  topo_->Leave();
  EXPECT_NE(a->WaitFor("reset", kResetWithin), "") << "phone 0: " << a->Output();
  EXPECT_NE(b->WaitFor("reset", kResetWithin), "") << "phone 1: " << b->Output();
}

// Tunnel packets the engine wrote towards the phones (what the kernel received from the device).
std::uint64_t TunnelReceived(const Topology& topo, const std::string& tun) {
  auto r = topo.Exec(topo.Gw(), {"cat", "/sys/class/net/" + tun + "/statistics/rx_packets"});
  return r.Ok() ? std::stoull(r.out) : 0;
}

TEST_F(SupervisorE2E, SpoofedSourcesAreDroppedUnansweredAndNotListedOneByOne) {
  ASSERT_TRUE(Start().Ok());
  const std::string tun = sup_->CurrentStatus().tun_name;
  const std::uint64_t before = TunnelReceived(*topo_, tun);
  // A LAN host sends SYNs from random addresses anywhere, then from 100 addresses of the LAN.
  auto flood = topo_->Exec(topo_->Phone(1), {"python3", Tool("syn_flood.py"), "198.18.0.99", "80", "3000", "2"});
  ASSERT_TRUE(flood.Ok()) << flood.err;
  auto on_lan = topo_->Exec(topo_->Phone(1),
                            {"python3", Tool("syn_flood.py"), "198.18.0.99", "80", "400", "1", "192.168.77.100", "100"});
  ASSERT_TRUE(on_lan.Ok()) << on_lan.err;
  const std::uint64_t sent = std::stoull(flood.out.substr(flood.out.find(' ') + 1));
  const std::uint64_t sent_on_lan = std::stoull(on_lan.out.substr(on_lan.out.find(' ') + 1));

  auto st = sup_->CurrentStatus();
  // The off-LAN sources are only counted: no answer, no entry.
  EXPECT_GE(st.off_lan_packets, sent * 9 / 10) << "sent " << sent;
  EXPECT_LE(st.off_lan_packets, sent);
  // The LAN's own unknown hosts are all counted, the most recent few named.
  EXPECT_EQ(st.unknown_count, 100);
  EXPECT_EQ(st.unknown.size(), supervisor::kMaxUnknownListed);
  EXPECT_TRUE(std::is_sorted(st.unknown.begin(), st.unknown.end()));
  for (const auto& u : st.unknown) EXPECT_EQ(u.rfind("192.168.77.", 0), 0u) << u;
  // Resets went to the LAN's unknown hosts (at most one per SYN), none to the spoofed addresses.
  const std::uint64_t written = TunnelReceived(*topo_, tun) - before;
  EXPECT_LE(written, sent_on_lan + 50) << "sent " << sent << " off the LAN";
  // The phones are served meanwhile.
  auto r = topo_->Exec(topo_->Phone(0), {"python3", Tool("client.py"), "get", "web.test", "8080", "/bytes/1000"}, 60);
  EXPECT_TRUE(r.Ok()) << r.err;
}

TEST_F(SupervisorE2E, NoPhoneReachesTheProxyHostsLoopback) {
  ASSERT_TRUE(Start().Ok());
  // A server the proxy host keeps to itself; the file appears if anyone reaches it.
  const std::string reached = topo_->Dir() + "/loopback-reached";
  Background loopback(topo_->Inet(),
                      {"python3", "-c",
                       "import socket,sys\n"
                       "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('127.0.0.1', 9999)); s.listen()\n"
                       "while True:\n"
                       "  c,_=s.accept(); open(sys.argv[1],'a').write('reached\\n'); c.close()\n",
                       reached});
  std::this_thread::sleep_for(300ms);
  for (int phone : {0, 1}) {
    // RFC 6761: localhost is the phone's own, never a fake address.
    auto r = topo_->Exec(topo_->Phone(phone), {"python3", Tool("client.py"), "resolve", "db.localhost"});
    EXPECT_EQ(r.out, "127.0.0.1\n") << r.err;
    // A single label is no host name: no fake address for it at all.
    auto single = topo_->Exec(topo_->Phone(phone), {"python3", Tool("client.py"), "resolve", "2130706433"});
    EXPECT_EQ(single.out, "rcode 3\n") << single.err;
    // Address literals asked as names get a fake address, but the engine never opens them.
    for (const char* name : {"127.0.0.1", "127.1", "0.0.0.0", "169.254.1.1"}) {
      auto fake = topo_->Exec(topo_->Phone(phone), {"python3", Tool("client.py"), "resolve", name});
      ASSERT_EQ(fake.out.rfind("198.18.", 0), 0u) << name << ": " << fake.out << fake.err;
      fake.out.pop_back();
      auto c = topo_->Exec(topo_->Phone(phone), {"python3", Tool("client.py"), "connect", fake.out, "9999"}, 30);
      EXPECT_EQ(c.out, "refused\n") << "phone " << phone << " via " << name << ": " << c.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(reached)) << "a phone reached the proxy host's loopback";
  // An ordinary name still goes through.
  auto ok = topo_->Exec(topo_->Phone(0), {"python3", Tool("client.py"), "get", "web.test", "8080", "/bytes/10"}, 60);
  EXPECT_TRUE(ok.Ok()) << ok.err;
}

}  // namespace
}  // namespace tw::e2e
