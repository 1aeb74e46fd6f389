// The controller's own rules with the routing system replaced: the session file, resumption,
// health-report settings, crash reports, and turning a proxy map into routes.
#include "helper/controller.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/internal/firewall/testing/fake_firewall.h"
#include "core/httpc/testing/http_server.h"
#include "core/base/crash.h"

namespace tw::helper {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, the same as an empty file, so tests that
// care about the difference also ask fs::exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using firewall::testing::FakeFirewall;
using firewall::testing::FirewallCalls;

class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-ctl-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed may have left a directory of this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The "state" directory is deliberately not created here: tests check whether the controller
    // makes it, and with which mode.
    state_ = (dir_ / "state" / "session.json").string();
  }
  void TearDown() override {
    // The controller goes first, because it may still be talking to the server and using the
    // tunnels whose far ends are closed below.
    ctl_.reset();
    cloud_.reset();
    for (int fd : kernel_sides_) ::close(fd);
    fs::remove_all(dir_);
  }

  std::unique_ptr<supervisor::Supervisor> FakeSupervisor() {
    supervisor::Deps d;
    d.runner = std::make_shared<RecordingRunner>();
    d.platform = Platform::kLinux;
    d.primary = []() -> Result<lan::Info> { return lan::Info{"lo", "127.0.0.1", "127.0.0.0/8"}; };
    d.make_firewall = [log = fw_log_](Runner&, firewall::LanSource) { return std::make_unique<FakeFirewall>(log); };
    d.create_tunnel = [this](const std::string&, int) -> Result<tunnel::Device::Created> {
      if (tunnel_fails_) return Error("no tunnel today");
      ++tunnels_;
      int sv[2];
      ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
      kernel_sides_.push_back(sv[1]);
      tunnel::Device::Created c;
      c.fd = sv[0];
      c.name = "utun9";
      c.mtu = 1500;
      return c;
    };
    d.lan_dns_port = dns_port_;
    d.exits.echo_urls = {"http://127.0.0.1:1/"};
    return std::make_unique<supervisor::Supervisor>(std::move(d));
  }

  void Make(bool root = true) {
    ControllerDeps d;
    d.sup = FakeSupervisor();
    d.base = config::Default();
    d.base.dns_listen = "127.0.0.1:0";
    d.base.portal_listen = "";
    d.state_path = state_;
    tel_ = telemetry::New("http://127.0.0.1:1", "helper", "0.2.7", "Linux");
    d.tel = tel_;
    d.settings.resume_attempts = 3;
    d.settings.resume_spacing = std::chrono::milliseconds(20);
    d.settings.crash_file = (dir_ / "helper-crash.log").string();
    d.conflict = [c = conflict_now_] { return c->load() ? lan::Conflict{true, "198.18.0.1"} : lan::Conflict{}; };
    if (heartbeat_.count() > 0) d.settings.heartbeat_interval = heartbeat_;
    d.is_root = [root] { return root; };
    d.crash_output = [this](int fd) { crash_fds_.push_back(fd); };
    d.crash_access = crash_access_;
    ctl_ = std::make_unique<Controller>(std::move(d));
  }

  // A local session on the default configuration, with nothing on fixed ports.
  config::Config StartLocalSession() {
    auto cfg = config::Default();
    cfg.dns_listen = "127.0.0.1:0";
    cfg.portal_listen = "";
    EXPECT_TRUE(ctl_->StartLocal(cfg).Ok());
    return cfg;
  }

  void WriteState(const std::string& text) {
    fs::create_directories(fs::path(state_).parent_path());
    std::ofstream(state_) << text;
  }

  // A service that answers the proxy map with one lane (or `refusal` with 401) and renews the
  // token on each heartbeat.
  void Serve() {
    // Requests are answered while the test's own thread waits inside Handle(), so this runs on
    // another thread. That is why the flags it touches are atomic and events_ has a mutex.
    cloud_ = std::make_unique<tw::testing::HttpServer>([this](const tw::testing::HttpRequest& r) {
      if (r.target.find("/v1/proxymap") != std::string::npos) {
        // Read for each request, so a test can let a session start and have the service refuse it
        // afterwards.
        if (refuse_) return tw::testing::HttpReply{401, R"({"error":"invalid_token"})"};
        return tw::testing::HttpReply{
            200, R"({"map_version":1,"lanes":[{"lane":1,"phone_ip":"192.168.1.50","proxy_url":"socks5://127.0.0.1:1080"}]})"};
      }
      if (r.target.find("/v1/heartbeat") != std::string::npos) {
        ++heartbeats_;
        return tw::testing::HttpReply{200, R"({"token":"tok-renewed","map_version":1})"};
      }
      if (r.target.find("/v1/events") != std::string::npos) {
        std::lock_guard lk(events_mu_);
        events_ += r.body;
      }
      return tw::testing::HttpReply{200, "{}"};
    });
    url_ = "http://127.0.0.1:" + std::to_string(cloud_->Port());
  }
  // Call Serve() first: url_ is empty until the server has its port.
  ipc::Request CloudStart(const std::string& token) {
    ipc::Request r{"start"};
    r.cloud = ipc::Cloud{url_, Secret(token), false};
    return r;
  }

  std::mutex events_mu_;
  std::string events_;  // bodies of the health reports the service received
  std::unique_ptr<tw::testing::HttpServer> cloud_;
  std::string url_;
  std::atomic<bool> refuse_{false};
  std::atomic<int> heartbeats_{0};
  bool tunnel_fails_ = false;
  std::string dns_port_ = "0";  // where the cloud session's DNS server listens on the LAN address
  std::atomic<int> tunnels_{0};  // tunnels opened: one per session the supervisor started
  // Whether a resolver of this computer hands out fake-range addresses, as the conflict check sees it.
  std::shared_ptr<std::atomic<bool>> conflict_now_ = std::make_shared<std::atomic<bool>>(false);
  std::chrono::milliseconds heartbeat_{0};  // 0: the default interval
  fs::path dir_;
  std::string state_;
  std::vector<int> kernel_sides_;
  std::vector<int> crash_fds_;  // what the crash output was pointed at
  LogAccess crash_access_;
  std::shared_ptr<telemetry::Reporter> tel_;
  std::unique_ptr<Controller> ctl_;
  std::shared_ptr<FirewallCalls> fw_log_ = std::make_shared<FirewallCalls>();
};

TEST_F(Ctl, SessionFileIsRootOnlyAndWrittenWhole) {
  Make();
  ctl_->SetTelemetry(false);  // saves the session record
  ASSERT_TRUE(fs::exists(state_));
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(state_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(state_ + ".tmp"));
  // No session has started, so url and token are empty; the record exists only to keep the choice.
  EXPECT_EQ(Slurp(state_), R"({"url":"","token":"","no_telemetry":true})");

  // The choice survives a restart: a new controller reads it before anything is reported.
  Make();
  // A fresh reporter is on. Until LoadTelemetrySetting runs, the saved "off" has no effect, so it
  // has to come before the first report.
  EXPECT_TRUE(tel_->Enabled());
  ctl_->LoadTelemetrySetting();
  EXPECT_FALSE(tel_->Enabled());
  tel_->Report("x", "y");
  EXPECT_TRUE(tel_->Pending().empty());

  // Stop(true) removes the whole record, the saved telemetry choice included.
  ctl_->Stop(true);
  EXPECT_FALSE(fs::exists(state_));
  ctl_->Stop(true);  // stopping while stopped is fine, file or not
  EXPECT_EQ(ctl_->GetStatus().problem, "");
}

TEST_F(Ctl, NonRootNeverWritesTheSessionFile) {
  Make(false);
  // SetTelemetry saves on every call, so this reaches the save path; without root it must leave
  // the disk untouched, down to the parent directory.
  ctl_->SetTelemetry(true);
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(fs::exists(fs::path(state_).parent_path()));
}

TEST_F(Ctl, UnusableSessionFilesAreIgnored) {
  // In turn: an empty file, text that isn't JSON, a proper record whose token is empty, and JSON
  // of the wrong shape. The third matters most: a url without a token is no session.
  for (const char* text : {"", "not json", R"({"url":"http://127.0.0.1:1","token":""})", "[1,2]"}) {
    SCOPED_TRACE(text);
    WriteState(text);
    Make();
    ctl_->LoadTelemetrySetting();
    EXPECT_TRUE(tel_->Enabled());
    ctl_->Resume();  // nothing to resume: no attempt, no problem
    auto st = ctl_->GetStatus();
    EXPECT_EQ(st.mode, "");
    EXPECT_EQ(st.problem, "");
    EXPECT_TRUE(tel_->Pending().empty());
  }
}

TEST_F(Ctl, ResumeGivesUpAfterItsAttemptsAndShowsOffline) {
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port and getsockname tells which. Once the socket is
  // closed, connections to that port are refused at once instead of running into a timeout.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(s);

  WriteState(R"({"url":")" + url + R"(","token":"tok-123"})");
  Make();
  // Resume returns only when its three attempts are spent, so the status can be checked without
  // polling.
  ctl_->Resume();
  auto st = ctl_->GetStatus();
  EXPECT_EQ(st.mode, "");
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.problem, "offline");
  EXPECT_NE(st.problem_detail.find("/v1/proxymap"), std::string::npos) << st.problem_detail;
  // The detail names the request that failed but must not carry the session's token, since status
  // replies show it.
  EXPECT_EQ(st.problem_detail.find("tok-123"), std::string::npos);
  auto q = tel_->Pending();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].code, "start_offline");
  EXPECT_EQ(q[0].count, 3);  // one per attempt, folded
  EXPECT_TRUE(fs::exists(state_));  // not a refusal: the session stays for the next start
}

TEST_F(Ctl, LocalStartTakesARequestConfigurationAsItCame) {
  Make();
  StartLocalSession();
  auto st = ctl_->GetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.mode, "local");
  EXPECT_EQ(st.last_sync, 0);
  auto reload = ctl_->Handle(ipc::Request{"reload"});
  EXPECT_FALSE(reload.ok);
  EXPECT_EQ(reload.error, "not in cloud mode");
  ctl_->Stop(true);
  EXPECT_EQ(ctl_->GetStatus().mode, "");
}

// A local "start" while a local session runs: a new lane list under the same settings is a route
// update (the session and the other phones' connections stay); any other change is a new session.
TEST_F(Ctl, LocalStartWithOnlyNewLanesUpdatesTheRoutes) {
  auto base = config::Default();
  base.dns_listen = "127.0.0.1:0";
  base.portal_listen = "";
  base.routes = {{"192.168.1.50", "socks5://127.0.0.1:1080", "A", 1, false},
                 {"192.168.1.51", "socks5://127.0.0.1:1081", "B", 2, false}};
  struct Case {
    const char* what;
    std::function<void(config::Config&)> change;
    bool ok;
    int tunnels;  // sessions started in all
    std::vector<std::string> phones;
  } cases[] = {
      {"same configuration", [](config::Config&) {}, true, 1, {"192.168.1.50", "192.168.1.51"}},
      {"a lane removed", [](config::Config& c) { c.routes.pop_back(); }, true, 1, {"192.168.1.50"}},
      {"a lane's proxy changed",
       [](config::Config& c) { c.routes[1].proxy_url = "http://127.0.0.1:3128"; }, true, 1,
       {"192.168.1.50", "192.168.1.51"}},
      {"a lane that cannot be built", [](config::Config& c) { c.routes[1].proxy_url = "ftp://127.0.0.1:21"; },
       false, 1, {"192.168.1.50", "192.168.1.51"}},
      {"another setting changed", [](config::Config& c) { c.tun_mtu = 1400; }, true, 2,
       {"192.168.1.50", "192.168.1.51"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    tunnels_ = 0;
    ASSERT_TRUE(ctl_->StartLocal(base).Ok());
    auto next = base;
    c.change(next);
    auto st = ctl_->StartLocal(next);
    EXPECT_EQ(st.Ok(), c.ok);
    auto status = ctl_->GetStatus();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.mode, "local");
    EXPECT_EQ(tunnels_.load(), c.tunnels);
    EXPECT_EQ(status.phones, c.phones);
    ctl_->Stop(true);
    ctl_.reset();
  }
}

// Only a "stop" takes the kill switch down: a shutdown (SIGTERM, "restart", an upgrade) leaves it, as
// a crash does. A "stop" with nothing running clears what an earlier helper or stop left.
TEST_F(Ctl, ShutdownKeepsTheKillSwitchOnlyStopRemovesIt) {
  Make();
  ASSERT_TRUE(ctl_->StartLocal(std::nullopt).Ok());
  ctl_->Shutdown();
  EXPECT_FALSE(ctl_->GetStatus().running);
  EXPECT_EQ(fw_log_->names, std::vector<std::string>{"enable"});

  Make();  // the next helper
  fw_log_->Clear();
  ctl_->Stop(true);
  EXPECT_EQ(fw_log_->names, std::vector<std::string>{"remove leftovers"});

  fw_log_->Clear();
  ASSERT_TRUE(ctl_->StartLocal(std::nullopt).Ok());
  ctl_->Stop(true);
  // Its own session's stop: the kill switch goes, and the stop does not clear anything else.
  EXPECT_EQ(fw_log_->names, (std::vector<std::string>{"enable", "disable"}));
}

// After "stop" nothing brings the session file back: not a "telemetry" command, not a restart.
TEST_F(Ctl, TelemetryAfterStopNeverWritesTheSessionBack) {
  Serve();
  Make();
  auto r = ctl_->Handle(CloudStart("tok-1"));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(fs::exists(state_));
  // The first heartbeat may already have replaced tok-1 with tok-renewed, so only the prefix they
  // share is checked.
  EXPECT_NE(Slurp(state_).find("tok-"), std::string::npos);

  ASSERT_TRUE(ctl_->Handle(ipc::Request{"stop"}).ok);
  EXPECT_FALSE(fs::exists(state_));
  ipc::Request tel{"telemetry"};
  tel.telemetry = false;
  ASSERT_TRUE(ctl_->Handle(tel).ok);
  // The choice is kept, the session is not.
  EXPECT_EQ(Slurp(state_), R"({"url":")" + url_ + R"(","token":"","no_telemetry":true})");

  Make();
  // The record still has a url, but its token is empty, which counts as nothing to resume.
  ctl_->Resume();
  EXPECT_EQ(ctl_->GetStatus().mode, "");
  EXPECT_FALSE(ctl_->GetStatus().running);
}

// Saves racing each other: whichever writes last writes the newest record.
TEST(SessionFileSaves, ConcurrentSavesLeaveTheNewestToken) {
  auto dir = fs::temp_directory_path() / ("tw-sf-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string path = (dir / "session.json").string();
  SessionFile file(path, [] { return true; });
  std::mutex mu;
  int newest = 0;
  std::vector<std::thread> threads;
  // 8 threads with 50 rounds each raise the counter to 400, so the last record written must hold
  // tok-400.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        {
          std::lock_guard lk(mu);
          ++newest;  // a heartbeat renews the token...
        }
        // Save takes a function so that the record is read as part of the save. With a ready-made
        // record, a thread could build tok-399, be overtaken by the save of tok-400, and then
        // write the older token over it. Here the thread that reaches 400 saves after counting,
        // and any save that follows reads 400 too.
        file.Save([&] {  // ...and saves
          std::lock_guard lk(mu);
          return SavedSession{"u", Secret("tok-" + std::to_string(newest)), false};
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  auto got = file.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token.Reveal(), "tok-400");
  fs::remove_all(dir);
}

// A refresh the service refuses while routing: routing goes on, the code shows, the file goes.
TEST_F(Ctl, RefusedRefreshKeepsRoutingAndForgetsTheSession) {
  Serve();
  Make();
  ASSERT_TRUE(ctl_->Handle(CloudStart("tok-1")).ok);
  ASSERT_TRUE(fs::exists(state_));
  // After the session's first heartbeat (which clears the problem), the next is a minute away.
  for (int i = 0; i < 200 && heartbeats_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(heartbeats_, 0);
  // The server counts a heartbeat before the controller has handled the reply. Without this pause,
  // a late reply could clear the problem that the refusal below sets.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  refuse_ = true;
  // A second start during a running session acts as a refresh. It fails, yet the reply's status
  // still shows the session routing.
  auto r = ctl_->Handle(CloudStart("tok-1"));
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->running);
  EXPECT_EQ(r.status->mode, "cloud");
  // The code comes from the "error" field of the 401 body.
  EXPECT_EQ(r.status->problem, "invalid_token");
  EXPECT_FALSE(fs::exists(state_));
}

// A start that fails changes nothing of the running session: a start with a URL that is not the
// service's (and the opposite health-report choice) leaves the mode, the routes, the token, the
// service and report URLs, the opt-out and the session file as they were; that URL never hears
// from the helper again while the service keeps getting heartbeats.
TEST_F(Ctl, FailedStartWithAForeignURLChangesNothing) {
  for (bool user_off : {false, true}) {
    SCOPED_TRACE(user_off);
    heartbeat_ = std::chrono::milliseconds(50);
    Serve();
    Make();
    auto first = CloudStart("tok-1");
    first.cloud->no_telemetry = user_off;
    ASSERT_TRUE(ctl_->Handle(first).ok);
    for (int i = 0; i < 200 && heartbeats_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 200 && Slurp(state_).find("tok-renewed") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string saved = Slurp(state_);
    ASSERT_NE(saved.find("tok-renewed"), std::string::npos);

    for (int refusal : {500, 401}) {
      SCOPED_TRACE(refusal);
      tw::testing::HttpServer stranger([refusal](const tw::testing::HttpRequest&) {
        return tw::testing::HttpReply{refusal, R"({"error":"invalid_token"})"};
      });
      ipc::Request foreign{"start"};
      foreign.cloud = ipc::Cloud{stranger.Url(), Secret("tok-stranger"), !user_off};
      auto r = ctl_->Handle(foreign);
      EXPECT_FALSE(r.ok);
      ASSERT_TRUE(r.status);
      EXPECT_TRUE(r.status->running);
      EXPECT_EQ(r.status->mode, "cloud");
      EXPECT_EQ(r.status->phones, std::vector<std::string>{"192.168.1.50"});
      EXPECT_EQ(tel_->URL(), url_);
      EXPECT_EQ(tel_->Enabled(), !user_off);
      EXPECT_EQ(Slurp(state_), saved);

      int before = heartbeats_;
      for (int i = 0; i < 500 && heartbeats_ < before + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_GE(heartbeats_, before + 3);
      ASSERT_EQ(stranger.Requests().size(), 1u);  // the failed fetch, nothing after it
      EXPECT_NE(stranger.Requests()[0].target.find("/v1/proxymap"), std::string::npos);
    }
    // The session's token is still the one the service renews.
    EXPECT_NE(Slurp(state_).find("tok-renewed"), std::string::npos);
    if (!user_off) {
      // The attempts' reports reached the service, not the stranger.
      bool reported = false;
      for (int i = 0; i < 200 && !reported; ++i) {
        {
          std::lock_guard lk(events_mu_);
          reported = events_.find("start_offline") != std::string::npos &&
                     events_.find("routing_refused") != std::string::npos;
        }
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(reported);
    }
    ctl_.reset();
    cloud_.reset();
    heartbeats_ = 0;
  }
}

// Another app handing out fake-range addresses: a start is refused with the sentence and the code,
// and a session that meets one while routing stops and shows it.
TEST_F(Ctl, FakeIpConflictAtStartAndWhileRouting) {
  Serve();
  // Make() copies this, so it has to be set first. The wait further down lasts up to 200 x 20 ms =
  // 4 s, which leaves room for many heartbeats of 50 ms.
  heartbeat_ = std::chrono::milliseconds(50);
  Make();
  conflict_now_->store(true);
  auto r = ctl_->Handle(CloudStart("tok-1"));
  EXPECT_FALSE(r.ok);
  // rfind with position 0 can match only at the very start, so this is a "begins with" check.
  EXPECT_EQ(r.error.rfind("conflict: another VPN or proxy app (like Surge or ClashX in enhanced mode) is giving this "
                          "Mac 198.18.0.1-style addresses",
                          0),
            0u)
      << r.error;
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.status->running);
  EXPECT_EQ(r.status->problem, "conflict");
  EXPECT_EQ(r.status->problem_detail, "198.18.0.1");
  EXPECT_FALSE(fs::exists(state_));

  // The same controller is used again: an earlier refusal must not block a start once the conflict
  // is gone.
  conflict_now_->store(false);
  r = ctl_->Handle(CloudStart("tok-1"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.status->running);
  conflict_now_->store(true);
  ipc::StatusReply st;
  // The session notices the conflict and stops on its own, not in answer to a command, so the
  // status has to be polled.
  for (int i = 0; i < 200; ++i) {
    st = ctl_->GetStatus();
    if (!st.running && st.problem == "conflict") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.problem, "conflict");
  EXPECT_EQ(st.problem_detail, "198.18.0.1");
  // The report may still be queued or may already have reached the service. Looking in the queue
  // first and in the received bodies second also finds one delivered between the two looks.
  bool reported = false;
  for (const auto& e : tel_->Pending()) reported |= e.code == "conflict_fakeip";
  std::lock_guard lk(events_mu_);
  reported |= events_.find("conflict_fakeip") != std::string::npos;
  EXPECT_TRUE(reported);
}

// The supervisor cannot start a cloud session: "start_failed" with its error, reported.
TEST_F(Ctl, CloudStartTheSupervisorRefusesIsStartFailed) {
  Serve();
  tunnel_fails_ = true;
  Make();
  auto r = ctl_->Handle(CloudStart("tok-1"));
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.status->running);
  EXPECT_EQ(r.status->mode, "");
  EXPECT_EQ(r.status->problem, "start_failed");
  // The reply and the status carry the same text, and the tunnel's own message must survive inside
  // it.
  EXPECT_EQ(r.status->problem_detail, r.error);
  EXPECT_NE(r.error.find("no tunnel today"), std::string::npos) << r.error;
  // Reported: pending, or already sent with the attempt's token.
  bool reported = false;
  for (int i = 0; i < 100 && !reported; ++i) {
    for (const auto& e : tel_->Pending()) reported |= e.code == "start_failed";
    std::lock_guard lk(events_mu_);
    reported |= events_.find("start_failed") != std::string::npos;
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(reported);
}

// Another DNS server holds the port: the problem says so by its own code, the error keeps the words.
TEST_F(Ctl, CloudStartWithTheDnsPortTakenNamesThatProblem) {
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  dns_port_ = std::to_string(ntohs(a.sin_port));
  Serve();
  Make();
  auto r = ctl_->Handle(CloudStart("tok-1"));
  ::close(taken);
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.status->running);
  EXPECT_EQ(r.status->problem, "dns_port_in_use");
  EXPECT_EQ(r.status->problem_detail, r.error);
  EXPECT_NE(r.error.find("dns: listen"), std::string::npos) << r.error;
}

// A request's configuration is used as it arrived: nothing that the request left out (an MTU, a
// portal, a tunnel name) is filled in, and it meets the rules of a configuration file, so one
// without an MTU is refused before a tunnel is asked for.
TEST_F(Ctl, RequestConfigurationGetsNoDefaults) {
  Make();
  auto req = json::Decode<ipc::Request>(
      R"({"cmd":"start","config":{"tun_name":"utun","routes":[{"phone_ip":"192.168.1.50","proxy_url":"socks5://127.0.0.1:1080"}]}})");
  ASSERT_TRUE(req) << req.error().message();
  ASSERT_TRUE(req->config);
  EXPECT_EQ(req->config->tun_mtu, 0);
  EXPECT_EQ(req->config->portal_listen, "");
  EXPECT_EQ(req->config->tun_addr, "");
  EXPECT_FALSE(req->config->drop_udp);
  auto r = ctl_->Handle(*req);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "tun_mtu 0 out of range");
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.status->running);
  EXPECT_EQ(r.status->mode, "");
  EXPECT_EQ(r.status->problem, "");
  EXPECT_TRUE(kernel_sides_.empty());  // no tunnel was asked for
}

// A request configuration that breaks a rule changes nothing: the running session goes on. A label
// too long to show (it would swell every status) is one such rule.
TEST_F(Ctl, InvalidRequestConfigurationLeavesTheSessionRunning) {
  Make();
  const auto cfg = StartLocalSession();
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    std::string error;
  } cases[] = {
      {"huge label", [](config::Config& c) { c.routes[0].label = std::string(900 * 1024, 'x'); },
       "route 0 (192.168.1.50): label longer than 128 bytes"},
      {"control characters", [](config::Config& c) { c.routes[0].label = "\x1b]0;x\x07"; },
       "route 0 (192.168.1.50): label is not printable text"},
      {"duplicate phone",
       [](config::Config& c) { c.routes.push_back(c.routes[0]); }, "route 1: duplicate phone_ip 192.168.1.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = cfg;
    c.edit(bad);
    ipc::Request req{"start"};
    req.config = ipc::RequestConfig(bad);
    auto r = ctl_->Handle(req);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->running);
    EXPECT_EQ(r.status->mode, "local");
    ASSERT_EQ(r.status->lanes.size(), 1u);
    EXPECT_EQ(r.status->lanes[0].label, "Phone 1 (placeholder)");
  }
}

TEST_F(Ctl, CommandTable) {
  Make();
  struct Case {
    ipc::Request req;
    bool ok;
    std::string error;
    bool has_status;
  };
  ipc::Request tel_off{"telemetry"};
  tel_off.telemetry = false;
  // One controller takes the rows in order, so state carries over from row to row. "Status" shows
  // that commands are case-sensitive.
  std::vector<Case> cases = {
      {ipc::Request{"ping"}, true, "", false},
      {ipc::Request{"status"}, true, "", true},
      {ipc::Request{"Status"}, false, "unknown command: Status", false},
      {ipc::Request{""}, false, "unknown command: ", false},
      {ipc::Request{"telemetry"}, true, "", false},
      {tel_off, true, "", false},
      {ipc::Request{"stop"}, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.cmd);
    auto r = ctl_->Handle(c.req);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.status.has_value(), c.has_status);
  }
  // tel_off is the last row to set the choice, and the "stop" after it must not turn reports back
  // on.
  EXPECT_FALSE(tel_->Enabled());
}

TEST_F(Ctl, CrashFileIsReportedMovedAndRenewed) {
  std::string crash = (dir_ / "helper-crash.log").string();
  {
    std::ofstream out(crash);
    for (int i = 1; i <= 100; ++i) out << "line " << i << "\n";
  }
  Make();
  ctl_->CatchCrashes();
  auto q = tel_->Pending();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].code, "helper_crash");
  std::string want;
  for (int i = 1; i <= 40; ++i) want += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(q[0].detail, want);
  EXPECT_EQ(Slurp(crash + ".prev").substr(0, 7), "line 1\n");
  EXPECT_TRUE(fs::exists(crash));
  EXPECT_EQ(fs::file_size(crash), 0u);
  EXPECT_EQ(crash_fds_.size(), 1u);

  // A blank file is not a report.
  std::ofstream(crash) << " \n\t\n";
  // A new reporter too, so the report from the first half can't be mistaken for one about the
  // blank file.
  Make();
  ctl_->CatchCrashes();
  EXPECT_TRUE(tel_->Pending().empty());
  EXPECT_EQ(fs::file_size(crash), 0u);
}

// The crash file is the log's kin: 0640 and the log's group, also when an older run left it (or
// its ".prev") readable by everyone; a link at its name is not followed.
TEST_F(Ctl, CrashFileHasTheLogsModeAndGroupAndFollowsNoLink) {
  const std::string crash = (dir_ / "helper-crash.log").string();
  // Root may hand the file to any group; anyone else only to their own.
  const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
  crash_access_.group = group;
  auto mode_and_group = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::pair<mode_t, gid_t>(st.st_mode & 07777, st.st_gid);
  };

  std::ofstream(crash) << "fatal error: boom\n";
  ::chmod(crash.c_str(), 0644);
  Make();
  ctl_->CatchCrashes();
  EXPECT_EQ(mode_and_group(crash), std::make_pair(mode_t{0640}, group));
  EXPECT_EQ(mode_and_group(crash + ".prev"), std::make_pair(mode_t{0640}, group));

  // A link to another file: that file is neither reported nor truncated, and a file of our own
  // takes the link's place.
  const std::string other = (dir_ / "elsewhere").string();
  std::ofstream(other) << "someone else's text\n";
  fs::remove(crash);
  fs::create_symlink(other, crash);
  Make();
  ctl_->CatchCrashes();
  EXPECT_TRUE(tel_->Pending().empty());
  EXPECT_EQ(Slurp(other), "someone else's text\n");
  EXPECT_FALSE(fs::is_symlink(crash));
  EXPECT_EQ(fs::file_size(crash), 0u);
  EXPECT_EQ(mode_and_group(crash), std::make_pair(mode_t{0640}, group));
  EXPECT_EQ(crash_fds_.size(), 2u);
}

TEST_F(Ctl, CrashFileIsLeftAloneWhenNotRoot) {
  std::string crash = (dir_ / "helper-crash.log").string();
  Make(false);
  ctl_->CatchCrashes();
  // The file is normally created when it is opened for the next crash, so its absence shows that
  // the call returned before that.
  EXPECT_FALSE(fs::exists(crash));
  EXPECT_TRUE(crash_fds_.empty());
}

// The crash handler, in a child that really crashes.
std::string CrashInChild(void (*how)()) {
  char path[] = "/tmp/tw-crash-XXXXXX";
  int fd = ::mkstemp(path);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    // The child closes fd straight afterwards, so SetOutput has to keep a duplicate of its own.
    crash::SetOutput(fd);
    ::close(fd);
    how();
    ::_exit(0);
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read only after waitpid, when the child can't write any more.
  std::string text = Slurp(path);
  ::unlink(path);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  return text;
}

TEST(Crash, ReasonAndStackTraceReachTheFile) {
  std::string seg = CrashInChild([] { ::raise(SIGSEGV); });
  EXPECT_NE(seg.find("fatal error: unexpected signal SIGSEGV"), std::string::npos) << seg;
  EXPECT_NE(seg.find("stack trace:"), std::string::npos) << seg;

  // An exception that leaves a thread's function calls std::terminate, which aborts. The file must
  // therefore show both the exception's message and SIGABRT.
  std::string thrown = CrashInChild([] {
    std::thread([] { throw std::runtime_error("boom"); }).join();
  });
  EXPECT_NE(thrown.find("terminate called after an uncaught exception: boom"), std::string::npos) << thrown;
  EXPECT_NE(thrown.find("SIGABRT"), std::string::npos) << thrown;
  EXPECT_NE(thrown.find("stack trace:"), std::string::npos) << thrown;
}

// Volatile, so the compiler can't assume the value and treat the recursion as endless.
volatile bool g_forever = true;

// Uses up the stack. The volatile pad makes each frame at least 1 KiB, so a stack of 8 MiB is gone
// within 8192 calls.
[[gnu::noinline]] int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  // Adding pad[0] after the call keeps it from being a tail call, which could be turned into a
  // loop that uses no stack.
  if (g_forever) return Recurse(depth + 1) + pad[0];
  return pad[0];
}

// A stack overflow on a thread the helper started (a task, a control connection) is reported too.
TEST(Crash, StackOverflowOnAnyThreadIsReported) {
  std::string task = CrashInChild([] {
    TaskGroup tasks;
    (void)tasks.Spawn([] { (void)Recurse(0); });
    tasks.Close();
  });
  EXPECT_NE(task.find("fatal error: unexpected signal SIGSEGV"), std::string::npos) << task;
  EXPECT_NE(task.find("stack trace:"), std::string::npos) << task;

  std::string conn = CrashInChild([] {
    std::string path = "/tmp/tw-crash-" + std::to_string(::getppid()) + ".sock";
    auto l = ipc::Listen(path);
    if (!l) ::_exit(3);
    std::thread server([&] {
      (void)ipc::Serve(**l, [](const ipc::Request&) { return ipc::Response{Recurse(0) != 0, "", std::nullopt}; },
                       nullptr);
    });
    (void)ipc::Call(path, ipc::Request{"ping"});
    ::_exit(0);
  });
  ::unlink(("/tmp/tw-crash-" + std::to_string(::getpid()) + ".sock").c_str());
  EXPECT_NE(conn.find("fatal error: unexpected signal SIGSEGV"), std::string::npos) << conn;
}

TEST(Routes, LanesBecomeRoutes) {
  std::vector<cloud::Lane> lanes(4);
  lanes[0] = {1, "192.168.1.50", "Alpha", "DE", "socks5://u:p@10.0.0.1:1080"};
  lanes[1] = {2, "192.168.1.51", std::nullopt, std::nullopt, std::nullopt};
  lanes[2] = {3, "192.168.1.52", "", "US", ""};
  lanes[3] = {12, "192.168.1.53", "Delta", std::nullopt, "http://10.0.0.2:3128"};
  // A missing proxy and an empty one mean the same: lanes 2 and 3 both get an empty url and true
  // as the last field. A missing or empty name becomes "Lane" plus the lane's own number, not its
  // index: lanes[3] keeps 12.
  std::vector<config::Route> want = {
      {"192.168.1.50", "socks5://u:p@10.0.0.1:1080", "Alpha", 1, false},
      {"192.168.1.51", "", "Lane 2", 2, true},
      {"192.168.1.52", "", "Lane 3", 3, true},
      {"192.168.1.53", "http://10.0.0.2:3128", "Delta", 12, false},
  };
  EXPECT_EQ(ToRoutes(lanes), want);

  // The base differs from the expected result on purpose: MTU 9000 must become 1500 and the portal
  // address must be emptied, while debug is carried over.
  config::Config base = config::Default();
  base.debug = true;
  base.tun_mtu = 9000;
  base.portal_listen = "0.0.0.0:80";
  auto c = CloudConfig(base, lanes);
  EXPECT_EQ(c.tun_name, "utun");
  EXPECT_EQ(c.tun_mtu, 1500);
  EXPECT_EQ(c.tun_addr, "10.84.0.1");
  EXPECT_EQ(c.tun_peer, "10.84.0.2");
  EXPECT_EQ(c.dns_listen, "lan");
  EXPECT_EQ(c.portal_listen, "");
  EXPECT_TRUE(c.enforce_firewall && c.ip_forward && c.drop_udp && c.debug);
  EXPECT_EQ(c.routes, want);
  EXPECT_TRUE(CloudConfig(base, {}).routes.empty());
}

TEST(Settings, EnvironmentOverridesDefaults) {
  std::map<std::string, std::string> env = {
      {"TARNWICK_CLOUD_URL", "http://127.0.0.1:9/"},
      {"TARNWICK_HEARTBEAT_INTERVAL", "1500ms"},
      {"TARNWICK_EXIT_CHECK_INTERVAL", "2m"},
      {"TARNWICK_RESUME_ATTEMPTS", "4"},
      {"TARNWICK_RESUME_SPACING", "3"},
      {"TARNWICK_EXIT_ECHO_URLS", "http://a/, http://b/"},
      {"TARNWICK_PROBE_NAMES", "localhost"},
  };
  // Captures env by reference, so the loop at the end can swap the variables and keep using the
  // same getter. A name that isn't set gives null, as getenv does.
  auto get = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto s = LoadSettings(Settings{}, get);
  ASSERT_TRUE(s.Ok()) << s.error().message();
  EXPECT_EQ(s->api_url, "http://127.0.0.1:9/");
  EXPECT_EQ(s->heartbeat_interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(s->exit_check_interval, std::chrono::minutes(2));
  EXPECT_EQ(s->resume_attempts, 4);
  // A bare number counts as seconds: "3" is 3 s.
  EXPECT_EQ(s->resume_spacing, std::chrono::seconds(3));
  // The list is split at commas and the blanks around each item are dropped.
  EXPECT_EQ(s->exit_echo_urls, (std::vector<std::string>{"http://a/", "http://b/"}));
  EXPECT_EQ(s->probe_names, std::vector<std::string>{"localhost"});

  auto defaults = LoadSettings(Settings{}, [](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(defaults.Ok());
  EXPECT_EQ(defaults->heartbeat_interval, std::chrono::seconds(60));
  EXPECT_EQ(defaults->exit_check_interval, std::chrono::seconds(300));
  EXPECT_EQ(defaults->resume_attempts, 20);
  EXPECT_EQ(defaults->resume_spacing, std::chrono::seconds(15));

  // Zero and negative intervals are refused along with malformed ones; in "10 s" it is the blank
  // before the unit. The message has to name the variable, so that the user knows which one to
  // correct.
  for (const char* bad : {"0s", "-1s", "5h", "x", "10 s"}) {
    env = {{"TARNWICK_HEARTBEAT_INTERVAL", bad}};
    auto r = LoadSettings(Settings{}, get);
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_NE(r.error().message().find("TARNWICK_HEARTBEAT_INTERVAL"), std::string::npos);
  }
}

}  // namespace
}  // namespace tw::helper
