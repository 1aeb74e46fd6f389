// A helper that dies while routing, through the real tarnwick-helper in a gateway namespace: its
// kill switch stays loaded until a "stop" (fail closed), and the "stop" of a helper started after it
// puts IP forwarding back to its value from before the first session and removes the kill switch.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "testing/netns.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;
using namespace std::chrono_literals;

class Recovery : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(1);
    // Counts what reaches the internet host straight from the phones' addresses.
    Command c;
    c.argv = {"ip", "netns", "exec", topo_->Inet(), "nft", "-f", "-"};
    c.input = "table inet leak {\n counter direct {}\n chain in {\n  type filter hook input priority 0; policy accept;\n"
              "  ip saddr 192.168.77.0/24 counter name \"direct\"\n }\n}\n";
    ASSERT_TRUE(tw::Run(c).Ok());
    ASSERT_TRUE(topo_->Exec(topo_->Gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=" + GetParam()}).Ok());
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
  void StartRouting() {
    config::Config c = config::Default();
    c.dns_listen = "lan";
    c.portal_listen = "";
    c.enforce_firewall = true;
    c.ip_forward = true;
    c.routes = {{Topology::PhoneIp(0), "socks5://10.77.0.2:1080", "Phone A", 1, false}};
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
    return topo_->Exec(topo_->Gw(), {"nft", "list", "tables"}).out.find("tarnwick") != std::string::npos;
  }
  // Packets of one ping and one TCP connection attempt from the phone that reached the internet host.
  long Leaked() {
    auto count = [&] {
      auto r = topo_->Exec(topo_->Inet(), {"nft", "list", "counter", "inet", "leak", "direct"});
      auto at = r.out.find("packets ");
      return at == std::string::npos ? -1 : std::stol(r.out.substr(at + 8));
    };
    long before = count();
    topo_->Exec(topo_->Phone(0), {"ping", "-c", "1", "-W", "1", Topology::kInet});
    topo_->Exec(topo_->Phone(0), {"python3", "-c",
                                  "import socket\ntry:\n socket.create_connection(('10.77.0.2',8080),timeout=1)\n"
                                  "except OSError:\n pass\n"});
    return count() - before;
  }

  std::unique_ptr<Topology> topo_;
  Background helper_;
  std::string sock_, state_dir_;
  int helpers_ = 0;
};

TEST_P(Recovery, StopAfterACrashPutsForwardingBackAndRemovesTheKillSwitch) {
  const std::string before = GetParam();
  StartHelper();
  StartRouting();
  EXPECT_EQ(Forwarding(), "1");
  EXPECT_EQ(std::filesystem::exists(state_dir_ + "/forwarding"), before == "0");

  // Two crashes in a row, the second in a session of a helper started after the first one.
  for (int crash = 1; crash <= 2; ++crash) {
    Crash();
    EXPECT_EQ(Forwarding(), "1") << crash;
    EXPECT_TRUE(KillSwitchLoaded()) << crash;
    StartHelper();
    EXPECT_FALSE(Running());
    // Fail closed: without a "stop" the dead helper's kill switch still cuts the phone off.
    EXPECT_TRUE(KillSwitchLoaded()) << crash;
    EXPECT_EQ(Leaked(), 0) << crash;
    if (crash == 1) StartRouting();
  }

  auto stop = ipc::Call(sock_, ipc::Request{"stop"});
  ASSERT_TRUE(stop);
  EXPECT_TRUE(stop->ok);
  EXPECT_EQ(Forwarding(), before);
  EXPECT_FALSE(KillSwitchLoaded()) << topo_->Exec(topo_->Gw(), {"nft", "list", "tables"}).out;
  EXPECT_FALSE(std::filesystem::exists(state_dir_ + "/forwarding"));

  // The count above would have seen a leak: with forwarding on and no kill switch the phone gets out.
  ASSERT_TRUE(topo_->Exec(topo_->Gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}).Ok());
  EXPECT_GT(Leaked(), 0);
}

INSTANTIATE_TEST_SUITE_P(Forwarding, Recovery, ::testing::Values("0", "1"),
                         [](const auto& info) { return info.param == "0" ? "off_before" : "on_before"; });

}  // namespace
}  // namespace tw::e2e
