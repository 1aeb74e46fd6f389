// The app's view of the LAN from the gateway namespace of a test network: phones that really talk
// to it fill its kernel's neighbour table, a DNS server of the test's own gives their reverse names,
// and pings find which addresses are taken. The app's code runs in a probe program started inside
// the gateway namespace, whose resolver file names only the test's DNS server on its loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/os/computer.h"
#include "app/os/devices.h"
#include "core/base/json.h"
#include "testing/netns.h"
#include "tools/devcloud/devcloud_process.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;
using namespace std::chrono_literals;
using json::Value;

// Phone 0 has a locally administered (private) hardware address, phone 1 a universal one, phone 2
// keeps the random one its kernel gave it.
constexpr const char* kPrivateMac = "da:00:00:00:00:50";
constexpr const char* kUniversalMac = "d8:bb:cc:00:00:51";

class Onboarding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(3);
    dir_ = topo_->Dir();
    Must(topo_->Phone(0), {"ip", "link", "set", "dev", "eth0", "address", kPrivateMac});
    Must(topo_->Phone(1), {"ip", "link", "set", "dev", "eth0", "address", kUniversalMac});
    // The LAN carries the gateway's default route, so that it is the primary network there.
    Must(topo_->Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
    // Only the test's resolver and hosts are seen by what runs in the gateway namespace.
    const std::string etc = "/etc/netns/" + topo_->Gw();
    std::filesystem::create_directories(etc);
    std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
    std::ofstream(etc + "/hosts") << "127.0.0.1 localhost\n";
    std::ofstream(etc + "/nsswitch.conf") << "hosts: files dns\n";
  }

  void Must(const std::string& ns, std::vector<std::string> argv) {
    auto r = topo_->Exec(ns, argv, 30);
    ASSERT_TRUE(r.Ok()) << argv[0] << " " << argv[1] << " in " << ns << ": " << r.error->message() << r.err;
  }

  // Each phone sends the gateway one ping, which leaves it in the gateway's neighbour table.
  void PhonesSayHello() {
    for (int i = 0; i < 3; ++i) Must(topo_->Phone(i), {"ping", "-c", "1", "-W", "2", Topology::kGwLan});
  }

  std::string HardwareAddress(const std::string& ns) {
    auto r = topo_->Exec(ns, {"ip", "-j", "link", "show", "dev", "eth0"});
    if (!r.Ok()) return {};
    auto v = json::Parse(r.out);
    return v && v->is_array() && !v->empty() ? (*v)[0].value("address", "") : "";
  }

  // The test's DNS server on the gateway namespace's loopback, port 53.
  void StartDns(std::vector<std::string> args) {
    dns_log_ = dir_ + "/dns.log";
    std::vector<std::string> argv = {"python3", "-u", Tool("ptr_dns.py"), "127.0.0.1", "53"};
    argv.insert(argv.end(), args.begin(), args.end());
    dns_ = Background(topo_->Gw(), argv, dns_log_);
    for (int i = 0; i < 100 && ReadFile(dns_log_).find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(ReadFile(dns_log_).find("ready"), std::string::npos) << "the DNS server did not start";
  }

  // The questions the DNS server saw.
  std::vector<std::string> DnsQuestions() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dns_log_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line != "ready") out.push_back(line);
    }
    return out;
  }

  Value Probe(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(TW_APP_NET_PROBE);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = topo_->Exec(topo_->Gw(), argv, 60);
    EXPECT_TRUE(r.Ok()) << (r.error ? r.error->message() : "") << r.err;
    auto v = json::Parse(r.out);
    EXPECT_TRUE(v) << r.out << r.err;
    return v ? *v : Value();
  }

  std::unique_ptr<Topology> topo_;
  std::string dir_;
  std::string dns_log_;
  Background dns_;
};

Value DeviceJson(const std::string& ip, const std::string& mac, bool private_mac, const std::string& host,
                 const std::string& platform) {
  return {{"ip", ip}, {"mac", mac}, {"privateMac", private_mac}, {"hostname", host}, {"platform", platform}};
}

TEST_F(Onboarding, DevicesFromTheNeighbourTableAndReverseNames) {
  PhonesSayHello();
  const std::string third = app::NormalizeMAC(HardwareAddress(topo_->Phone(2)));
  ASSERT_FALSE(third.empty());
  StartDns({"192.168.77.50=office-iPhone.local.", "192.168.77.51=Galaxy-S21.lan.",
            "192.168.77.52=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.local."});

  Value got = Probe({"devices", "192.168.77.52", "192.168.77.50", "192.168.77.99", "192.168.77.51"});
  ASSERT_TRUE(got.contains("calls")) << got.dump();
  const Value want = Value::array({
      // A kernel's random hardware address is a locally administered one.
      DeviceJson("192.168.77.52", third, true, "", ""),
      DeviceJson("192.168.77.50", "DA:00:00:00:00:50", true, "office-iPhone", "ios"),
      DeviceJson("192.168.77.99", "", false, "", ""),
      DeviceJson("192.168.77.51", "D8:BB:CC:00:00:51", false, "Galaxy-S21", "android"),
  });
  for (const auto& call : got["calls"]) EXPECT_EQ(call["devices"], want) << call.dump();
  // Each address was asked about once: the second call answered from the cache, the empty name too.
  auto questions = DnsQuestions();
  std::sort(questions.begin(), questions.end());
  EXPECT_EQ(questions, (std::vector<std::string>{"50.77.168.192.in-addr.arpa 12", "51.77.168.192.in-addr.arpa 12",
                                                 "52.77.168.192.in-addr.arpa 12", "99.77.168.192.in-addr.arpa 12"}));
}

TEST_F(Onboarding, ASilentDnsServerCostsEachAddressItsLimitOnce) {
  PhonesSayHello();
  StartDns({"--silent"});
  Value got = Probe({"devices", "192.168.77.50", "192.168.77.51"});
  ASSERT_EQ(got["calls"].size(), 2u) << got.dump();
  const Value want = Value::array({DeviceJson("192.168.77.50", "DA:00:00:00:00:50", true, "", ""),
                                   DeviceJson("192.168.77.51", "D8:BB:CC:00:00:51", false, "", "")});
  const Value& first = got["calls"][0];
  const Value& second = got["calls"][1];
  EXPECT_EQ(first["devices"], want);
  EXPECT_EQ(second["devices"], want);
  // The resolver would wait five seconds per question; each lookup gives up at 800 ms instead. A
  // correctness bound, far above the limits.
  EXPECT_LT(first["ms"].get<long>(), 3000) << first.dump();
  // The empty answers are kept: the second call asks nobody.
  EXPECT_EQ(DnsQuestions(),
            (std::vector<std::string>{"50.77.168.192.in-addr.arpa 12", "51.77.168.192.in-addr.arpa 12"}));
}

TEST_F(Onboarding, SettingsForTheNextPhone) {
  // .250 answers pings (a second address of phone 0), .249 belongs to a lane of the team, .248 is in
  // the gateway's neighbour table (phone 1 spoke from it): the proposal is .247.
  Must(topo_->Phone(0), {"ip", "addr", "add", "192.168.77.250/24", "dev", "eth0"});
  Must(topo_->Phone(1), {"ip", "addr", "add", "192.168.77.248/24", "dev", "eth0"});
  PhonesSayHello();
  Must(topo_->Phone(1), {"ping", "-c", "1", "-W", "2", "-I", "192.168.77.248", Topology::kGwLan});

  Value seed = {{"users", {{{"email", "ann@example.com"}, {"device_keys", {"dk_ann"}}}}},
                {"teams",
                 {{{"id", "team-1"},
                   {"name", "Test Team"},
                   {"members", {{{"email", "ann@example.com"}, {"role", "owner"}}}},
                   {"lanes", {{{"lane", 1}, {"phone_ip", "192.168.77.249"}, {"label", "Switched off"}}}}}}}};
  std::ofstream(dir_ + "/seed.json") << json::Dump(seed);
  devcloud::LaunchOptions o;
  o.netns = topo_->Gw();
  o.listen = "127.0.0.1:0";
  o.seed = dir_ + "/seed.json";
  o.log_path = dir_ + "/devcloud.log";
  auto dc = devcloud::DevcloudProcess::Start(o);
  ASSERT_TRUE(dc) << dc.error().message();

  std::filesystem::create_directories(dir_ + "/app");
  Value got = Probe({"onboarding", (*dc)->BaseURL() + "/api", "dk_ann", dir_ + "/app"},
                    {"TARNWICK_BUDDY_URL=http://127.0.0.1:9/buddy"});
  ASSERT_EQ(got["account"]["team"]["id"], "team-1") << got.dump();
  EXPECT_EQ(got["info"], (Value{{"gateway", "192.168.77.1"},
                                {"dns", "192.168.77.1"},
                                {"mask", "255.255.255.0"},
                                {"prefix", 24},
                                {"phoneIp", "192.168.77.247"},
                                {"buddy", "http://127.0.0.1:9/buddy"},
                                {"host", app::ComputerName(*DefaultRunner())}}));
  std::vector<std::string> pinged;
  for (const auto& argv : got["commands"]) {
    if (argv[0] == "ping") pinged.push_back(json::Dump(argv));
  }
  EXPECT_EQ(pinged, (std::vector<std::string>{R"(["ping","-c","1","-W","1","192.168.77.250"])",
                                              R"(["ping","-c","1","-W","1","192.168.77.247"])"}))
      << got["commands"].dump();
}

}  // namespace
}  // namespace tw::e2e
