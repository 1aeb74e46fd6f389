// Cloud mode through the real tarnwick-helper in a gateway namespace, against devcloud in the
// "internet" namespace: the team's proxy map routes the phones, the heartbeat keeps the helper in
// step with the service, refusals stop routing, and the saved session outlives the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/json.h"
#include "core/ipc/ipc.h"
#include "tests/e2e/netns.h"
#include "tools/devcloud/devcloud_process.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;
using json::Value;

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missing_privileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo = std::make_unique<Topology>(4);
    ASSERT_EQ(inet.start(*topo), "");
    topo->exec(topo->gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=0"});
    topo->exec(topo->gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
    dir = topo->dir();
    sock = dir + "/helper.sock";
    state = dir + "/state/session.json";
    log = dir + "/helper.log";

    Value seed = {
        {"users", Value::array()},
        {"teams",
         {{{"id", "team-1"},
           {"name", "Test Team"},
           {"lanes",
            {{{"lane", 1}, {"phone_ip", Topology::phone_ip(0)}, {"label", "Phone A"},
              {"proxy_url", "socks5://10.77.0.2:1080"}},
             {{"lane", 2}, {"phone_ip", Topology::phone_ip(1)}, {"proxy_url", "http://user:s3cret@10.77.0.2:3128"}},
             {{"lane", 3}, {"phone_ip", Topology::phone_ip(2)}, {"label", "Phone C"}}}}}}}};
    std::ofstream(dir + "/seed.json") << json::dump(seed);
    devcloud::LaunchOptions o;
    o.netns = topo->inet();
    o.listen = std::string(Topology::kInet) + ":0";
    o.seed = dir + "/seed.json";
    o.log_path = dir + "/devcloud.log";
    auto dc = devcloud::DevcloudProcess::Start(o);
    ASSERT_TRUE(dc) << dc.error().message();
    cloud = std::move(*dc);
  }

  void TearDown() override {
    if (!topo) return;
    (void)ipc::Call(sock, ipc::Request{"stop"});
    helper.stop();
    // No proxy password and no session token ever reaches the helper's log.
    std::string text = read_file(log);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok_"), std::string::npos) << text;
  }

  void start_helper() {
    helper = Background(topo->gw(),
                        {"env", "TARNWICK_CLOUD_URL=" + cloud->BaseURL(), "TARNWICK_HEARTBEAT_INTERVAL=1s",
                         "TARNWICK_RESUME_SPACING=300ms", "TARNWICK_PROBE_NAMES=localhost",
                         "TARNWICK_EXIT_ECHO_URLS=http://web.test:8080/whoami", "TARNWICK_CRASH_FILE=" + dir + "/crash.log",
                         TW_HELPER_BIN, "-socket", sock, "-state", state},
                        log);
    for (int i = 0; i < 100; ++i) {
      if (ipc::Call(sock, ipc::Request{"ping"})) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the helper did not open its control socket";
  }

  std::string session_token() {
    auto r = cloud->Control("session", {{"team", "team-1"}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? (*r)["token"].get<std::string>() : "";
  }

  Result<ipc::Response> start_cloud(const std::string& token) {
    ipc::Request r{"start"};
    r.cloud = ipc::Cloud{cloud->BaseURL(), Secret(token), false};
    return ipc::Call(sock, r);
  }

  ipc::Status status() {
    auto r = ipc::Call(sock, ipc::Request{"status"});
    if (!r || !r->status) return {};
    return *r->status;
  }

  // Polls until pred holds on the helper's status (or the time is up); the last status seen.
  template <typename Pred>
  ipc::Status wait_status(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    ipc::Status st = status();
    while (!pred(st) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      st = status();
    }
    return st;
  }

  std::int64_t count(const std::string& path) {
    auto r = cloud->Control("counters");
    if (!r) return -1;
    auto& reqs = (*r)["requests"];
    return reqs.contains(path) ? reqs[path].get<std::int64_t>() : 0;
  }

  // The total count of a telemetry code over every batch the service received.
  std::int64_t events(const std::string& code) {
    auto r = cloud->Control("events");
    if (!r) return -1;
    std::int64_t n = 0;
    for (const auto& b : (*r)["batches"]) {
      for (const auto& e : b["events"]) {
        if (e["code"] == code) n += e["count"].get<std::int64_t>();
      }
    }
    return n;
  }

  // What the web server sees a phone come from, through the gateway; empty when refused.
  std::string who(int i) {
    auto out = topo->exec(topo->phone(i), {"python3", "-c",
                                           "import socket\ntry:\n s=socket.create_connection(('web.test',8080),timeout=10)\n"
                                           " s.sendall(b'GET /whoami HTTP/1.1\\r\\nHost: web.test\\r\\nConnection: close\\r\\n\\r\\n')\n"
                                           " d=b''\n while True:\n  c=s.recv(4096)\n  if not c: break\n  d+=c\n"
                                           " print(d.split(b'\\r\\n\\r\\n',1)[1].decode())\nexcept OSError:\n print('')\n"});
    return out.out.substr(0, out.out.find('\n'));
  }

  std::string tun_index() {
    auto out = topo->exec(topo->gw(), {"ip", "-o", "link", "show", "type", "tun"}).out;
    return out.substr(0, out.find(':'));
  }

  std::unique_ptr<Topology> topo;
  InternetServices inet;
  std::unique_ptr<devcloud::DevcloudProcess> cloud;
  Background helper;
  std::string dir, sock, state, log;
};

TEST_F(Cloud, RoutesTheMapAndFollowsTheService) {
  start_helper();
  auto r = start_cloud(session_token());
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
  EXPECT_TRUE(std::filesystem::exists(state));

  EXPECT_EQ(who(0), "10.77.0.2");
  EXPECT_EQ(who(1), "10.77.0.3");
  EXPECT_EQ(who(2), "");  // no proxy yet: cut off

  // The first heartbeat carries the exit addresses measured before it.
  auto st = wait_status([](const ipc::Status& s) { return s.last_sync > 0 && !s.lanes.empty() && s.lanes[0].exit_ok; });
  EXPECT_EQ(st.lanes[0].exit_ip, "10.77.0.2");
  ASSERT_TRUE(wait_status([&](const ipc::Status&) { return count("/v1/heartbeat") >= 1; }).running);
  auto beats = cloud->Control("heartbeats", {{"team", "team-1"}});
  ASSERT_TRUE(beats);
  auto body = (*beats)["teams"]["team-1"]["body"];
  EXPECT_EQ(body["lanes"][0]["exit_ip"], "10.77.0.2") << json::dump(*beats);
  EXPECT_EQ(body["lanes"][0]["ok"], true);

  // A second start refreshes the routes in place: same tunnel, still running.
  std::string index = tun_index();
  ASSERT_FALSE(index.empty());
  r = start_cloud(session_token());
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().message());
  EXPECT_TRUE(r->status->running);
  EXPECT_EQ(tun_index(), index);

  // A new map version makes exactly one proxy-map request, and the phone gets its proxy.
  auto maps = count("/v1/proxymap");
  ASSERT_TRUE(cloud->Control("lane", {{"team", "team-1"}, {"lane", 3}, {"proxy_url", "socks5://10.77.0.2:1080"}}));
  st = wait_status([](const ipc::Status& s) { return s.lanes.size() == 3 && !s.lanes[2].blocked; });
  ASSERT_FALSE(st.lanes[2].blocked);
  auto beats_now = count("/v1/heartbeat");
  wait_status([&](const ipc::Status&) { return count("/v1/heartbeat") >= beats_now + 2; });
  EXPECT_EQ(count("/v1/proxymap"), maps + 1);
  EXPECT_EQ(who(2), "10.77.0.2");

  // Three failed heartbeats: "offline" and one report; the next success recovers.
  ASSERT_TRUE(cloud->Control("fail", {{"path", "/v1/heartbeat"}, {"status", 500}, {"times", 4}}));
  st = wait_status([](const ipc::Status& s) { return s.problem == "offline"; });
  EXPECT_EQ(st.problem, "offline");
  EXPECT_NE(st.problem_detail.find("500"), std::string::npos) << st.problem_detail;
  EXPECT_TRUE(st.running);
  wait_status([&](const ipc::Status&) { return events("heartbeat_recovered") >= 1; }, 30s);
  EXPECT_EQ(events("heartbeat_offline"), 1);
  EXPECT_EQ(events("heartbeat_recovered"), 1);
  EXPECT_EQ(status().problem, "");
  EXPECT_GE(events("lane_waiting_for_proxy"), 1);  // health reports went out with the heartbeats

  // The service refuses the machine: routing stops, the session is forgotten, the code shows.
  ASSERT_TRUE(cloud->Control("refuse", {{"every", "token"}, {"status", 401}, {"error", "revoked"}}));
  st = wait_status([](const ipc::Status& s) { return s.problem == "revoked"; });
  EXPECT_EQ(st.problem, "revoked");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.mode, "");
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(who(0), "");  // fail closed
}

TEST_F(Cloud, SavedSessionOutlivesTheHelperButNotAStop) {
  start_helper();
  auto r = start_cloud(session_token());
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().message());
  wait_status([](const ipc::Status& s) { return s.last_sync > 0; });

  // SIGTERM: routing stops, the session stays; a new helper resumes it by itself.
  helper.stop();
  ASSERT_TRUE(std::filesystem::exists(state));
  start_helper();
  auto st = wait_status([](const ipc::Status& s) { return s.running && s.last_sync > 0; });
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.mode, "cloud");
  EXPECT_EQ(who(0), "10.77.0.2");
  EXPECT_NE(read_file(log).find("from saved session"), std::string::npos);

  // "stop" forgets it: the next helper stays idle.
  auto stop = ipc::Call(sock, ipc::Request{"stop"});
  ASSERT_TRUE(stop && stop->ok);
  EXPECT_FALSE(std::filesystem::exists(state));
  helper.stop();
  auto maps = count("/v1/proxymap");
  start_helper();
  std::this_thread::sleep_for(1500ms);
  st = status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.mode, "");
  EXPECT_EQ(count("/v1/proxymap"), maps);
}

}  // namespace
}  // namespace tw::e2e
