// Health reports of routing problems through the real tarnwick-helper in cloud mode, against
// devcloud in the "internet" namespace: a lane whose proxy is down reports each failed exit check
// once, however many heartbeats follow, and every failed dial of its phone is counted.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base/json.h"
#include "core/ipc/ipc.h"
#include "testing/cloud_gateway.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;
using namespace std::chrono_literals;
using json::Value;

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(1);
    PrepareGateway(*topo_);
    if (WithInternet()) {
      ASSERT_EQ(inet_.Start(*topo_), "");
    }
    dir_ = topo_->Dir();
    sock_ = dir_ + "/helper.sock";
    Value seed = {{"users", Value::array()},
                  {"teams",
                   {{{"id", "team-1"},
                     {"name", "Test Team"},
                     {"lanes", {{{"lane", 1}, {"phone_ip", Topology::PhoneIp(0)}, {"proxy_url", ProxyURL()}}}}}}}};
    auto dc = StartInternetDevcloud(*topo_, seed);
    ASSERT_TRUE(dc) << dc.error().message();
    cloud_ = std::move(*dc);
    helper_ = StartGatewayHelper(*topo_, TW_HELPER_BIN, sock_, dir_ + "/helper.log",
                                 {"TARNWICK_CLOUD_URL=" + cloud_->BaseURL(), "TARNWICK_HEARTBEAT_INTERVAL=500ms",
                                  "TARNWICK_PROBE_NAMES=localhost", "TARNWICK_EXIT_ECHO_URLS=" + EchoURL()});
  }
  // The lane's proxy; nothing listens on this one's port.
  virtual std::string ProxyURL() { return "socks5://10.77.0.2:1099"; }
  virtual std::string EchoURL() { return "http://10.77.0.2:8080/whoami"; }
  virtual bool WithInternet() { return false; }
  void TearDown() override {
    if (!topo_) return;
    (void)ipc::Call(sock_, ipc::Request{"stop"});
    helper_.Stop();
  }

  Result<ipc::Response> StartCloud() {
    auto tok = cloud_->Control("session", {{"team", "team-1"}});
    if (!tok) return tok.error();
    ipc::Request r{"start"};
    r.cloud = ipc::Cloud{cloud_->BaseURL(), Secret((*tok)["token"].get<std::string>()), false};
    return ipc::Call(sock_, r);
  }

  // The total count of a telemetry code over every batch the service received.
  std::int64_t Events(const std::string& code) { return cloud_->EventCount(code); }
  // Heartbeats the service answered.
  std::int64_t Heartbeats() {
    auto r = cloud_->Control("counters");
    if (!r) return -1;
    std::int64_t n = 0;
    for (const auto& [path, count] : (*r)["requests"].items()) {
      if (path.find("heartbeat") != std::string::npos) n += count.get<std::int64_t>();
    }
    return n;
  }
  void WaitHeartbeats(std::int64_t more) {
    const auto want = Heartbeats() + more;
    for (int i = 0; i < 200 && Heartbeats() < want; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(Heartbeats(), want);
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }

  std::unique_ptr<Topology> topo_;
  InternetServices inet_;
  std::unique_ptr<devcloud::DevcloudProcess> cloud_;
  Background helper_;
  std::string dir_, sock_;
};

TEST_F(Health, FailedExitChecksOncePerCheckAndDialFailuresCounted) {
  auto r = StartCloud();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->ok) << r->error;

  // The checks at the start fail; however many heartbeats follow, they are reported once each.
  ASSERT_TRUE(WaitFor([&] { return Events("exit_check_failed") > 0; }));
  WaitHeartbeats(2);
  const auto checked = Events("exit_check_failed");
  WaitHeartbeats(4);
  EXPECT_EQ(Events("exit_check_failed"), checked);
  // A refresh checks again: one more report.
  auto refresh = StartCloud();
  ASSERT_TRUE(refresh && refresh->ok);
  ASSERT_TRUE(WaitFor([&] { return Events("exit_check_failed") == checked + 1; }))
      << Events("exit_check_failed") << " after " << checked;
  WaitHeartbeats(3);
  EXPECT_EQ(Events("exit_check_failed"), checked + 1);

  // Each connection of the phone is one failed dial, and the reports add up to them.
  WaitHeartbeats(2);
  const auto dials = Events("proxy_dial_failed");
  // Whether the phone's handshake completes before the dial is the engine's business: the
  // connection never carries anything.
  for (int i = 0; i < 3; ++i) {
    auto out = topo_->Exec(topo_->Phone(0), {"python3", "-c",
                                             "import socket\ntry:\n s = socket.create_connection(('site.test', 8080), "
                                             "timeout=5)\n s.sendall(b'x')\n print(s.recv(1) or b'')\nexcept OSError:\n"
                                             " print('failed')\n"});
    EXPECT_NE(out.out, "b'x'\n") << out.err;
  }
  EXPECT_TRUE(WaitFor([&] { return Events("proxy_dial_failed") == dials + 3; }))
      << Events("proxy_dial_failed") << " after " << dials;
  WaitHeartbeats(3);
  EXPECT_EQ(Events("proxy_dial_failed"), dials + 3);
}

// A working proxy whose exit address is new at every check.
class HealthRotating : public Health {
 protected:
  std::string ProxyURL() override { return "socks5://10.77.0.2:1080"; }
  std::string EchoURL() override { return "http://10.77.0.2:8080/rotating"; }
  bool WithInternet() override { return true; }
};

TEST_F(HealthRotating, AnExitThatChangesBetweenChecksIsCountedOnce) {
  auto r = StartCloud();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->ok) << r->error;
  // The first check is no change, however many heartbeats follow.
  WaitHeartbeats(3);
  EXPECT_EQ(Events("exit_changed"), 0);
  // A refresh checks again, and the proxy has rotated.
  auto refresh = StartCloud();
  ASSERT_TRUE(refresh && refresh->ok);
  ASSERT_TRUE(WaitFor([&] { return Events("exit_changed") == 1; })) << Events("exit_changed");
  WaitHeartbeats(3);
  EXPECT_EQ(Events("exit_changed"), 1);
  auto st = ipc::Call(sock_, ipc::Request{"status"});
  ASSERT_TRUE(st && st->status && st->status->lanes.size() == 1);
  EXPECT_NE(st->status->lanes[0].exit_prev, "");
  EXPECT_EQ(st->status->lanes[0].exit_new, st->status->lanes[0].exit_ip);
}

}  // namespace
}  // namespace tw::e2e
