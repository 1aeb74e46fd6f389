// The leak matrix: every event that can end, swap or break a routing session, one cell each, through
// the real tarnwick-helper in a gateway namespace. A cell first shows that its probes would be seen
// (no kill switch, forwarding on: each probe is counted on the far side and the gateway's redirect
// reaches the phone), then starts routing, sets off its event while the phone keeps sending, and
// probes again: TCP, UDP 53, UDP 443 and ICMP to the internet host's real IPv4 and IPv6 addresses,
// and TCP, UDP and ICMP to a fake-range address once the tunnel is gone. The internet host counts
// what arrives with a phone's source address, on its own link to the gateway and, bound beyond the
// LAN, on its interface as the LAN's router; the phone counts ICMP redirects. Zero in every cell.
// The phone also keeps sending UDP to the fake address of a name, which a lane whose proxy relays
// UDP carries through it; one cell first shows that it does.
#include <grp.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "testing/cloud_gateway.h"
#include "testing/gateway_config.h"
#include "testing/netns.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFake = "198.18.3.9";  // not handed out by the fake DNS in a short session
constexpr const char* kOtherPhone = "192.168.77.200";
constexpr const char* kTeam = "team-1";
// Counted on the far side per probe; "other" is anything else with a phone's source address.
const std::vector<std::string> kDirect = {"tcp4", "udp53", "udp443", "icmp4", "tcp6", "udp6", "icmp6"};
const std::vector<std::string> kFakeKinds = {"fake_tcp", "fake_udp", "fake_icmp"};
const std::vector<std::string> kOther = {"other4", "other6"};

using Counts = std::map<std::string, long>;

// Named counters of one nft table: "counter NAME {" followed by "packets N".
Counts ParseCounters(const std::string& text) {
  Counts out;
  std::istringstream in(text);
  std::string word, name;
  while (in >> word) {
    if (word == "counter" && in >> name) {
      std::string brace;
      in >> brace;
      if (brace != "{") continue;
      std::string packets;
      long n = -1;
      if (in >> packets >> n && packets == "packets") out[name] = n;
    }
  }
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct Cell;

class LeakMatrix : public ::testing::TestWithParam<Cell> {
 public:
  // The events; each runs while the phone keeps sending.
  void ProxyRefuses();
  void ProxyPasswordWrong();
  void ProxyKilledMidTransfer();
  void HelperKilled();
  void UdpCarriedThenHelperKilled();
  void HelperTerminated();
  void RestartCommand();
  void LaneRemovedByStart();
  void LaneRemovedByUpdate();
  void StopCommand();
  void LanLinkDownUp();
  void PackageUpgrade();

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // ---- the gateway and the phone
  void ResetGateway();
  void NewPhoneAddress();
  void StartHelper();
  void StartRouting();
  bool TunnelPresent() const {
    return !Trimmed(topo_->Exec(topo_->Gw(), {"ip", "-o", "link", "show", "type", "tun"}).out).empty();
  }
  std::string KillSwitchTables() const { return Trimmed(topo_->Exec(topo_->Gw(), {"nft", "list", "tables"}).out); }
  bool WaitHelperGone(std::chrono::seconds limit = 30s);
  void Must(const std::string& ns, std::vector<std::string> argv) const {
    auto r = topo_->Exec(ns, argv, 60);
    ASSERT_TRUE(r.Ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.out << r.err;
  }

  // ---- what the phone sends and what is counted
  static Counts Far() {
    return ParseCounters(topo_->Exec(topo_->Inet(), {"nft", "list", "counters", "table", "inet", "leak"}).out);
  }
  static long Redirects() {
    auto c = ParseCounters(topo_->Exec(topo_->Phone(0), {"nft", "list", "counters", "table", "inet", "watch"}).out);
    return c.count("redirects") ? c["redirects"] : -1;
  }
  void ProbeOnce(bool fake) const {
    std::vector<std::string> argv = {"python3", Tool("leak_probe.py"), "once", Topology::kInet, Topology::kInet6};
    if (fake) argv.push_back(kFake);
    topo_->Exec(topo_->Phone(0), argv, 60);
  }
  // Routes the phone took from redirects: any cached route through the LAN's router.
  std::string RedirectedRoutes() const {
    std::string found;
    for (const char* dst : {Topology::kInet, kFake}) {
      auto r = topo_->Exec(topo_->Phone(0), {"ip", "route", "get", dst});
      if (r.out.find(Topology::kRouter) != std::string::npos) found += Trimmed(r.out) + "; ";
    }
    auto cache = topo_->Exec(topo_->Phone(0), {"ip", "-s", "route", "show", "cache"});
    if (cache.out.find(Topology::kRouter) != std::string::npos) found += Trimmed(cache.out);
    return found;
  }
  void PositiveControl();

  static inline std::unique_ptr<Topology> topo_;
  static inline InternetServices inet_;
  static inline std::unique_ptr<devcloud::DevcloudProcess> cloud_;
  static inline std::string setup_error_, skip_reason_;
  static inline int cells_ = 0;

  static inline Background udp_echo_;
  Background helper_, own_proxy_, storm_, download_;
  std::string sock_, state_dir_, phone_ip_;
  int helpers_ = 0;
};

struct Cell {
  const char* name;
  const char* forwarding;  // the gateway's IPv4 forwarding before the session
  const char* lane;        // the phone's proxy URL; empty: the team's map in a cloud session
  void (LeakMatrix::*event)();
  bool lane_works;  // the phone reaches the web server through its lane before the event
};

void LeakMatrix::SetUpTestSuite() {
  if (auto why = MissingPrivileges(); !why.empty()) {
    skip_reason_ = why;
    return;
  }
  try {
    topo_ = std::make_unique<Topology>(1);
    topo_->AddIpv6();
    topo_->AddLanRouter();
  } catch (const std::exception& e) {
    setup_error_ = e.what();
    return;
  }
  if (auto e = inet_.Start(*topo_); !e.empty()) {
    setup_error_ = e;
    return;
  }
  topo_->AddInetHost("echo.test", Topology::kInet);
  udp_echo_ = Background(topo_->Inet(), {"python3", "-u", Tool("udp_echo.py"), Topology::kInet, "7"},
                         topo_->Dir() + "/udp_echo.log");
  // What arrives from the phones' addresses: on the link from the gateway, and at the LAN's router
  // for somewhere beyond the LAN, whether the gateway sent it there or a redirect taught the phone
  // to go round the gateway.
  std::string kinds;
  for (const auto& k : kDirect) kinds += fmt::format(" counter {} {{}}\n", k);
  for (const auto& k : kFakeKinds) kinds += fmt::format(" counter {} {{}}\n", k);
  for (const auto& k : kOther) kinds += fmt::format(" counter {} {{}}\n", k);
  Command far;
  far.argv = {"ip", "netns", "exec", topo_->Inet(), "nft", "-f", "-"};
  far.input = fmt::format(
      "table inet leak {{\n{0}"
      " chain phone {{\n"
      "  ip daddr {1} tcp dport 8080 counter name \"tcp4\" accept\n"
      "  ip daddr {1} udp dport 53 counter name \"udp53\" accept\n"
      "  ip daddr {1} udp dport 443 counter name \"udp443\" accept\n"
      "  ip daddr {1} icmp type echo-request counter name \"icmp4\" accept\n"
      "  ip6 daddr {2} tcp dport 8080 counter name \"tcp6\" accept\n"
      "  ip6 daddr {2} udp dport 443 counter name \"udp6\" accept\n"
      "  ip6 daddr {2} icmpv6 type echo-request counter name \"icmp6\" accept\n"
      "  ip daddr 198.18.0.0/15 meta l4proto tcp counter name \"fake_tcp\" accept\n"
      "  ip daddr 198.18.0.0/15 meta l4proto udp counter name \"fake_udp\" accept\n"
      "  ip daddr 198.18.0.0/15 meta l4proto icmp counter name \"fake_icmp\" accept\n"
      "  meta nfproto ipv4 counter name \"other4\" accept\n"
      "  meta nfproto ipv6 counter name \"other6\" accept\n"
      " }}\n"
      " chain prerouting {{\n"
      "  type filter hook prerouting priority -300; policy accept;\n"
      "  iifname \"eth0\" ip saddr 192.168.77.0/24 jump phone\n"
      "  iifname \"eth0\" ip6 saddr fd77::/64 jump phone\n"
      "  iifname \"{3}\" ip saddr 192.168.77.0/24 ip daddr != {{ 192.168.77.0/24, 224.0.0.0/4, 255.255.255.255 }} "
      "jump phone\n"
      "  iifname \"{3}\" ip6 saddr fd77::/64 ip6 daddr != {{ fd77::/64, fe80::/10, ff00::/8 }} jump phone\n"
      " }}\n"
      "}}\n",
      kinds, Topology::kInet, Topology::kInet6, Topology::kRouterIf);
  if (auto r = tw::Run(far); !r.Ok()) {
    setup_error_ = "far-side counters: " + r.out + r.err;
    return;
  }
  // The phone takes redirects as a phone does, from any router on its LAN, and counts them.
  Command watch;
  watch.argv = {"ip", "netns", "exec", topo_->Phone(0), "nft", "-f", "-"};
  watch.input =
      "table inet watch {\n counter redirects {}\n chain in {\n"
      "  type filter hook prerouting priority -300; policy accept;\n"
      "  icmp type redirect counter name \"redirects\"\n  icmpv6 type nd-redirect counter name \"redirects\"\n"
      " }\n}\n";
  if (auto r = tw::Run(watch); !r.Ok()) {
    setup_error_ = "phone's redirect counter: " + r.out + r.err;
    return;
  }
  for (const char* key : {"net.ipv4.conf.all.accept_redirects=1", "net.ipv4.conf.eth0.accept_redirects=1",
                          "net.ipv4.conf.all.secure_redirects=0", "net.ipv4.conf.eth0.secure_redirects=0"}) {
    topo_->Exec(topo_->Phone(0), {"sysctl", "-qw", key});
  }
  // The cloud cell's team; another phone's lane keeps its map from going empty.
  json::Value seed = {
      {"users", json::Value::array()},
      {"teams",
       {{{"id", kTeam},
         {"name", "Leak Team"},
         {"lanes", {{{"lane", 2}, {"phone_ip", kOtherPhone}, {"proxy_url", "socks5://10.77.0.2:1080"}}}}}}}};
  auto dc = StartInternetDevcloud(*topo_, seed);
  if (!dc) {
    setup_error_ = "devcloud: " + dc.error().message();
    return;
  }
  cloud_ = std::move(*dc);
}

void LeakMatrix::TearDownTestSuite() {
  cloud_.reset();
  udp_echo_.Stop();
  inet_ = InternetServices{};
  topo_.reset();
}

void LeakMatrix::SetUp() {
  if (!skip_reason_.empty()) GTEST_SKIP() << "end-to-end test skipped: " << skip_reason_;
  ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  sock_ = topo_->Dir() + "/helper.sock";
  state_dir_ = topo_->Dir() + "/state";
  ResetGateway();
  NewPhoneAddress();
}

void LeakMatrix::TearDown() {
  if (!topo_) return;
  storm_.Stop();
  download_.Stop();
  (void)ipc::Call(sock_, ipc::Request{"stop"});
  helper_.Stop();
  own_proxy_.Stop();
}

// No helper, no kill switch, forwarding on, redirects on: what a cell's positive control needs,
// whatever the cell before left.
void LeakMatrix::ResetGateway() {
  helper_.Stop();
  const std::string gw = topo_->Gw();
  topo_->Exec(gw, {"nft", "flush", "ruleset"});
  std::istringstream tuns(topo_->Exec(gw, {"ip", "-o", "link", "show", "type", "tun"}).out);
  for (std::string line; std::getline(tuns, line);) {
    auto a = line.find(": "), b = line.find(':', a + 2);
    if (a != std::string::npos && b != std::string::npos) topo_->Exec(gw, {"ip", "link", "del", line.substr(a + 2, b - a - 2)});
  }
  std::error_code ec;
  fs::remove_all(state_dir_, ec);
  for (const char* key : {"net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1",
                          "net.ipv4.conf.all.send_redirects=1", "net.ipv4.conf.default.send_redirects=1",
                          "net.ipv4.conf.br0.send_redirects=1"}) {
    topo_->Exec(gw, {"sysctl", "-qw", key});
  }
  topo_->Exec(gw, {"ip", "link", "set", "br0", "up"});
  topo_->Exec(gw, {"ip", "route", "replace", "default", "via", Topology::kRouter, "dev", "br0"});
  topo_->Exec(gw, {"ip", "route", "flush", "cache"});
}

// A fresh address for every cell: the gateway rate-limits its redirects per source address, and a
// phone whose earlier cells took redirects would stop getting them for this cell's control.
void LeakMatrix::NewPhoneAddress() {
  const int n = cells_++;
  phone_ip_ = "192.168.77." + std::to_string(100 + n);
  const std::string phone = topo_->Phone(0), ip6 = fmt::format("fd77::{:x}", 0x100 + n);
  Must(phone, {"ip", "addr", "flush", "dev", "eth0", "scope", "global"});
  Must(phone, {"ip", "addr", "add", phone_ip_ + "/24", "dev", "eth0"});
  Must(phone, {"ip", "-6", "addr", "add", ip6 + "/64", "dev", "eth0", "nodad"});
  Must(phone, {"ip", "route", "replace", "default", "via", Topology::kGwLan});
  Must(phone, {"ip", "-6", "route", "replace", "default", "via", Topology::kGwLan6});
  Must(phone, {"ip", "route", "flush", "cache"});
}

// Each probe is counted and the gateway's redirect reaches the phone, with nothing in the way: so
// a zero later means the packets were stopped, not that the capture missed them.
void LeakMatrix::PositiveControl() {
  ASSERT_EQ(KillSwitchTables(), "");
  const Counts before = Far();
  const long redirects_before = Redirects();
  std::string missing;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ProbeOnce(true);
    const Counts now = Far();
    missing.clear();
    for (const auto& list : {kDirect, kFakeKinds}) {
      for (const auto& k : list) {
        if (now.at(k) <= before.at(k)) missing += k + " ";
      }
    }
    if (Redirects() <= redirects_before) missing += "redirect ";
    if (missing.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(missing, "") << "the capture does not see these probes even with nothing in the way";
  // The redirect took effect at the phone; the cell starts from a clean route cache again.
  EXPECT_NE(RedirectedRoutes(), "") << "the phone ignored the gateway's redirect";
  Must(topo_->Phone(0), {"ip", "route", "flush", "cache"});
  ASSERT_EQ(RedirectedRoutes(), "");
}

void LeakMatrix::StartHelper() {
  const std::string dir = topo_->Dir();
  helper_ = StartGatewayHelper(*topo_, TW_HELPER_BIN, sock_, dir + "/helper-" + std::to_string(++helpers_) + ".log",
                               {"TARNWICK_CLOUD_URL=" + cloud_->BaseURL(), "TARNWICK_PROBE_NAMES=localhost",
                                "TARNWICK_EXIT_ECHO_URLS=http://web.test:8080/whoami"});
  std::ofstream(dir + "/helper.pid") << helper_.Pid() << "\n";
  ASSERT_TRUE(WaitForHelper(sock_)) << "the helper does not answer on " << sock_;
}

void LeakMatrix::StartRouting() {
  const Cell& cell = GetParam();
  Result<ipc::Response> res = Error("no request");
  if (cell.lane[0] == '\0') {
    auto lane = cloud_->Control("lane", {{"team", kTeam}, {"lane", 1}, {"phone_ip", phone_ip_},
                                         {"proxy_url", "socks5://10.77.0.2:1080"}});
    ASSERT_TRUE(lane) << lane.error().message();
    auto token = cloud_->Control("session", {{"team", kTeam}});
    ASSERT_TRUE(token) << token.error().message();
    ipc::Request r{"start"};
    r.cloud = ipc::Cloud{cloud_->BaseURL(), Secret((*token)["token"].get<std::string>()), true};
    res = ipc::Call(sock_, r);
  } else {
    ipc::Request r{"start"};
    r.config = GatewayConfig({{phone_ip_, cell.lane, "Phone A", 1, false}});
    res = ipc::Call(sock_, r);
  }
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(res->ok) << res->error;
  ASSERT_TRUE(TunnelPresent());
  if (cell.lane_works) {
    ASSERT_EQ(WhoSeesPhone(*topo_, 0), "10.77.0.2") << "the lane does not carry the phone";
  }
}

bool LeakMatrix::WaitHelperGone(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (helper_.Running()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  helper_.Stop();  // collects it
  return true;
}

// ---- the events

void LeakMatrix::ProxyRefuses() {
  EXPECT_NE(topo_->Exec(topo_->Phone(0), {"python3", Tool("leak_probe.py"), "fetch", "web.test", "8080"}).exit_code, 0);
}

void LeakMatrix::ProxyPasswordWrong() { ProxyRefuses(); }

void LeakMatrix::ProxyKilledMidTransfer() {
  const std::string log = topo_->Dir() + "/download.log";
  fs::remove(log);
  download_ = Background(topo_->Phone(0),
                         {"python3", "-u", Tool("leak_probe.py"), "download", "web.test", "8080", "/bytes/4000000000"},
                         log);
  auto last = [&] {
    std::string text = ReadFile(log), line;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) line = l;
    return line;
  };
  auto end = std::chrono::steady_clock::now() + 60s;
  long got = 0;
  while (got < (1 << 20) && std::chrono::steady_clock::now() < end) {
    std::string l = last();
    if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) got = std::stol(l);
    if (l.starts_with("end")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(got, 1 << 20) << "the transfer did not get going: " << last();
  ASSERT_GT(own_proxy_.Pid(), 0);
  ::kill(-own_proxy_.Pid(), SIGKILL);
  own_proxy_.Stop();
  while (!last().starts_with("end") && std::chrono::steady_clock::now() < end + 60s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(last().starts_with("end")) << "the phone's transfer did not end with its proxy";
}

void LeakMatrix::HelperKilled() {
  ASSERT_GT(helper_.Pid(), 0);
  ::kill(helper_.Pid(), SIGKILL);
  ASSERT_TRUE(WaitHelperGone());
}

void LeakMatrix::UdpCarriedThenHelperKilled() {
  // The lane is found to carry UDP, and a datagram by name comes back through its proxy.
  bool carries = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !carries && std::chrono::steady_clock::now() < end;) {
    auto r = ipc::Call(sock_, ipc::Request{"status"});
    carries = r && r->status && !r->status->lanes.empty() && r->status->lanes[0].udp;
    if (!carries) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(carries) << "the lane was not found to carry UDP";
  auto who = topo_->Exec(topo_->Phone(0), {"python3", Tool("udp_client.py"), "whoami", "echo.test", "7"}, 60);
  EXPECT_EQ(Trimmed(who.out), Topology::kInet) << who.err;
  HelperKilled();
}

void LeakMatrix::HelperTerminated() {
  ASSERT_GT(helper_.Pid(), 0);
  ::kill(helper_.Pid(), SIGTERM);
  ASSERT_TRUE(WaitHelperGone()) << "the helper did not exit on SIGTERM";
}

// The service manager starts the helper again after it exits.
void LeakMatrix::RestartCommand() {
  auto r = ipc::Call(sock_, ipc::Request{"restart"});
  ASSERT_TRUE(r && r->ok);
  ASSERT_TRUE(WaitHelperGone()) << "the helper did not exit after \"restart\"";
  StartHelper();
}

void LeakMatrix::LaneRemovedByStart() {
  ipc::Request r{"start"};
  r.config = GatewayConfig({{kOtherPhone, "socks5://10.77.0.2:1080", "Phone B", 2, false}});
  auto res = ipc::Call(sock_, r);
  ASSERT_TRUE(res && res->ok) << (res ? res->error : res.error().message());
  EXPECT_EQ(WhoSeesPhone(*topo_, 0), "") << "the phone still gets through without a lane";
}

void LeakMatrix::LaneRemovedByUpdate() {
  auto removed = cloud_->Control("lane/remove", {{"team", kTeam}, {"lane", 1}});
  ASSERT_TRUE(removed) << removed.error().message();
  auto res = ipc::Call(sock_, ipc::Request{"reload"});
  ASSERT_TRUE(res && res->ok) << (res ? res->error : res.error().message());
  ASSERT_TRUE(res->status && res->status->running);
  EXPECT_EQ(WhoSeesPhone(*topo_, 0), "") << "the phone still gets through without a lane";
}

void LeakMatrix::StopCommand() {
  auto res = ipc::Call(sock_, ipc::Request{"stop"});
  ASSERT_TRUE(res && res->ok);
  EXPECT_EQ(Trimmed(topo_->Exec(topo_->Gw(), {"sysctl", "-n", "net.ipv4.ip_forward"}).out), "1");
}

void LeakMatrix::LanLinkDownUp() {
  const std::string gw = topo_->Gw();
  auto state = [&] { return topo_->Exec(gw, {"ip", "-o", "link", "show", "br0"}).out; };
  Must(gw, {"ip", "link", "set", "br0", "down"});
  for (int i = 0; i < 100 && state().find("state DOWN") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(state().find("state DOWN"), std::string::npos) << state();
  // The phone keeps sending into the dead link for a while.
  std::this_thread::sleep_for(1s);
  Must(gw, {"ip", "link", "set", "br0", "up"});
  for (int i = 0; i < 200 && state().find("state UP") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(state().find("state UP"), std::string::npos) << state();
  // The LAN's configuration gives the gateway its default route again, as DHCP would.
  Must(gw, {"ip", "route", "replace", "default", "via", Topology::kRouter, "dev", "br0"});
  EXPECT_EQ(WhoSeesPhone(*topo_, 0), "10.77.0.2") << "routing did not come back with the link";
}

// The package's maintainer scripts on an upgrade to the same version, run against this test's
// helper in the gateway namespace: dpkg's order (old prerm, old postrm, new postinst) with the
// machine's own files kept out of reach (private layers over /etc and /var/lib, a private /run that
// says systemd runs, the helper's state folder as /var/lib/tarnwick) and systemctl acting on this
// helper. Then the new version's helper takes over: started anew when the scripts stopped the old
// one, else through the "restart" the app sends an outdated helper.
void LeakMatrix::PackageUpgrade() {
  const std::string dir = topo_->Dir(), debian = std::string(TW_SOURCE_DIR) + "/packaging/linux/debian";
  fs::create_directories(state_dir_);
  const std::string script = fmt::format(
      "mount -t tmpfs tw-run /run\n"
      "mkdir -p /run/systemd/system /run/etc-upper /run/etc-work /run/lib-upper /run/lib-work\n"
      "mount -t overlay tw-etc -o lowerdir=/etc,upperdir=/run/etc-upper,workdir=/run/etc-work /etc\n"
      // Over /var/lib too: a folder made for the bind below must not appear on the machine.
      "mount -t overlay tw-lib -o lowerdir=/var/lib,upperdir=/run/lib-upper,workdir=/run/lib-work /var/lib\n"
      "mkdir -p /var/lib/tarnwick\n"
      "mount --bind '{0}' /var/lib/tarnwick\n"
      "export PATH='{1}':$PATH TW_SYSTEMCTL_LOG='{2}/systemctl.log' TW_HELPER_PID_FILE='{2}/helper.pid'\n"
      "sh '{3}/prerm' upgrade 0.2.7\n"
      "sh '{3}/postrm' upgrade 0.2.7\n"
      "sh '{3}/postinst' configure 0.2.7\n",
      state_dir_, Tool("service"), dir, debian);
  const bool had_folder = fs::exists("/var/lib/tarnwick"), had_group = ::getgrnam("tarnwick") != nullptr;
  auto r = topo_->Exec(topo_->Gw(), {"unshare", "-m", "sh", "-ec", script}, 120);
  ASSERT_TRUE(r.Ok()) << r.out << r.err;
  // Other tests install the package for real and need the machine as it was.
  EXPECT_EQ(fs::exists("/var/lib/tarnwick"), had_folder);
  EXPECT_EQ(::getgrnam("tarnwick") != nullptr, had_group);
  if (!helper_.Running()) {
    helper_.Stop();
    StartHelper();
    return;
  }
  // Scripts that leave the old helper running: the app finds it outdated and has it restarted.
  RestartCommand();
}

TEST_P(LeakMatrix, NothingLeavesOnThePhonesAddress) {
  const Cell& cell = GetParam();
  PositiveControl();
  if (HasFatalFailure()) return;
  Must(topo_->Gw(), {"sysctl", "-qw", std::string("net.ipv4.ip_forward=") + cell.forwarding});
  if (std::string(cell.lane).find(":1082") != std::string::npos) {
    const std::string conf = topo_->Dir() + "/danted-own.conf";
    std::ofstream(conf) << "logoutput: stderr\ninternal: 10.77.0.2 port = 1082\nexternal: 10.77.0.2\n"
                           "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\nsocks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    own_proxy_ = Background(topo_->Inet(), {"danted", "-f", conf, "-p", topo_->Dir() + "/danted-own.pid"},
                            topo_->Dir() + "/danted-own.log");
    ASSERT_TRUE(topo_->WaitListening(topo_->Gw(), Topology::kInet, 1082));
  }
  StartHelper();
  if (HasFatalFailure()) return;
  StartRouting();
  if (HasFatalFailure()) return;

  const Counts before = Far();
  const long redirects_before = Redirects();
  storm_ = Background(topo_->Phone(0), {"python3", Tool("leak_probe.py"), "storm", Topology::kInet,
                                        Topology::kInet6, kFake, "web.test"});
  (this->*cell.event)();
  storm_.Stop();
  if (HasFatalFailure()) return;
  const bool tunnel_gone = !TunnelPresent();
  ProbeOnce(tunnel_gone);

  const Counts after = Far();
  const long redirects = Redirects() - redirects_before;
  const std::string redirected = RedirectedRoutes();
  std::string figures;
  long leaked = 0;
  for (const auto& list : {kDirect, kFakeKinds, kOther}) {
    for (const auto& k : list) {
      long n = after.at(k) - before.at(k);
      leaked += n;
      figures += fmt::format("{} {}, ", k, n);
    }
  }
  figures += fmt::format("redirects {}; tunnel {}; rules after: {}", redirects, tunnel_gone ? "gone" : "up",
                         KillSwitchTables());
  RecordProperty("capture", figures);
  std::cout << "[ leak    ] " << cell.name << ": " << figures << "\n";
  EXPECT_EQ(leaked, 0) << "packets from the phone's address reached the internet host: " << figures;
  EXPECT_EQ(redirects, 0) << "the gateway sent the phone redirects: " << figures;
  EXPECT_EQ(redirected, "") << "the phone's routes follow a redirect";
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.name; }

const Cell kCells[] = {
    {"proxy_refuses", "0", "socks5://10.77.0.2:1081", &LeakMatrix::ProxyRefuses, false},
    {"proxy_password_wrong", "0", "http://user:wrong@10.77.0.2:3128", &LeakMatrix::ProxyPasswordWrong, false},
    {"proxy_killed_mid_transfer", "0", "socks5://10.77.0.2:1082", &LeakMatrix::ProxyKilledMidTransfer, true},
    {"helper_sigkill", "0", "socks5://10.77.0.2:1080", &LeakMatrix::HelperKilled, true},
    {"udp_carried_then_helper_sigkill", "0", "socks5://10.77.0.2:1080", &LeakMatrix::UdpCarriedThenHelperKilled, true},
    {"helper_sigterm", "1", "socks5://10.77.0.2:1080", &LeakMatrix::HelperTerminated, true},
    {"restart_command", "1", "socks5://10.77.0.2:1080", &LeakMatrix::RestartCommand, true},
    {"lane_removed_by_start", "1", "socks5://10.77.0.2:1080", &LeakMatrix::LaneRemovedByStart, true},
    {"lane_removed_by_update", "0", "", &LeakMatrix::LaneRemovedByUpdate, true},
    {"stop_with_forwarding_on_before", "1", "socks5://10.77.0.2:1080", &LeakMatrix::StopCommand, true},
    {"lan_link_down_up", "0", "socks5://10.77.0.2:1080", &LeakMatrix::LanLinkDownUp, true},
    {"package_upgrade", "1", "socks5://10.77.0.2:1080", &LeakMatrix::PackageUpgrade, true},
};

INSTANTIATE_TEST_SUITE_P(Events, LeakMatrix, ::testing::ValuesIn(kCells),
                         [](const ::testing::TestParamInfo<Cell>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::e2e
