#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app/ops/testing/wired_app.h"
#include "core/base/process.h"
#include "core/base/version.h"

namespace tw::app::testing {
namespace {

using namespace std::chrono_literals;

class Routing : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WritePrefs({"team-1", "ann@example.com", false});
  }
};

TEST_F(Routing, NoHelperListening) {
  App& app = MakeApp();
  for (const auto& s : {app.Status(), app.StartRouting(), app.StopRouting()}) {
    EXPECT_FALSE(s.connected);
    EXPECT_TRUE(s.status.lanes.empty());
    EXPECT_TRUE(json::ToValue(s)["phones"].is_null());
    EXPECT_TRUE(json::ToValue(s)["unknown"].is_null());
    EXPECT_TRUE(s.error.starts_with("connect helper: ")) << s.error;
  }
  auto v = json::ToValue(app.Status());
  EXPECT_TRUE(v["lanes"].is_array());
  EXPECT_TRUE(v["phones"].is_null());
  EXPECT_TRUE(v["unknown"].is_null());
  // The daemon is supposed to run: one report for the change to unreachable, not one per poll.
  int reports = 0;
  for (const auto& e : app.Reporter().Pending()) {
    if (e.code == "helper_unreachable") reports += static_cast<int>(e.count);
  }
  EXPECT_EQ(reports, 1);
}

TEST_F(Routing, AnswersAreMappedForThePage) {
  struct Case {
    const char* name;
    ipc::Response answer;
    bool outdated;
    std::string error;
  };
  ipc::StatusReply full;
  full.version = kVersion;
  full.running = true;
  full.mode = "cloud";
  full.tun_name = "tw0";
  full.phones = {"192.168.77.10"};
  full.lanes = {lanestate::Lane{.phone_ip = "192.168.77.10", .lane = 1}};
  full.lan_ip = "192.168.77.1";
  full.last_sync = 1700000000;
  full.problem = "p";
  full.problem_detail = "d";
  ipc::StatusReply empty_version;
  for (const Case& c : {Case{"full status", {true, "ignored when ok", full}, false, ""},
                        Case{"empty version", {true, "", empty_version}, true, ""},
                        Case{"refusal without status", {false, "not running", std::nullopt}, false, "not running"},
                        Case{"old helper", {true, "", StatusOf("0.2.6").status}, true, ""}}) {
    SCOPED_TRACE(c.name);
    auto answer = c.answer;
    StartHelper([answer](const ipc::Request&) { return answer; });
    App& app = MakeApp();
    HelperState s = app.Send(ipc::Command::kStatus);
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.outdated, c.outdated);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(json::ToValue(s)["unknown"], json::Value::array());
    if (answer.status && !answer.status->lanes.empty()) {
      auto v = json::ToValue(s);
      EXPECT_EQ(v["tunName"], "tw0");
      EXPECT_EQ(v["lanIp"], "192.168.77.1");
      EXPECT_EQ(v["lastSync"], 1700000000);
      EXPECT_EQ(v["problemDetail"], "d");
      EXPECT_EQ(v["phones"], json::Value({"192.168.77.10"}));
      EXPECT_EQ(v["lanes"][0]["lane"], 1);
      EXPECT_FALSE(v.contains("error"));
    }
    app_.reset();
    helper_.reset();
  }
}

// The page's record: the keys it always had, in their order, then the rest of the helper's status.
TEST_F(Routing, ThePageGetsTheWholeStatus) {
  ipc::StatusReply st;
  st.version = kVersion;
  st.dns = "192.168.77.1:53";
  st.unknown = {"192.168.77.99"};
  st.unknown_count = 3;
  st.off_lan_packets = 7;
  st.lan_problem = "ipv6_bypass";
  st.lan_problem_detail = "fe80::1";
  StartHelper([st](const ipc::Request&) { return ipc::Response{true, "", st}; });
  auto v = json::ToValue(MakeApp().Status());
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "running", "mode", "tunName", "phones", "lanes", "lanIp",
                                            "unknown", "version", "outdated", "lastSync", "problem", "problemDetail",
                                            "dns", "unknownCount", "offLanPackets", "lanProblem",
                                            "lanProblemDetail"}));
  EXPECT_EQ(v["unknown"], json::Value({"192.168.77.99"}));
  EXPECT_EQ(v["dns"], "192.168.77.1:53");
  EXPECT_EQ(v["unknownCount"], 3);
  EXPECT_EQ(v["offLanPackets"], 7);
  EXPECT_EQ(v["lanProblem"], "ipv6_bypass");
  EXPECT_EQ(v["lanProblemDetail"], "fe80::1");
}

TEST_F(Routing, StartHandsTheHelperAFreshTokenAndTheTelemetryChoice) {
  std::vector<std::optional<bool>> no_telemetry;
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    auto& helper = StartHelper([](const ipc::Request&) { return StatusOf(kVersion, true); });
    App& app = MakeApp();
    app.Reporter().SetEnabled(enabled);
    HelperState s = app.StartRouting();
    EXPECT_TRUE(s.status.running);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(helper.Commands(), (std::vector<std::string>{"status", "start", "status"}));
    auto start = helper.Requests()[1];
    ASSERT_TRUE(start.cloud);
    EXPECT_EQ(start.cloud->url, cloud_->BaseURL() + "/api");
    EXPECT_TRUE(start.cloud->token.Reveal().starts_with("tok_")) << start.cloud->token.Reveal();
    EXPECT_FALSE(start.config);
    auto line = json::ToValue(start);
    EXPECT_EQ(line["cloud"].contains("no_telemetry"), !enabled);
    // The helper makes the token its own (its heartbeat replaces it): the next start gets a new one.
    (void)app.StartRouting();
    auto again = helper.Requests().back().cmd == "status" ? helper.Requests()[helper.Requests().size() - 2]
                                                           : helper.Requests().back();
    ASSERT_TRUE(again.cloud);
    EXPECT_NE(again.cloud->token.Reveal(), start.cloud->token.Reveal());
    if (!enabled) {
      EXPECT_EQ(line["cloud"]["no_telemetry"], true);
    }
    app_.reset();
    helper_.reset();
  }
}

TEST_F(Routing, ARefusedStartIsReportedOnce) {
  StartHelper([](const ipc::Request& r) {
    if (r.cmd == "start") return ipc::Response{false, "start: tunnel: no permission", std::nullopt};
    return StatusOf(kVersion);
  });
  App& app = MakeApp();
  HelperState s = app.StartRouting();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.error, "start: tunnel: no permission");
  auto events = app.Reporter().Pending();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "start_failed");
  EXPECT_EQ(events[0].detail, "start: tunnel: no permission");
  EXPECT_EQ(events[0].count, 1);
}

TEST_F(Routing, ATokenFailureNeverReachesTheHelper) {
  keys_->Delete();
  auto& helper = StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
  App& app = MakeApp();
  HelperState s = app.StartRouting();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.error, "signed_out");
  EXPECT_EQ(helper.Commands(), std::vector<std::string>{"status"});
  auto events = app.Reporter().Pending();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail, "token: signed_out");
}

TEST_F(Routing, AnOutdatedHelperIsRestartedAndAwaited) {
  // The old helper answers until told to restart; its successor answers twice without a version
  // (still coming up) and then with the app's own.
  std::atomic<int> since_restart{-1};
  auto& helper = StartHelper([&](const ipc::Request& r) {
    if (r.cmd == "restart") {
      since_restart = 0;
      return ipc::Response{true, "", std::nullopt};
    }
    if (since_restart < 0) return StatusOf("0.2.5");
    return StatusOf(++since_restart > 2 ? kVersion : "");
  });
  App& app = MakeApp();
  HelperState s = app.StartRouting();
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(helper.Commands(),
            (std::vector<std::string>{"status", "restart", "status", "status", "status", "start", "status"}));

  // At start-up: only a helper of another version is told to restart, and nobody waits for it.
  helper_.reset();
  auto& current = StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
  app.UpgradeHelper();
  EXPECT_EQ(current.Commands(), std::vector<std::string>{"status"});
  current.SetHandler([](const ipc::Request&) { return StatusOf("0.1.0"); });
  app.UpgradeHelper();
  EXPECT_EQ(current.Commands(), (std::vector<std::string>{"status", "status", "restart"}));
}

TEST_F(Routing, AWaitForARestartingHelperHoldsUpNoOtherCall) {
  // A helper that stays outdated: StartRouting waits out all its tries.
  StartHelper([](const ipc::Request&) { return StatusOf("0.2.5"); });
  App& app = MakeApp([](AppOptions& o) {
    o.restart_tries = 30;
    o.restart_wait = std::chrono::milliseconds(100);
  });
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)app.StartRouting();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(done);
  EXPECT_TRUE(app.Status().connected);
  EXPECT_TRUE(app.RefreshAccount().signed_in);
  EXPECT_EQ(app.SignInProgress().state, "");
  EXPECT_FALSE(done);  // the others answered while it still waited
  t.join();
}

TEST_F(Routing, StopFollowsWithAStatusWhenTheAnswerHadNone) {
  auto& helper = StartHelper([](const ipc::Request& r) {
    if (r.cmd == "stop") return ipc::Response{true, "", std::nullopt};
    return StatusOf(kVersion);
  });
  App& app = MakeApp();
  HelperState s = app.StopRouting();
  EXPECT_EQ(helper.Commands(), (std::vector<std::string>{"stop", "status"}));
  EXPECT_EQ(s.status.version, kVersion);
}

// Anyone may listen at a path in a temporary folder. A listener that is not root gets the requests
// that carry nothing secret, but the start with the session token is never written to it: the app
// answers that the helper is not root instead.
TEST_F(Routing, NoTokenForAHelperThatIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another user";
  auto user_dir = dir_ / "user";
  std::filesystem::create_directories(user_dir);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(user_dir.c_str(), 0777);
  const std::string sock = (user_dir / "helper.sock").string();
  const std::string got = (user_dir / "got.log").string();
  const std::string script = std::string(R"(
import os, socket, sys
sock, got = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.bind(sock)
s.listen(8)
while True:
    c, _ = s.accept()
    f = c.makefile('rb')
    line = f.readline()
    with open(got, 'ab') as g:
        g.write(line)
    c.sendall(b'{"ok":true,"status":{"version":")") + kVersion + R"(","running":false}}\n')
    c.close()
)";
  auto cancel = std::make_shared<CancelSignal>();
  std::thread listener([&] {
    (void)tw::Run(Command{.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                   "-c", script, sock, got},
                          .cancel = cancel});
  });
  struct Stop {
    std::shared_ptr<CancelSignal> cancel;
    std::thread& t;
    ~Stop() {
      cancel->Cancel();
      t.join();
    }
  } stop{cancel, listener};
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = std::filesystem::exists(sock);
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up);

  App& app = MakeApp([&](AppOptions& o) { o.socket = sock; });
  HelperState st = app.Status();
  EXPECT_TRUE(st.connected) << st.error;  // a status carries nothing secret
  HelperState s = app.StartRouting();
  EXPECT_EQ(s.error, "the helper at " + sock + " is not running as root");
  EXPECT_FALSE(s.connected);
  std::ifstream in(got);
  std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines.find("start"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("tok_"), std::string::npos);
  EXPECT_NE(lines.find("status"), std::string::npos);
}

TEST_F(Routing, SocketPathComesFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* want;
  };
  const char* saved = std::getenv("TARNWICK_SOCKET");
  std::string keep = saved ? saved : "";
  for (const Case& c : {Case{nullptr, "/var/run/tarnwick.sock"}, Case{"", "/var/run/tarnwick.sock"},
                        Case{"/tmp/x.sock", "/tmp/x.sock"}}) {
    if (c.value) ::setenv("TARNWICK_SOCKET", c.value, 1); else ::unsetenv("TARNWICK_SOCKET");
    App app(AppOptions{.api_base = "http://127.0.0.1:9/api", .prefs_path = (dir_ / "p.json").string(), .keys = keys_});
    EXPECT_EQ(app.SocketPath(), c.want);
  }
  if (saved) ::setenv("TARNWICK_SOCKET", keep.c_str(), 1); else ::unsetenv("TARNWICK_SOCKET");
}

TEST_F(Routing, TelemetrySwitchIsSavedAndToldToTheHelper) {
  auto& helper = StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
  App& app = MakeApp();
  app.Reporter().Report("ui_error", "x");
  EXPECT_FALSE(app.SetTelemetry(false));
  EXPECT_FALSE(app.TelemetryEnabled());
  EXPECT_TRUE(app.Reporter().Pending().empty());
  EXPECT_TRUE(ReadPrefs().telemetry_off);
  auto reqs = helper.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].cmd, "telemetry");
  EXPECT_EQ(reqs[0].telemetry, false);
  EXPECT_TRUE(app.SetTelemetry(true));
  EXPECT_FALSE(ReadPrefs().telemetry_off);
  EXPECT_EQ(ReadPrefs().team_id, "team-1");
}

// A socket whose connections are never accepted: connect and write succeed, no answer comes.
int ListenWithoutAnswering(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A helper that takes the connection and never answers: every call ends at its deadline.
TEST_F(Routing, AHelperThatNeverAnswersCostsACallItsDeadlineOnly) {
  int fd = ListenWithoutAnswering(Socket());
  ASSERT_GE(fd, 0);
  App& app = MakeApp([](AppOptions& o) {
    o.control_timeout = 300ms;
    o.control_slow_timeout = 300ms;
  });
  for (const auto& s : {app.Status(), app.StartRouting(), app.StopRouting()}) {
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.code, "helper_no_answer");
    EXPECT_NE(s.error.find("did not answer in time"), std::string::npos) << s.error;
  }
  ::close(fd);
}

// The window closes while the helper takes connections and never answers: the start-up's checks,
// the health task and a start under way all end, so the program can exit.
TEST_F(Routing, ClosingWithAHelperThatHangsEnds) {
  int fd = ListenWithoutAnswering(Socket());
  ASSERT_GE(fd, 0);
  struct NoWindow : Shell {
    void OpenUrl(const std::string&) override {}
    void ShowWindow() override {}
  };
  App& app = MakeApp([](AppOptions& o) {
    o.control_timeout = 300ms;
    o.control_slow_timeout = 300ms;
  });
  app.Startup(std::make_shared<NoWindow>());
  HelperState started;
  std::thread t([&] { started = app.StartRouting(); });
  app.Close();
  t.join();
  EXPECT_FALSE(started.connected);
  app_.reset();  // waits for every task of the app; hangs if one outlives the close
  ::close(fd);
}

// Closing the app ends a start that waits for a restarted helper, instead of keeping the process
// alive for all its tries.
TEST_F(Routing, ClosingEndsTheWaitForARestartedHelper) {
  auto& helper = StartHelper([](const ipc::Request&) { return StatusOf("0.2.5"); });
  App& app = MakeApp([](AppOptions& o) {
    o.restart_tries = 1000000;
    o.restart_wait = std::chrono::milliseconds(100);
  });
  std::thread t([&] { (void)app.StartRouting(); });
  for (int i = 0; i < 600; ++i) {  // until the restart was asked for
    auto cmds = helper.Commands();
    if (std::find(cmds.begin(), cmds.end(), "restart") != cmds.end()) break;
    std::this_thread::sleep_for(50ms);
  }
  app.Close();
  t.join();  // hangs for days without the close
  auto cmds = helper.Commands();
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "start"), 0);
}

// The page and the command line get a code beside the text, for the words they show.
TEST_F(Routing, FailuresCarryACode) {
  struct Case {
    const char* name;
    ipc::Response answer;
    const char* code;
  };
  auto refused = [](std::string problem, std::string detail) {
    ipc::StatusReply st;
    st.version = kVersion;
    st.problem = std::move(problem);
    st.problem_detail = std::move(detail);
    return ipc::Response{false, "refused: " + st.problem, st};
  };
  for (const Case& c : {
           Case{"not admitted", ipc::Response{false, "unauthorized", std::nullopt}, "unauthorized"},
           Case{"busy", ipc::Response{false, "busy: too many connections", std::nullopt}, "helper_busy"},
           Case{"service offline", refused("offline", "Post \"http://x/v1/proxymap\": Failed to connect"), "offline"},
           Case{"fake-ip app", refused("conflict", "198.18.0.1"), "conflict"},
           Case{"port 53", refused("dns_port_in_use", "dns: listen udp 192.168.1.2:53: Address already in use"),
                "dns_port_in_use"},
           // the helper's code decides, not the words of its detail
           Case{"port 53 said in words only", refused("start_failed", "dns: listen udp 192.168.1.2:53: Address already in use"),
                "start_failed"},
           Case{"tunnel", refused("start_failed", "tunnel: no permission"), "start_failed"},
           Case{"other", ipc::Response{false, "bad request", std::nullopt}, "refused"},
       }) {
    SCOPED_TRACE(c.name);
    helper_.reset();
    StartHelper([&](const ipc::Request& r) { return r.cmd == "start" ? c.answer : StatusOf(kVersion); });
    App& app = MakeApp();
    HelperState s = app.StartRouting();
    EXPECT_EQ(s.code, c.code);
    EXPECT_FALSE(s.error.empty());
    auto v = json::ToValue(s);
    EXPECT_EQ(v.value("code", std::string()), c.code);
    EXPECT_EQ(v.value("error", std::string()), s.error);  // the text stays, for support
  }
  helper_.reset();
  HelperState none = MakeApp().Status();
  EXPECT_EQ(none.code, "helper_unreachable");
  keys_->Delete();
  StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
  EXPECT_EQ(MakeApp().StartRouting().code, "signed_out");
  // An answer that succeeded carries none.
  auto ok = json::ToValue(MakeApp().Status());
  EXPECT_FALSE(ok.contains("code"));
}

// A start that could not reach the service: the helper goes on naming "offline" until the next
// start, though nothing retries. Once the account reached the service again, the page is not told
// of it any more.
TEST_F(Routing, AFailedOfflineStartClearsOnceTheServiceAnswersAgain) {
  auto t0 = std::chrono::system_clock::now();
  auto now = t0;
  now_ = [&] { return now; };
  ipc::StatusReply st;
  st.version = kVersion;
  st.problem = "offline";
  st.problem_detail = "Post \"http://x/v1/proxymap\": Failed to connect";
  StartHelper([&](const ipc::Request& r) {
    if (r.cmd == "start") return ipc::Response{false, st.problem_detail, st};
    return ipc::Response{true, "", st};
  });
  App& app = MakeApp();
  HelperState started = app.StartRouting();
  EXPECT_EQ(started.code, "offline");
  EXPECT_EQ(app.Status().status.problem, "offline");  // nothing reached the service since
  now = t0 + 2s;
  ASSERT_EQ(app.RefreshAccount().problem, "");
  HelperState later = app.Status();
  EXPECT_EQ(later.status.problem, "");
  EXPECT_EQ(later.status.problem_detail, "");
  EXPECT_EQ(later.error, "");
}

}  // namespace
}  // namespace tw::app::testing
