// The app's health switch end to end: the app and the real helper both report to devcloud; when
// the user switches reports off in the app, the helper is told and both go quiet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ops/app.h"
#include "app/os/keystore/keystore.h"
#include "core/base/json.h"
#include "core/ipc/ipc.h"
#include "testing/cloud_gateway.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;
using namespace std::chrono_literals;
using json::Value;

class MemKeys : public app::KeyStore {
 public:
  tw::Status Save(const std::string& k) override {
    key_ = k;
    return Ok();
  }
  std::string Load() override { return key_; }
  void Delete() override { key_.clear(); }
  std::string key_ = "dk_ann";
};

class AppHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(2);
    ASSERT_EQ(inet_.Start(*topo_), "");
    PrepareGateway(*topo_);
    dir_ = topo_->Dir();
    sock_ = dir_ + "/helper.sock";
    Value seed = {{"users", {{{"email", "ann@example.com"}, {"device_keys", {"dk_ann"}}}}},
                  {"teams",
                   {{{"id", "team-1"},
                     {"name", "Test Team"},
                     {"members", {{{"email", "ann@example.com"}, {"role", "owner"}}}},
                     {"lanes", {{{"lane", 1}, {"phone_ip", Topology::PhoneIp(0)}, {"proxy_url", "socks5://10.77.0.2:1080"}},
                                // No proxy yet: the helper reports it with every heartbeat.
                                {{"lane", 2}, {"phone_ip", Topology::PhoneIp(1)}}}}}}}};
    auto dc = StartInternetDevcloud(*topo_, seed);
    ASSERT_TRUE(dc) << dc.error().message();
    cloud_ = std::move(*dc);
    helper_ = StartGatewayHelper(*topo_, TW_HELPER_BIN, sock_, dir_ + "/helper.log",
                                 {"TARNWICK_HEARTBEAT_INTERVAL=1s", "TARNWICK_PROBE_NAMES=localhost",
                                  "TARNWICK_EXIT_ECHO_URLS=http://web.test:8080/whoami"});
  }

  void TearDown() override {
    if (!topo_) return;
    (void)ipc::Call(sock_, ipc::Request{"stop"});
    helper_.Stop();
  }

  // Batches devcloud received from one program.
  std::int64_t Batches(const std::string& source) {
    auto r = cloud_->Control("events");
    if (!r) return -1;
    std::int64_t n = 0;
    for (const auto& b : (*r)["batches"]) n += b["source"] == source ? 1 : 0;
    return n;
  }

  std::unique_ptr<Topology> topo_;
  InternetServices inet_;
  std::unique_ptr<devcloud::DevcloudProcess> cloud_;
  Background helper_;
  std::string dir_, sock_;
};

TEST_F(AppHealth, SwitchingReportsOffSilencesBothPrograms) {
  // The app runs in the gateway namespace, where the service is reachable, as the window would.
  topo_->Enter(topo_->Gw());
  app::App app(app::AppOptions{.socket = sock_,
                               .api_base = cloud_->BaseURL() + "/api",
                               .prefs_path = dir_ + "/prefs.json",
                               .keys = std::make_shared<MemKeys>(),
                               .computer_name = [] { return std::string("Gateway"); }});
  ASSERT_TRUE(app.TelemetryEnabled());
  auto st = app.StartRouting();
  ASSERT_EQ(st.error, "");
  ASSERT_TRUE(st.status.running);

  // Both report while reports are on.
  for (int i = 0; i < 100 && Batches("helper") < 1; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(Batches("helper"), 1) << "the helper sent no health report";
  app.ReportUIError("a page error");
  app.FlushHealth();
  ASSERT_EQ(Batches("app"), 1);

  EXPECT_FALSE(app.SetTelemetry(false));
  std::this_thread::sleep_for(1500ms);  // a report under way when the switch came may still land
  auto helper_batches = Batches("helper");
  app.ReportUIError("another page error");
  app.FlushHealth();
  std::this_thread::sleep_for(4s);  // several heartbeats
  EXPECT_EQ(Batches("helper"), helper_batches);
  EXPECT_EQ(Batches("app"), 1);
  EXPECT_TRUE(app.Reporter().Pending().empty());

  // A start after the switch carries the choice as well.
  (void)app.StopRouting();
  st = app.StartRouting();
  ASSERT_TRUE(st.status.running) << st.error;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Batches("helper"), helper_batches);
  topo_->Leave();
}

}  // namespace
}  // namespace tw::e2e
