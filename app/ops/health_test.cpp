#include <gtest/gtest.h>

#include <fstream>

#include "app/ops/testing/wired_app.h"
#include "core/base/version.h"

namespace tw::app::testing {
namespace {

using namespace std::chrono_literals;

class Health : public AppTest {
 protected:
  std::int64_t Reported(App& app, const std::string& code) {
    std::int64_t n = 0;
    for (const auto& e : app.Reporter().Pending()) {
      if (e.code == code) n += e.count;
    }
    return n;
  }
  std::string LogDir() { return (dir_ / "logs").string(); }
  App& HealthApp(std::vector<int>* crash_fds = nullptr) {
    return MakeApp([&](AppOptions& o) {
      o.log_dir = LogDir();
      o.crash_output = [crash_fds](int fd) {
        if (crash_fds) crash_fds->push_back(fd);
      };
      o.health_first = 1h;  // no flush during the test
    });
  }
};

TEST_F(Health, ThePreviousCrashIsReportedOnceAndMoved) {
  std::filesystem::create_directories(LogDir());
  struct Case {
    const char* name;
    std::string crash;  // the previous run's file
    bool telemetry;
    bool reported;
    bool moved;
  };
  std::string long_report;
  for (int i = 1; i <= 50; ++i) long_report += "line " + std::to_string(i) + "\n";
  for (const Case& c : {Case{"a crash", long_report, true, true, true}, Case{"blank lines only", "\n \n\t\n", true, false, false},
                        Case{"telemetry off", "fatal error: boom\n", false, false, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LogDir() + "/app-crash.log.prev");
    std::ofstream(LogDir() + "/app-crash.log") << c.crash;
    WritePrefs({"", "", !c.telemetry});
    std::vector<int> fds;
    App& app = HealthApp(&fds);
    app.Reporter().SetEnabled(c.telemetry);  // as the preferences make it
    app.StartHealth();
    EXPECT_EQ(Reported(app, "app_crash"), c.reported ? 1 : 0);
    if (c.reported) {
      std::string detail = app.Reporter().Pending()[0].detail;
      EXPECT_TRUE(detail.starts_with("line 1\nline 2\n")) << detail;
      EXPECT_TRUE(detail.ends_with("line 40")) << detail;
    }
    EXPECT_EQ(std::filesystem::exists(LogDir() + "/app-crash.log.prev"), c.moved);
    // This run's crash file is new and empty, and the crash writer was given it.
    EXPECT_EQ(fds.size(), 1u);
    if (c.moved) {
      EXPECT_EQ(std::filesystem::file_size(LogDir() + "/app-crash.log"), 0u);
    }
  }
}

TEST_F(Health, ProblemsAreReportedOncePerChange) {
  WritePrefs({"team-1", "ann@example.com", false});
  App& app = HealthApp();
  ASSERT_TRUE(cloud_->Control("fail", {{"path", "/v1/me"}, {"status", 500}}));
  app.RefreshAccount();
  app.RefreshAccount();
  EXPECT_EQ(Reported(app, "account_problem"), 1);
  ASSERT_TRUE(cloud_->Control("clear", {{"path", "*"}}));
  EXPECT_EQ(app.RefreshAccount().problem, "");
  ASSERT_TRUE(cloud_->Control("fail", {{"path", "/v1/me"}, {"status", 500}}));
  app.RefreshAccount();
  EXPECT_EQ(Reported(app, "account_problem"), 2);

  // The helper: only a change to unreachable, and only while the daemon is supposed to run.
  struct Step {
    bool helper_up;
    std::string daemon;
    std::int64_t reports_after;
  };
  std::int64_t reported = 0;
  for (const Step& s : {Step{false, "enabled", 1}, Step{false, "enabled", 1}, Step{true, "enabled", 1},
                        Step{false, "enabled", 2}, Step{true, "enabled", 2}, Step{false, "notRegistered", 2},
                        Step{true, "requiresApproval", 2}, Step{false, "requiresApproval", 2}}) {
    daemon_status_ = s.daemon;
    if (s.helper_up) {
      StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
    } else {
      helper_.reset();
    }
    app.Status();
    reported = Reported(app, "helper_unreachable");
    EXPECT_EQ(reported, s.reports_after);
  }
}

TEST_F(Health, PageErrorsAreScrubbed) {
  App& app = HealthApp();
  app.ReportUIError("TypeError at http://ann:pw@192.168.1.7/x for ann@example.com");
  auto events = app.Reporter().Pending();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "ui_error");
  EXPECT_EQ(events[0].detail.find("ann@example.com"), std::string::npos) << events[0].detail;
  EXPECT_EQ(events[0].detail.find("192.168.1.7"), std::string::npos) << events[0].detail;
  EXPECT_EQ(events[0].detail.find("pw"), std::string::npos) << events[0].detail;
}

TEST_F(Health, FlushSendsTheQueueWithTheDeviceKey) {
  App& app = HealthApp();
  app.ReportUIError("boom");
  app.FlushHealth();
  EXPECT_TRUE(app.Reporter().Pending().empty());
  EXPECT_EQ(cloud_->EventCount("ui_error"), 1);
  auto events = cloud_->Control("events");
  ASSERT_TRUE(events);
  auto batch = (*events)["batches"].back();
  EXPECT_EQ(batch["auth"], "device") << batch.dump();
  EXPECT_EQ(batch["source"], "app");
  EXPECT_EQ(batch["device_id"].get<std::string>().size(), 32u) << batch.dump();
}

TEST_F(Health, DiagnosticsCarryTheSummaryAndTheScrubbedLogTail) {
  std::string log = (dir_ / "helper.log").string();
  {
    std::ofstream out(log);
    for (int i = 0; i < 1000; ++i) out << "old line " << i << "\n";
    out << "12:00:01.000 INFO  supervisor: phone 192.168.77.50 via socks5://user:hunter2@proxy.example.net:1080\n";
    out << "2026/12/17 12:00:02 cloud: refused token=tok_abcdef0123456789 for ann@example.com\n";
    out << "12:00:03.000 WARN  engine: phone 192.168.77.51 dial shop.ann-private.com:443 via 10.77.0.2:1080 failed\n";
  }
  StartHelper([](const ipc::Request&) {
    auto r = StatusOf(kVersion, true);
    r.status->mode = "cloud";
    r.status->lanes = {lanestate::Lane{.phone_ip = "192.168.77.50", .lane = 1, .exit_ok = false, .exit_err = "dial \"x\""}};
    return r;
  });
  App& app = MakeApp([&](AppOptions& o) { o.helper_log = log; });
  auto r = app.SendDiagnostics("my mail is ann@example.com and the note is long " + std::string(3000, 'x'));
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.id.starts_with("D-")) << r.id;

  auto got = cloud_->Control("diagnostics");
  ASSERT_TRUE(got);
  auto d = (*got)["diagnostics"].back();
  std::string logs = d["logs"];
  EXPECT_TRUE(logs.starts_with("app 0.2.7 · TestOS 1 · helper 0.2.7 connected=true running=true mode=cloud problem=\n"))
      << logs;
  EXPECT_NE(logs.find("\naccount problem=\"\" lanes=0\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\nlane 1 blocked=false exit_ok=false err=\"dial \\\"x\\\"\" conns=0\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\n--- helper.log (tail) ---\n"), std::string::npos);
  EXPECT_EQ(logs.find("old line 603\n"), std::string::npos);  // 400 lines of tail, the last one empty
  EXPECT_NE(logs.find("old line 604\n"), std::string::npos);
  for (const char* secret : {"hunter2", "tok_abcdef0123456789", "ann@example.com", "192.168.77.50", "proxy.example.net",
                             "ann-private", "10.77.0.2"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " reached the service";
  }
  std::string note = d["note"];
  EXPECT_LE(note.size(), 1000u);
  EXPECT_NE(note.find("<email>"), std::string::npos) << note;
  EXPECT_EQ(d["version"], "0.2.7");
  EXPECT_EQ(d["os_version"], "TestOS 1");
}

// A helper log as routing writes it: the names phones looked up (under any top-level domain, with
// a dot or without) appear in the engine's, the dialers' and the fake DNS's lines; none reaches the
// service, while the service's own host and the rest of each line stay.
TEST_F(Health, DiagnosticsCarryNoNameAPhoneLookedUp) {
  std::string log = (dir_ / "helper.log").string();
  const std::string service = cloud_->BaseURL();
  const std::string service_host = telemetry::HostOfURL(service);
  {
    std::ofstream out(log);
    out << "12:00:01.000 WARN  netstack: 192.168.77.50 [lane 1] dial video.phone-lookup.se:443: socks connect tcp "
           "10.77.0.2:1080->video.phone-lookup.se:443: EOF\n";
    out << "12:00:02.000 WARN  netstack: 192.168.77.50 [lane 1] dial nas-at-home:5001: i/o timeout\n";
    out << "12:00:03.000 WARN  netstack: refuse 192.168.77.51 → printer.local (a loopback, link-local or multicast "
           "destination is never opened through a proxy)\n";
    out << "12:00:04.000 WARN  dns: diary.example-intranet not answered: every address is in use (3 new names refused "
           "since the last such line)\n";
    out << "12:00:05.000 WARN  netstack: 192.168.77.52 [lane 2] dial [2001:db8::77]:443: lookup proxy.corp.internal: "
           "no such host\n";
    out << "2026/12/17 12:00:06 telemetry: POST " << service << "/v1/events: status 503\n";
  }
  StartHelper([](const ipc::Request&) {
    auto r = StatusOf(kVersion, true);
    r.status->lanes = {lanestate::Lane{.phone_ip = "192.168.77.50", .lane = 1, .exit_ok = false,
                                       .exit_err = "dial tcp exit.phone-lookup.se:443: refused"}};
    return r;
  });
  App& app = MakeApp([&](AppOptions& o) { o.helper_log = log; });
  ASSERT_EQ(app.SendDiagnostics("it fails since noon").error, "");
  auto got = cloud_->Control("diagnostics");
  ASSERT_TRUE(got);
  auto d = (*got)["diagnostics"].back();
  std::string logs = d["logs"];
  for (const char* name : {"phone-lookup", "nas-at-home", "printer", "diary", "example-intranet", "2001:db8",
                           "proxy.corp", "10.77.0.2", "192.168.77"}) {
    EXPECT_EQ(logs.find(name), std::string::npos) << name << " reached the service:\n" << logs;
  }
  for (const std::string& kept : {std::string("[lane 1] dial <host>: socks connect tcp <ip>-><host>: EOF\n"),
                                  std::string("[lane 1] dial <host>: i/o timeout\n"),
                                  std::string("refuse <ip> → <host> (a loopback"),
                                  std::string("dns: <host> not answered: every address is in use"),
                                  std::string("dial <ip6>: lookup <host>: no such host\n"),
                                  std::string("err=\"dial tcp <host>: refused\""),
                                  "telemetry: POST http://" + service_host + ":"}) {
    EXPECT_NE(logs.find(kept), std::string::npos) << kept << " not in\n" << logs;
  }
}

TEST_F(Health, DiagnosticsFailuresAreSentences) {
  auto& helper = StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
  keys_->Delete();
  App& app = MakeApp();
  EXPECT_EQ(app.SendDiagnostics("x"), (DiagResult{"", "Sign in first."}));
  EXPECT_TRUE(helper.Commands().empty());
  EXPECT_EQ(Requests("/v1/diagnostics"), 0);

  ASSERT_TRUE(keys_->Save("dk_ann"));
  ASSERT_TRUE(cloud_->Control("fail", {{"path", "/v1/diagnostics"}, {"status", 503}}));
  EXPECT_EQ(app.SendDiagnostics("x"),
            (DiagResult{"", "Couldn't send. Check the internet connection and try again."}));
}

TEST(Tail, LastLines) {
  auto path = std::filesystem::temp_directory_path() / ("tw-tail-" + std::to_string(::getpid()));
  std::ofstream(path) << "a\nb\nc\n";
  EXPECT_EQ(Tail(path.string(), 2), "c\n");  // the empty piece after the last newline counts
  EXPECT_EQ(Tail(path.string(), 3), "b\nc\n");
  EXPECT_EQ(Tail(path.string(), 10), "a\nb\nc\n");
  std::filesystem::remove(path);
  EXPECT_TRUE(Tail(path.string(), 3).starts_with("(no helper log: open ")) << Tail(path.string(), 3);
  EXPECT_TRUE(Tail(path.string(), 3).ends_with(")\n"));
}

}  // namespace
}  // namespace tw::app::testing
