// Cloud mode through the real tarnwick-helper in a gateway namespace, against devcloud in the
// "internet" namespace: the team's proxy map routes the phones, the heartbeat keeps the helper in
// step with the service, refusals stop routing, and the saved session outlives the process.
#include <gtest/gtest.h>

#include <filesystem>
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

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(4);
    ASSERT_EQ(inet_.Start(*topo_), "");
    PrepareGateway(*topo_);
    dir_ = topo_->Dir();
    sock_ = dir_ + "/helper.sock";
    state_ = dir_ + "/state/session.json";
    log_ = dir_ + "/helper.log";

    Value seed = {
        {"users", Value::array()},
        {"teams",
         {{{"id", "team-1"},
           {"name", "Test Team"},
           {"lanes",
            {{{"lane", 1}, {"phone_ip", Topology::PhoneIp(0)}, {"label", "Phone A"},
              {"proxy_url", "socks5://10.77.0.2:1080"}},
             {{"lane", 2}, {"phone_ip", Topology::PhoneIp(1)}, {"proxy_url", "http://user:s3cret@10.77.0.2:3128"}},
             {{"lane", 3}, {"phone_ip", Topology::PhoneIp(2)}, {"label", "Phone C"}}}}}}}};
    auto dc = StartInternetDevcloud(*topo_, seed);
    ASSERT_TRUE(dc) << dc.error().message();
    cloud_ = std::move(*dc);
  }

  void TearDown() override {
    if (!topo_) return;
    (void)ipc::Call(sock_, ipc::Request{"stop"});
    helper_.Stop();
    // No proxy password and no session token ever reaches the helper's log.
    std::string text = ReadFile(log_);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok_"), std::string::npos) << text;
  }

  void StartHelper() {
    helper_ = StartGatewayHelper(*topo_, TW_HELPER_BIN, sock_, log_,
                                 {"TARNWICK_CLOUD_URL=" + cloud_->BaseURL(), "TARNWICK_HEARTBEAT_INTERVAL=1s",
                                  "TARNWICK_RESUME_SPACING=300ms", "TARNWICK_PROBE_NAMES=localhost",
                                  "TARNWICK_EXIT_ECHO_URLS=http://web.test:8080/whoami"});
    if (!WaitForHelper(sock_)) FAIL() << "the helper did not open its control socket";
  }

  std::string SessionToken() {
    auto r = cloud_->Control("session", {{"team", "team-1"}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? (*r)["token"].get<std::string>() : "";
  }

  Result<ipc::Response> StartCloud(const std::string& token) {
    ipc::Request r{"start"};
    r.cloud = ipc::Cloud{cloud_->BaseURL(), Secret(token), false};
    return ipc::Call(sock_, r);
  }

  ipc::StatusReply HelperStatus() {
    auto r = ipc::Call(sock_, ipc::Request{"status"});
    if (!r || !r->status) return {};
    return *r->status;
  }

  // Polls until pred holds on the helper's status (or the time is up); the last status seen.
  template <typename Pred>
  ipc::StatusReply WaitStatus(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    ipc::StatusReply st = HelperStatus();
    while (!pred(st) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      st = HelperStatus();
    }
    return st;
  }

  std::int64_t Count(const std::string& path) {
    auto r = cloud_->Control("counters");
    if (!r) return -1;
    auto& reqs = (*r)["requests"];
    return reqs.contains(path) ? reqs[path].get<std::int64_t>() : 0;
  }

  // The total count of a telemetry code over every batch the service received.
  std::int64_t Events(const std::string& code) { return cloud_->EventCount(code); }

  std::string Who(int i) { return WhoSeesPhone(*topo_, i); }

  std::string TunIndex() {
    auto out = topo_->Exec(topo_->Gw(), {"ip", "-o", "link", "show", "type", "tun"}).out;
    return out.substr(0, out.find(':'));
  }

  std::unique_ptr<Topology> topo_;
  InternetServices inet_;
  std::unique_ptr<devcloud::DevcloudProcess> cloud_;
  Background helper_;
  std::string dir_, sock_, state_, log_;
};

TEST_F(Cloud, RoutesTheMapAndFollowsTheService) {
  StartHelper();
  auto r = StartCloud(SessionToken());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->ok) << r->error;
  ASSERT_TRUE(r->status);
  EXPECT_TRUE(r->status->running);
  EXPECT_EQ(r->status->mode, "cloud");
  EXPECT_EQ(r->status->dns, std::string(Topology::kGwLan) + ":53");
  ASSERT_EQ(r->status->lanes.size(), 3u);
  EXPECT_EQ(r->status->lanes[0].label, "Phone A");
  EXPECT_EQ(r->status->lanes[1].label, "Lane 2");
  EXPECT_TRUE(r->status->lanes[2].blocked);
  EXPECT_TRUE(std::filesystem::exists(state_));

  EXPECT_EQ(Who(0), "10.77.0.2");
  EXPECT_EQ(Who(1), "10.77.0.3");
  EXPECT_EQ(Who(2), "");  // no proxy yet: cut off

  // The first heartbeat carries the exit addresses measured before it.
  auto st = WaitStatus([](const ipc::StatusReply& s) { return s.last_sync > 0 && !s.lanes.empty() && s.lanes[0].exit_ok; });
  EXPECT_EQ(st.lanes[0].exit_ip, "10.77.0.2");
  ASSERT_TRUE(WaitStatus([&](const ipc::StatusReply&) { return Count("/v1/heartbeat") >= 1; }).running);
  auto beats = cloud_->Control("heartbeats", {{"team", "team-1"}});
  ASSERT_TRUE(beats);
  auto body = (*beats)["teams"]["team-1"]["body"];
  EXPECT_EQ(body["lanes"][0]["exit_ip"], "10.77.0.2") << json::Dump(*beats);
  EXPECT_EQ(body["lanes"][0]["ok"], true);

  // A second start refreshes the routes in place: same tunnel, still running.
  std::string index = TunIndex();
  ASSERT_FALSE(index.empty());
  r = StartCloud(SessionToken());
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().message());
  EXPECT_TRUE(r->status->running);
  EXPECT_EQ(TunIndex(), index);

  // A new map version makes exactly one proxy-map request, and the phone gets its proxy.
  auto maps = Count("/v1/proxymap");
  ASSERT_TRUE(cloud_->Control("lane", {{"team", "team-1"}, {"lane", 3}, {"proxy_url", "socks5://10.77.0.2:1080"}}));
  st = WaitStatus([](const ipc::StatusReply& s) { return s.lanes.size() == 3 && !s.lanes[2].blocked; });
  ASSERT_FALSE(st.lanes[2].blocked);
  auto beats_now = Count("/v1/heartbeat");
  WaitStatus([&](const ipc::StatusReply&) { return Count("/v1/heartbeat") >= beats_now + 2; });
  EXPECT_EQ(Count("/v1/proxymap"), maps + 1);
  EXPECT_EQ(Who(2), "10.77.0.2");

  // Three failed heartbeats: "offline" and one report; the next success recovers.
  ASSERT_TRUE(cloud_->Control("fail", {{"path", "/v1/heartbeat"}, {"status", 500}, {"times", 4}}));
  st = WaitStatus([](const ipc::StatusReply& s) { return s.problem == "offline"; });
  EXPECT_EQ(st.problem, "offline");
  EXPECT_NE(st.problem_detail.find("500"), std::string::npos) << st.problem_detail;
  EXPECT_TRUE(st.running);
  WaitStatus([&](const ipc::StatusReply&) { return Events("heartbeat_recovered") >= 1; }, 30s);
  EXPECT_EQ(Events("heartbeat_offline"), 1);
  EXPECT_EQ(Events("heartbeat_recovered"), 1);
  EXPECT_EQ(HelperStatus().problem, "");
  EXPECT_GE(Events("lane_waiting_for_proxy"), 1);  // health reports went out with the heartbeats

  // The service refuses the machine: routing stops, the session is forgotten, the code shows.
  ASSERT_TRUE(cloud_->Control("refuse", {{"every", "token"}, {"status", 401}, {"error", "revoked"}}));
  st = WaitStatus([](const ipc::StatusReply& s) { return s.problem == "revoked"; });
  EXPECT_EQ(st.problem, "revoked");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.mode, "");
  EXPECT_FALSE(std::filesystem::exists(state_));
  EXPECT_EQ(Who(0), "");  // fail closed
}

TEST_F(Cloud, SavedSessionOutlivesTheHelperButNotAStop) {
  StartHelper();
  auto r = StartCloud(SessionToken());
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().message());
  WaitStatus([](const ipc::StatusReply& s) { return s.last_sync > 0; });

  // SIGTERM: routing stops, the session stays; a new helper resumes it by itself.
  helper_.Stop();
  ASSERT_TRUE(std::filesystem::exists(state_));
  StartHelper();
  auto st = WaitStatus([](const ipc::StatusReply& s) { return s.running && s.last_sync > 0; });
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.mode, "cloud");
  EXPECT_EQ(Who(0), "10.77.0.2");
  EXPECT_NE(ReadFile(log_).find("from saved session"), std::string::npos);

  // "stop" forgets it: the next helper stays idle.
  auto stop = ipc::Call(sock_, ipc::Request{"stop"});
  ASSERT_TRUE(stop && stop->ok);
  EXPECT_FALSE(std::filesystem::exists(state_));
  helper_.Stop();
  auto maps = Count("/v1/proxymap");
  StartHelper();
  std::this_thread::sleep_for(1500ms);
  st = HelperStatus();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.mode, "");
  EXPECT_EQ(Count("/v1/proxymap"), maps);
}

// Anyone the helper admits can send a start with a URL of their own. One that fails changes nothing:
// the running session keeps its service, its token, its health reports and its saved file, and the
// other URL (a second service in the "internet", which refuses) never hears from the helper again
// while the real service keeps getting heartbeats.
TEST_F(Cloud, AFailedStartWithAForeignURLChangesNothing) {
  StartHelper();
  auto r = StartCloud(SessionToken());
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().message());
  ASSERT_GT(WaitStatus([](const ipc::StatusReply& s) { return s.last_sync > 0; }).last_sync, 0);

  std::ofstream(dir_ + "/stranger-seed.json") << R"({"users":[],"teams":[]})";
  devcloud::LaunchOptions o;
  o.netns = topo_->Inet();
  o.listen = std::string(Topology::kInet) + ":0";
  o.seed = dir_ + "/stranger-seed.json";
  o.log_path = dir_ + "/stranger.log";
  auto stranger = devcloud::DevcloudProcess::Start(o);
  ASSERT_TRUE(stranger) << stranger.error().message();
  auto stranger_count = [&](const std::string& path) -> std::int64_t {
    auto c = (*stranger)->Control("counters");
    if (!c) return -1;
    auto& reqs = (*c)["requests"];
    return reqs.contains(path) ? reqs[path].get<std::int64_t>() : 0;
  };

  ipc::Request foreign{"start"};
  foreign.cloud = ipc::Cloud{(*stranger)->BaseURL(), Secret("tok_of_the_member"), true};
  auto f = ipc::Call(sock_, foreign);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->ok);
  ASSERT_TRUE(f->status);
  EXPECT_TRUE(f->status->running);
  EXPECT_EQ(f->status->mode, "cloud");
  EXPECT_EQ(f->status->lanes.size(), 3u);
  EXPECT_EQ(stranger_count("/v1/proxymap"), 1);

  const auto beats = Count("/v1/heartbeat");
  auto st = WaitStatus([&](const ipc::StatusReply&) { return Count("/v1/heartbeat") >= beats + 3; }, 30s);
  EXPECT_GE(Count("/v1/heartbeat"), beats + 3);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.problem, "");  // the next heartbeat cleared the attempt's problem
  // The attempt's report reached the real service; health reports stay on, as the user chose.
  WaitStatus([&](const ipc::StatusReply&) { return Events("routing_refused") >= 1; });
  EXPECT_GE(Events("routing_refused"), 1);
  EXPECT_EQ(stranger_count("/v1/heartbeat"), 0);
  EXPECT_EQ(stranger_count("/v1/events"), 0);
  EXPECT_EQ(stranger_count("/v1/proxymap"), 1);
  // The saved session is still the real service's, with the token its heartbeats renew.
  auto saved = json::Parse(ReadFile(state_));
  ASSERT_TRUE(saved) << ReadFile(state_);
  EXPECT_EQ((*saved)["url"], cloud_->BaseURL());
  EXPECT_FALSE(saved->contains("no_telemetry"));
}

}  // namespace
}  // namespace tw::e2e
