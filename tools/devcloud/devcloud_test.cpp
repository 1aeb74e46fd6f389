// devcloud as the programs meet it: the real binary on 127.0.0.1 with a free port, driven over HTTP
// through the launcher the end-to-end tests use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/base/asio.h"
#include "core/base/process.h"
#include "tools/devcloud/devcloud_process.h"
#include "tools/devcloud/options.h"

namespace tw::devcloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using J = json::Value;

constexpr const char* kSeed = R"({
  "users": [{"email": "dev@tarnwick.test", "device_keys": ["dk-seeded"]}],
  "teams": [{"id": "team-1", "name": "Dev Team",
             "members": [{"email": "dev@tarnwick.test", "role": "owner"}],
             "tokens": ["tok-seeded"],
             "lanes": [{"lane": 1, "phone_ip": "192.168.1.50", "label": "Phone 1", "country": "DE",
                        "proxy_url": "http://user:s3cret@127.0.0.1:3128"},
                       {"lane": 2, "phone_ip": "192.168.1.51"}]}],
  "proxy_pool": [{"proxy_url": "socks5://pool:p00lpass@127.0.0.1:1080", "country": "US"}]
})";

TEST(DevcloudOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: runs
    std::string listen, control, state, seed;
    bool verbose;
  };
  const std::vector<Case> cases = {
      {{}, -1, "127.0.0.1:8787", "", "", "", false},
      {{"--listen", "127.0.0.1:0", "--verbose"}, -1, "127.0.0.1:0", "", "", "", true},
      {{"-listen=[::1]:9", "--control=127.0.0.1:0", "--state", "/tmp/s.json", "--seed=/tmp/x"},
       -1, "[::1]:9", "127.0.0.1:0", "/tmp/s.json", "/tmp/x", false},
      {{"--help"}, 0, "", "", "", "", false},
      {{"--listen"}, 2, "", "", "", "", false},
      {{"--listen="}, 2, "", "", "", "", false},
      {{"--bogus=1"}, 2, "", "", "", "", false},
      {{"stray"}, 2, "", "", "", "", false},
      {{"--verbose=yes"}, 2, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions(c.args);
    std::string what = ::testing::PrintToString(c.args);
    if (c.exit_code >= 0) {
      EXPECT_FALSE(r.options) << what;
      EXPECT_EQ(r.exit_code, c.exit_code) << what;
      EXPECT_NE(r.message.find("usage: devcloud"), std::string::npos) << what;
      continue;
    }
    ASSERT_TRUE(r.options) << what << ": " << r.message;
    EXPECT_EQ(r.options->server.listen, c.listen) << what;
    EXPECT_EQ(r.options->server.control, c.control) << what;
    EXPECT_EQ(r.options->server.state_path, c.state) << what;
    EXPECT_EQ(r.options->seed, c.seed) << what;
    EXPECT_EQ(r.options->server.verbose, c.verbose) << what;
  }
}

// One devcloud per test, seeded with kSeed, logging every request into the test's directory.
class Devcloud : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
          fmt::format("devcloud-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "seed.json") << kSeed;
    opts_.seed = (dir_ / "seed.json").string();
    opts_.log_path = (dir_ / "devcloud.log").string();
    opts_.verbose = true;
  }

  void TearDown() override {
    dc_.reset();
    // Nothing secret ever reaches the log: proxy passwords, seeded and issued tokens and keys.
    std::ifstream in(dir_ / "devcloud.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("devcloud: API on"), std::string::npos) << log;
    for (const char* secret : {"s3cret", "p00lpass", "tok-seeded", "dk-seeded", "tok_", "dk_", "ps_"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    }
    fs::remove_all(dir_);
  }

  void Launch() {
    auto p = DevcloudProcess::Start(opts_);
    ASSERT_TRUE(p) << p.error().message();
    dc_ = std::move(*p);
  }

  J Ctl(std::string_view name, const J& body = J::object()) {
    auto r = dc_->Control(name, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : J();
  }

  HttpReply Post(std::string_view path, const J& body, std::vector<std::string> headers = {}) {
    auto r = dc_->Request("POST", path, json::Dump(body), headers);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpReply{};
  }

  static std::string Code(const HttpReply& r) {
    auto j = r.Json();
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }

  fs::path dir_;
  LaunchOptions opts_;
  std::unique_ptr<DevcloudProcess> dc_;
};

TEST_F(Devcloud, ProxyMapHeartbeatRotationAndMapVersion) {
  Launch();
  J s = Ctl("session", {{"team", "team-1"}});
  std::string t1 = s["token"];
  EXPECT_EQ(s["map_version"], 1);

  auto map = Post("/v1/proxymap", {{"token", t1}});
  ASSERT_EQ(map.status, 200) << map.body;
  J m = map.Json();
  EXPECT_EQ(m["map_version"], 1);
  ASSERT_EQ(m["lanes"].size(), 2u);
  EXPECT_EQ(m["lanes"][0], J::parse(R"({"lane":1,"phone_ip":"192.168.1.50","label":"Phone 1","country":"DE",
                                         "proxy_url":"http://user:s3cret@127.0.0.1:3128"})"));
  EXPECT_EQ(m["lanes"][1], J::parse(R"({"lane":2,"phone_ip":"192.168.1.51","label":null,"country":null,
                                         "proxy_url":null})"));

  // Keys match without regard to case; the token in the heartbeat is replaced by a new one.
  auto hb = Post("/v1/heartbeat", J::parse(R"({"TOKEN":")" + t1 +
                                           R"(","lanes":[{"phone_ip":"192.168.1.50","exit_ip":"203.0.113.9","ok":true}]})"));
  ASSERT_EQ(hb.status, 200) << hb.body;
  std::string t2 = hb.Json()["token"];
  EXPECT_NE(t2, t1);
  EXPECT_EQ(hb.Json()["map_version"], 1);

  J seen = Ctl("heartbeats")["teams"]["team-1"];
  EXPECT_EQ(seen["body"]["TOKEN"], "xxxxx");
  EXPECT_EQ(seen["body"]["lanes"][0]["exit_ip"], "203.0.113.9");
  EXPECT_EQ(Ctl("state")["teams"][0]["lanes"][0]["exit_ip"], "203.0.113.9");

  // The old token works until the new one is used.
  EXPECT_EQ(Post("/v1/proxymap", {{"token", t1}}).status, 200);
  EXPECT_EQ(Post("/v1/proxymap", {{"token", t2}}).status, 200);
  auto stale = Post("/v1/proxymap", {{"token", t1}});
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(Code(stale), "invalid_token");

  // Any lane change is a new map version, which the next heartbeat tells.
  J lane = Ctl("lane", {{"team", "team-1"}, {"lane", 2}, {"proxy_url", "socks5://127.0.0.1:1081"}});
  EXPECT_EQ(lane["map_version"], 2);
  hb = Post("/v1/heartbeat", {{"token", t2}, {"lanes", J::array()}});
  ASSERT_EQ(hb.status, 200);
  EXPECT_EQ(hb.Json()["map_version"], 2);
  std::string t3 = hb.Json()["token"];
  m = Post("/v1/proxymap", {{"token", t3}}).Json();
  EXPECT_EQ(m["lanes"][1]["proxy_url"], "socks5://127.0.0.1:1081");
  EXPECT_EQ(Ctl("lane/remove", {{"lane", 1}})["map_version"], 3);
  EXPECT_EQ(Ctl("bump")["map_version"], 4);
  m = Post("/v1/proxymap", {{"token", t3}}).Json();
  EXPECT_EQ(m["map_version"], 4);
  EXPECT_EQ(m["lanes"].size(), 1u);

  // An answer lost on the way: the helper repeats with the old token and gets another new one;
  // the token of the lost answer is void.
  std::string lost = Post("/v1/heartbeat", {{"token", t3}, {"lanes", J::array()}}).Json()["token"];
  auto again = Post("/v1/heartbeat", {{"token", t3}, {"lanes", J::array()}});
  ASSERT_EQ(again.status, 200);
  std::string t4 = again.Json()["token"];
  EXPECT_EQ(Post("/v1/proxymap", {{"token", lost}}).status, 401);
  EXPECT_EQ(Post("/v1/proxymap", {{"token", t4}}).status, 200);
  EXPECT_EQ(Post("/v1/proxymap", {{"token", t3}}).status, 401);

  // Without a grace the old token dies with the heartbeat that replaced it.
  Ctl("settings", {{"token_grace_ms", 0}});
  std::string t5 = Post("/v1/heartbeat", {{"token", t4}, {"lanes", J::array()}}).Json()["token"];
  EXPECT_EQ(Post("/v1/proxymap", {{"token", t4}}).status, 401);
  EXPECT_EQ(Post("/v1/proxymap", {{"token", t5}}).status, 200);
  // A seeded token works from the start.
  EXPECT_EQ(Post("/v1/proxymap", {{"token", "tok-seeded"}}).status, 200);
}

TEST_F(Devcloud, RefusalsAnswerWithTheGivenStatusAndCode) {
  Launch();
  std::string ta = Ctl("session")["token"];
  std::string tb = Ctl("session")["token"];
  const std::vector<std::string> key = {"Authorization: Device dk-seeded"};
  struct Case {
    J refuse;
    bool by_key;      // check with GET /v1/me instead of the proxy map
    int want_status;  // for ta (or the key)
    std::string want_code;
    int other_status;  // for tb (tokens only)
  };
  const std::vector<Case> cases = {
      {{{"token", ta}, {"status", 403}, {"error", "team_suspended"}}, false, 403, "team_suspended", 200},
      {{{"token", ta}}, false, 401, "unauthorized", 200},
      {{{"every", "token"}, {"status", 401}, {"error", "session_revoked"}}, false, 401, "session_revoked", 401},
      {{{"device_key", "dk-seeded"}, {"error", "revoked"}}, true, 401, "revoked", 0},
      {{{"every", "device_key"}, {"status", 403}}, true, 403, "forbidden", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refuse.dump());
    Ctl("refuse", c.refuse);
    auto r = c.by_key ? *dc_->Request("GET", "/v1/me", "", key) : Post("/v1/proxymap", {{"token", ta}});
    EXPECT_EQ(r.status, c.want_status) << r.body;
    EXPECT_EQ(Code(r), c.want_code);
    if (!c.by_key) {
      EXPECT_EQ(Post("/v1/proxymap", {{"token", tb}}).status, c.other_status);
      // A refused heartbeat rotates nothing: the token works again once the refusal is cleared.
      EXPECT_EQ(Post("/v1/heartbeat", {{"token", ta}, {"lanes", J::array()}}).status, c.want_status);
    }
    Ctl("refuse/clear");
    EXPECT_EQ(Post("/v1/proxymap", {{"token", ta}}).status, 200);
    EXPECT_EQ(dc_->Request("GET", "/v1/me", "", key)->status, 200);
  }
  // Unknown tokens and keys are refused on their own.
  EXPECT_EQ(Code(Post("/v1/proxymap", {{"token", "nope"}})), "invalid_token");
  EXPECT_EQ(Code(Post("/v1/proxymap", J::object())), "invalid_token");
  EXPECT_EQ(dc_->Request("GET", "/v1/me", "", {"Authorization: Device nope"})->status, 401);
  EXPECT_EQ(dc_->Request("GET", "/v1/me")->status, 401);
}

TEST_F(Devcloud, FailuresAndHeldRequests) {
  Launch();
  std::string tok = Ctl("session")["token"];

  Ctl("fail", {{"path", "/v1/heartbeat"}, {"times", 2}});
  for (int i = 0; i < 2; ++i) {
    auto r = Post("/v1/heartbeat", {{"token", tok}, {"lanes", J::array()}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Code(r), "internal_error");
  }
  auto hb = Post("/v1/heartbeat", {{"token", tok}, {"lanes", J::array()}});
  ASSERT_EQ(hb.status, 200) << hb.body;
  tok = hb.Json()["token"];

  // A failure with a body of its own (here none), under the "/api" prefix too, until cleared.
  Ctl("fail", {{"path", "/api/v1/proxymap"}, {"status", 503}, {"body", ""}});
  for (const char* path : {"/v1/proxymap", "/api/v1/proxymap"}) {
    auto r = Post(path, {{"token", tok}});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  Ctl("clear", {{"path", "/v1/proxymap"}});
  EXPECT_EQ(Post("/api/v1/proxymap", {{"token", tok}}).status, 200);

  J counters = Ctl("counters")["requests"];
  EXPECT_EQ(counters["/v1/heartbeat"], 3);
  EXPECT_EQ(counters["/v1/proxymap"], 3);

  // A held request: the client that gives up goes; one that waits is answered after the clear,
  // and other paths are served meanwhile.
  Ctl("hang", {{"path", "/v1/proxymap"}});
  auto gave_up = dc_->Request("POST", "/v1/proxymap", json::Dump(J{{"token", tok}}), {}, 300ms);
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(Errc::kDeadlineExceeded)) << gave_up.error().message();
  auto waiting = std::async(std::launch::async, [&] {
    return dc_->Request("POST", "/v1/proxymap", json::Dump(J{{"token", tok}}), {}, 20s);
  });
  for (int i = 0; i < 200 && Ctl("counters")["requests"]["/v1/proxymap"] != 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(dc_->Request("GET", "/v1/me", "", {"Authorization: Device dk-seeded"})->status, 200);
  EXPECT_EQ(Ctl("clear")["released"], 1);
  auto released = waiting.get();
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ(released->status, 200);
  EXPECT_EQ(released->Json()["map_version"], 1);

  // "*" holds or fails every path, a given number of times.
  Ctl("fail", {{"path", "*"}, {"status", 502}, {"error", "bad_gateway"}, {"times", 1}});
  EXPECT_EQ(Code(*dc_->Request("GET", "/v1/me", "", {"Authorization: Device dk-seeded"})), "bad_gateway");
  EXPECT_EQ(Post("/v1/proxymap", {{"token", tok}}).status, 200);
}

TEST_F(Devcloud, GoesAwayAndComesBack) {
  // Controls share the listener: going away needs a time to come back after.
  Launch();
  EXPECT_FALSE(dc_->Control("go_away"));
  ASSERT_TRUE(dc_->Control("go_away", {{"for_ms", 800}}));
  auto gone = dc_->Request("GET", "/v1/me", "", {}, 2s);
  EXPECT_FALSE(gone) << "answered " << (gone ? gone->status : 0);
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    std::this_thread::sleep_for(50ms);
    auto r = dc_->Request("GET", "/v1/me", "", {}, 2s);
    back = r && r->status == 401;
  }
  EXPECT_TRUE(back);

  // With a control listener of its own, the API stays away until told to come back, and the
  // controls are not on the API listener.
  dc_.reset();
  opts_.control = "127.0.0.1:0";
  Launch();
  ASSERT_NE(dc_->ControlAddress(), dc_->Address());
  auto on_api = HttpCall("", dc_->Address(), "POST", "/_dev/counters", "{}", {}, 5s);
  ASSERT_TRUE(on_api);
  EXPECT_EQ(on_api->status, 404);
  std::string tok = Ctl("session")["token"];
  // An open keep-alive connection is closed too, not only the listener.
  asio::io_context io;
  tcp::socket sock(io);
  auto hp = dc_->Address();
  auto colon = hp.rfind(':');
  sock.connect(tcp::endpoint(asio::ip::make_address(hp.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(hp.substr(colon + 1)))));
  Ctl("go_away");
  EXPECT_FALSE(dc_->Request("POST", "/v1/proxymap", json::Dump(J{{"token", tok}}), {}, 2s));
  char b;
  boost::system::error_code ec;
  sock.read_some(asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(dc_->Request("POST", "/v1/proxymap", json::Dump(J{{"token", tok}}), {}, 2s));
  EXPECT_EQ(Ctl("come_back")["listen"], dc_->Address());
  auto r = dc_->Request("POST", "/v1/proxymap", json::Dump(J{{"token", tok}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(Devcloud, DeviceSignInAndTheAppsCalls) {
  Launch();
  Ctl("settings", {{"device_interval", 2}});
  auto start = Post("/v1/device/start", {{"device_id", "D1"}, {"name", "Dev Mac"}, {"os", "macos"}});
  ASSERT_EQ(start.status, 200) << start.body;
  J s = start.Json();
  std::string code = s["code"], secret = s["poll_secret"];
  EXPECT_EQ(s["interval"], 2);
  EXPECT_EQ(s["expires_in"], 600);
  EXPECT_EQ(s["verification_uri_complete"], dc_->BaseURL() + "/device?code=" + code);
  J poll{{"code", code}, {"poll_secret", secret}};
  EXPECT_EQ(Post("/v1/device/poll", poll).Json(), J({{"status", "pending"}}));
  EXPECT_EQ(Code(Post("/v1/device/poll", {{"code", code}, {"poll_secret", "wrong"}})), "unknown_code");
  auto page = dc_->Request("GET", "/device?code=" + code);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(code), std::string::npos);

  Ctl("device/approve", {{"code", code}});
  auto approved = Post("/v1/device/poll", poll);
  ASSERT_EQ(approved.status, 200);
  EXPECT_EQ(approved.Json()["status"], "approved");
  EXPECT_EQ(approved.Json()["email"], "dev@tarnwick.test");
  std::string key = approved.Json()["device_key"];
  EXPECT_EQ(Code(Post("/v1/device/poll", poll)), "already_used");
  const std::vector<std::string> auth = {"Authorization: Device " + key};

  auto me = dc_->Request("GET", "/v1/me", "", auth);
  EXPECT_EQ(me->Json(), J::parse(R"({"email":"dev@tarnwick.test",
                                     "teams":[{"id":"team-1","name":"Dev Team","role":"owner"}]})"));
  auto sess = Post(kSessionPath, {{"app_version", "0.2.7"}}, auth);
  ASSERT_EQ(sess.status, 200) << sess.body;
  EXPECT_EQ(sess.Json()["team"]["id"], "team-1");
  EXPECT_EQ(sess.Json()["lanes"][1], J::parse(R"({"lane":2,"phone_ip":"192.168.1.51","phone_mac":null,"label":null,
                                                 "proxy_id":null,"country":null,"exit_ip":null})"));
  EXPECT_EQ(Post("/v1/proxymap", {{"token", sess.Json()["token"]}}).status, 200);
  EXPECT_EQ(Code(Post(kSessionPath, {{"app_version", "0.2.7"}, {"org_id", "team-x"}}, auth)), "not_a_member");

  // Lanes: the first new phone gets the pool's proxy, the next waits for one.
  auto add = Post("/v1/lanes", {{"phone_ip", "192.168.1.60"}, {"label", "New"}}, auth);
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.Json()["created"], true);
  EXPECT_EQ(add.Json()["status"], "ready");
  EXPECT_EQ(add.Json()["lane"]["lane"], 3);
  EXPECT_EQ(add.Json()["lane"]["country"], "US");
  auto add2 = Post("/v1/lanes", {{"phone_ip", "192.168.1.61"}}, auth);
  EXPECT_EQ(add2.Json()["status"], "waiting_for_proxy");
  EXPECT_EQ(add2.Json()["lane"]["proxy_id"], nullptr);
  EXPECT_EQ(Post("/v1/lanes", {{"phone_ip", "192.168.1.60"}}, auth).Json()["created"], false);
  auto bad = Post("/v1/lanes", {{"phone_ip", "phone"}}, auth);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Code(bad), "invalid_phone_ip");
  EXPECT_EQ(dc_->Request("DELETE", "/v1/lanes", R"({"lane":4})", auth)->status, 200);
  EXPECT_EQ(Code(*dc_->Request("DELETE", "/v1/lanes", R"({"lane":4})", auth)), "no_such_lane");
  EXPECT_EQ(Post("/v1/proxymap", {{"token", "tok-seeded"}}).Json()["map_version"], 4);

  auto diag = Post("/v1/diagnostics", {{"version", "0.2.7"}, {"logs", "l1\nl2"}, {"note", "help"}, {"os_version", "macOS 14"}}, auth);
  ASSERT_EQ(diag.status, 200);
  std::string id = diag.Json()["id"];
  J kept = Ctl("diagnostics")["diagnostics"][0];
  EXPECT_EQ(kept["id"], id);
  EXPECT_EQ(kept["note"], "help");
  EXPECT_EQ(kept["email"], "dev@tarnwick.test");
  EXPECT_EQ(Post("/v1/events", J::parse(R"({"source":"app","version":"0.2.7","os_version":"macOS 14","device_id":"D1",
              "token":"","events":[{"code":"ui_error","detail":"x","count":2,"at":"2026-01-02T03:04:05Z"}]})"), auth).status, 200);
  EXPECT_EQ(Post("/v1/events", {{"source", "helper"}, {"token", "tok-seeded"}, {"events", J::array()}}).status, 200);
  J batches = Ctl("events")["batches"];
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["auth"], "device");
  EXPECT_EQ(batches[0]["events"][0]["code"], "ui_error");
  EXPECT_EQ(batches[1]["auth"], "token");
  EXPECT_EQ(batches[1]["from"], "team-1");

  EXPECT_EQ(Post("/v1/signout", J::object(), auth).status, 200);
  EXPECT_EQ(dc_->Request("GET", "/v1/me", "", auth)->status, 401);

  // Denied in the browser page, and a code that ran out.
  J s2 = Post("/v1/device/start", {{"device_id", "D1"}, {"name", "Dev Mac"}, {"os", "macos"}}).Json();
  auto form = dc_->Request("POST", "/device", "code=" + std::string(s2["code"]) + "&email=&action=deny",
                          {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(form->status, 200);
  auto denied = Post("/v1/device/poll", {{"code", s2["code"]}, {"poll_secret", s2["poll_secret"]}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(Code(denied), "denied");
  Ctl("settings", {{"device_expires_in", 0}});
  J s3 = Post("/v1/device/start", J::object()).Json();
  EXPECT_EQ(Code(Post("/v1/device/poll", {{"code", s3["code"]}, {"poll_secret", s3["poll_secret"]}})), "expired");
  EXPECT_FALSE(dc_->Control("device/approve", {{"code", s3["code"]}}));
}

TEST_F(Devcloud, SessionRequestPicksTheTeam) {
  Launch();
  Ctl("reset", {{"seed", J::parse(R"({
    "users": [{"email": "none@t.test", "device_keys": ["k-none"]},
              {"email": "one@t.test", "device_keys": ["k-one"]},
              {"email": "two@t.test", "device_keys": ["k-two"]}],
    "teams": [{"id": "a", "members": [{"email": "one@t.test"}, {"email": "two@t.test", "role": "operator"}]},
              {"id": "b", "members": [{"email": "two@t.test"}]}]})")}});
  struct Case {
    std::string key, org_id;
    int status;
    std::string want;  // the team, or the error code
  };
  const std::vector<Case> cases = {
      {"k-none", "", 403, "no_team"},   {"k-one", "", 200, "a"},          {"k-two", "", 409, "choose_team"},
      {"k-two", "a", 200, "a"},         {"k-two", "b", 200, "b"},         {"k-one", "b", 403, "not_a_member"},
      {"k-one", "zzz", 403, "not_a_member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.org_id);
    J body{{"app_version", "0.2.7"}};
    if (!c.org_id.empty()) body["org_id"] = c.org_id;
    auto r = Post(kSessionPath, body, {"Authorization: Device " + c.key});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.status == 200 ? r.Json()["team"]["id"].get<std::string>() : Code(r), c.want);
  }
  // The role comes from the team; lanes go to the team the device chose last.
  auto r = Post(kSessionPath, {{"org_id", "a"}}, {"Authorization: Device k-two"});
  EXPECT_EQ(r.Json()["team"]["role"], "operator");
  EXPECT_EQ(Post("/v1/lanes", {{"phone_ip", "10.0.0.5"}}, {"Authorization: Device k-two"}).status, 200);
  EXPECT_EQ(Ctl("state")["teams"][0]["lanes"].size(), 1u);
}

TEST_F(Devcloud, StateFileRoundTrip) {
  fs::path state = dir_ / "state.json";
  opts_.state = state.string();
  Launch();
  Ctl("lane", {{"phone_ip", "192.168.1.70"}, {"proxy_url", "http://a:s3cret@127.0.0.1:8080"}, {"label", "Kept"}});
  std::string tok = Ctl("session")["token"];
  J s = Post("/v1/device/start", J::object()).Json();
  Ctl("device/approve", {{"code", s["code"]}, {"email", "new@tarnwick.test"}});
  std::string key = Post("/v1/device/poll", {{"code", s["code"]}, {"poll_secret", s["poll_secret"]}}).Json()["device_key"];
  Ctl("settings", {{"device_interval", 7}});
  J before = Ctl("state");
  EXPECT_TRUE(dc_->Stop());
  dc_.reset();

  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(state.string() + ".tmp"));

  // The state file wins over the seed; what was made before works again.
  Launch();
  J after = Ctl("state");
  EXPECT_EQ(after["teams"], before["teams"]);
  EXPECT_EQ(after["users"], before["users"]);
  EXPECT_EQ(after["settings"]["device_interval"], 7);
  EXPECT_EQ(Post("/v1/proxymap", {{"token", tok}}).Json()["map_version"], 2);
  auto me = dc_->Request("GET", "/v1/me", "", {"Authorization: Device " + key});
  EXPECT_EQ(me->Json()["email"], "new@tarnwick.test");
  // A reset goes back to the seed, and the file follows.
  Ctl("reset");
  dc_.reset();
  opts_.seed.clear();
  Launch();
  EXPECT_EQ(Ctl("state")["teams"][0]["lanes"].size(), 2u);
  EXPECT_EQ(Post("/v1/proxymap", {{"token", tok}}).status, 401);

  // A state file that does not read stops the start and stays as it was.
  dc_.reset();
  std::ofstream(state) << "{\"teams\": [";
  auto p = DevcloudProcess::Start(opts_);
  EXPECT_FALSE(p);
  std::ifstream in(state);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "{\"teams\": [");
}

TEST_F(Devcloud, BadInputAndManyConnections) {
  Launch();
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/proxymap", "{not json", 400, "bad_request"},
      {"POST", "/v1/proxymap", "[1,2]", 400, "bad_request"},
      {"POST", "/v1/proxymap", "", 400, "bad_request"},
      {"POST", "/v1/proxymap", R"({"token": 42})", 400, "bad_request"},
      {"POST", "/v1/heartbeat", R"({"token": "tok-seeded", "lanes": {}})", 400, "bad_request"},
      {"GET", "/v1/proxymap", "", 405, "method_not_allowed"},
      {"POST", "/v2/nothing", "{}", 404, "not_found"},
      {"POST", "/_dev/nothing", "{}", 404, "unknown_control"},
      {"POST", "/_dev/lane", "{]", 400, "bad_request"},
      {"POST", "/v1/events", R"({"events": [)" + std::string(1 << 20, ' ') + "]}", 413, "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    auto r = dc_->Request(c.method, c.path, c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(Code(*r), c.code);
  }
  // A body of exactly 1 MiB is taken.
  std::string big = R"({"source":"app","events":[{"code":"x","detail":")";
  big += std::string((1 << 20) - big.size() - 4, 'd') + "\"}]}";
  ASSERT_EQ(big.size(), 1u << 20);
  EXPECT_EQ(dc_->Request("POST", "/v1/events", big)->status, 200);

  // Many clients at once, each sending several requests on one kept-alive connection, the first
  // two of them back to back before reading.
  auto hp = dc_->Address();
  auto colon = hp.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(hp.substr(0, colon)), static_cast<unsigned short>(std::stoi(hp.substr(colon + 1))));
  constexpr int kClients = 48, kEach = 6;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      asio::io_context io;
      beast::tcp_stream s(io);
      boost::system::error_code ec;
      s.socket().connect(ep, ec);
      if (ec) return;
      http::request<http::string_body> req{http::verb::post, "/v1/proxymap", 11};
      req.set(http::field::host, hp);
      req.set(http::field::content_type, "application/json");
      req.body() = R"({"token":"tok-seeded"})";
      req.prepare_payload();
      http::write(s, req, ec);
      http::write(s, req, ec);
      beast::flat_buffer buf;
      for (int i = 0; i < kEach && !ec; ++i) {
        if (i >= 2) http::write(s, req, ec);
        http::response<http::string_body> res;
        http::read(s, buf, res, ec);
        if (!ec && res.result_int() == 200 && res.keep_alive()) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kEach);
  EXPECT_EQ(Ctl("counters")["requests"]["/v1/proxymap"], 4 + 1 + kClients * kEach);
}

// The launcher as the end-to-end tests use it: devcloud inside a namespace, reached from a thread
// that joins it.
TEST(DevcloudLauncher, RunsInsideANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  std::string ns = fmt::format("twdc-{}", ::getpid());
  auto made = tw::Run(Command{{"ip", "netns", "add", ns}, std::nullopt, true});
  ASSERT_TRUE(made.Ok()) << made.out;
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)tw::Run(Command{{"ip", "netns", "del", ns}}); }
  } cleanup{ns};
  ASSERT_TRUE(tw::Run(Command{{"ip", "-n", ns, "link", "set", "lo", "up"}}).Ok());

  auto p = DevcloudProcess::Start({.netns = ns, .listen = "127.0.0.1:0"});
  ASSERT_TRUE(p) << p.error().message();
  auto& dc = **p;
  auto link = [](const std::string& path) { return fs::read_symlink(path).string(); };
  EXPECT_NE(link(fmt::format("/proc/{}/ns/net", dc.Pid())), link("/proc/self/ns/net"));
  auto s = dc.Control("session");
  ASSERT_TRUE(s) << s.error().message();
  auto r = dc.Request("POST", "/v1/proxymap", json::Dump(J{{"token", (*s)["token"]}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Json()["map_version"], 1);
  EXPECT_TRUE(dc.Stop());
  EXPECT_FALSE(dc.Running());
}

}  // namespace
}  // namespace tw::devcloud
