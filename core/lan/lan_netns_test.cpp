// The LAN and the fake-IP check on real interfaces and a real resolver, inside a network namespace
// that each test creates and removes. Names resolve from the namespace's own hosts file; the only
// resolver it names is a socket of the test's on its loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/process.h"
#include "core/lan/lan.h"
#include "testing/netns.h"

namespace tw::lan {
namespace {

class LanNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace with its own interfaces";
    // This thread, its sockets and the tools it starts now live in the namespace.
    auto why = netns_.Enter("twlan");
    ASSERT_EQ(why, "");
    ns_ = netns_.Name();
  }

  void TearDown() override {
    if (sink_ >= 0) ::close(sink_);
    netns_.Leave();
    std::error_code ec;
    if (!etc_.empty()) std::filesystem::remove_all(etc_, ec);
  }

  static void Must(std::vector<std::string> argv) {
    auto r = RunOutput(argv);
    ASSERT_TRUE(r.Ok()) << argv[0] << " " << argv[1] << ": " << r.error().message();
  }

  // A veth pair with both ends up and `cidr` on the first.
  static void Veth(const std::string& a, const std::string& b, const std::string& cidr) {
    Must({"ip", "link", "add", a, "type", "veth", "peer", "name", b});
    Must({"ip", "addr", "add", cidr, "dev", a});
    Must({"ip", "link", "set", a, "up"});
    Must({"ip", "link", "set", b, "up"});
  }

  // The namespace's hosts and resolver files, seen by processes started with "ip netns exec".
  void Files(const std::string& hosts, const std::string& resolv) {
    etc_ = "/etc/netns/" + ns_;
    std::filesystem::create_directories(etc_);
    std::ofstream(etc_ + "/hosts") << "127.0.0.1 localhost\n" << hosts;
    std::ofstream(etc_ + "/resolv.conf") << resolv;
  }

  // A DNS server on the namespace's loopback that takes queries and never answers.
  void SilentResolver() {
    sink_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sink_, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }

  int QueriesSeen() const {
    int n = 0;
    char buf[512];
    while (::recv(sink_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  }

  struct Probe {
    bool found = false;
    std::string address;
    long elapsed_ms = -1;
  };
  // The probe lingers a little even when every lookup ended: the resolver's notice thread lets go
  // of its request just after the lookup returns, and an exit before that reads as a leak.
  Probe RunProbe(std::vector<std::string> names, int budget_ms = 4000, int linger_ms = 100) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, TW_LAN_PROBE, std::to_string(budget_ms),
                                     std::to_string(linger_ms)};
    argv.insert(argv.end(), names.begin(), names.end());
    auto out = RunOutput(argv);
    EXPECT_TRUE(out.Ok()) << out.error().message();
    if (!out.Ok()) return {};
    std::istringstream in(*out);
    Probe p;
    int found = -1;
    in >> found >> p.elapsed_ms >> p.address;
    EXPECT_TRUE(found == 0 || found == 1) << *out;
    p.found = found == 1;
    return p;
  }

  testbed::ThreadNetns netns_;
  std::string ns_;
  std::string etc_;
  int sink_ = -1;
};

TEST_F(LanNetns, PrimaryFollowsTheDefaultRoute) {
  // Nothing but loopback.
  auto none = Primary();
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.error().message(), "no Wi-Fi or Ethernet network found");

  // Two private networks; the second one carries the default route.
  Veth("wan0", "wan1", "10.9.0.5/16");
  Veth("lan0", "lan1", "192.168.123.10/24");
  Must({"ip", "route", "add", "default", "via", "192.168.123.1", "dev", "lan0"});
  auto got = Primary();
  ASSERT_TRUE(got.Ok()) << got.error().message();
  EXPECT_EQ(*got, (Info{"lan0", "192.168.123.10", "192.168.123.0/24"}));

  // Without a default route the first interface in system order wins.
  Must({"ip", "route", "del", "default"});
  got = Primary();
  ASSERT_TRUE(got.Ok()) << got.error().message();
  EXPECT_EQ(*got, (Info{"wan0", "10.9.0.5", "10.9.0.0/16"}));
}

TEST_F(LanNetns, FakeIPConflictThroughTheSystemResolver) {
  Files("10.1.2.3 real.probe.test\n198.18.3.4 fake.probe.test\n", "nameserver 127.0.0.1\n");
  auto hit = RunProbe({"real.probe.test", "fake.probe.test"});
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.address, "198.18.3.4");

  auto clean = RunProbe({"real.probe.test", "localhost"});
  EXPECT_FALSE(clean.found);
  EXPECT_EQ(clean.address, "");
}

TEST_F(LanNetns, FakeIPConflictGivesUpAtTheBudget) {
  // Each lookup would wait 3 x 2 seconds for an answer that never comes; the probe stays on
  // until the abandoned lookup has given up too, which must not disturb it.
  Files("", "nameserver 127.0.0.1\noptions timeout:2 attempts:3\n");
  SilentResolver();
  auto got = RunProbe({"slow-one.probe.test", "slow-two.probe.test"}, 4000, 3500);
  EXPECT_FALSE(got.found);
  EXPECT_GE(got.elapsed_ms, 3900);
  EXPECT_LT(got.elapsed_ms, 6000);
  EXPECT_GT(QueriesSeen(), 0) << "the lookup never reached the resolver";
}

}  // namespace
}  // namespace tw::lan
