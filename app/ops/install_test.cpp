#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/ops/app.h"
#include "app/shell/cli.h"
#include "app/os/helper_service.h"
#include "app/ops/testing/app_fixture.h"

namespace tw::app::testing {
namespace {

namespace fs = std::filesystem;

TEST(HelperStatus, NamesEveryValueAndCallsTheRestUnsupported) {
  for (auto [value, name] : {std::pair{0, "notRegistered"}, std::pair{1, "enabled"}, std::pair{2, "requiresApproval"},
                             std::pair{3, "notFound"}, std::pair{-2, "unsupported"}, std::pair{4, "unsupported"},
                             std::pair{-1, "unsupported"}}) {
    EXPECT_EQ(StatusName(value), name) << value;
  }
}

// The native layer fills a 512-byte buffer; what comes back to the page is cut to 511 bytes.
TEST(HelperStatus, NativeResultsBecomeErrors) {
  std::string long_text(600, 'x');
  struct Case {
    int code;
    std::string description;  // what the native side copies into the buffer
    const char* want;         // nullptr: no error
    std::size_t want_size;
  };
  for (const Case& c : {Case{0, "", nullptr, 0}, Case{0, "ignored", nullptr, 0},
                        Case{-2, "whatever", "requires macOS 13 or later", 0},
                        Case{1, "", "registration failed (is the app signed + notarized?)", 0},
                        Case{7, "", "registration failed (is the app signed + notarized?)", 0},
                        Case{1, "Operation not permitted", "Operation not permitted", 0},
                        Case{1, long_text, nullptr, 511}}) {
    SCOPED_TRACE(c.code);
    std::vector<char> buffer(kNativeBufferSize, '\0');
    CopyCut(c.description, buffer.data(), static_cast<int>(buffer.size()));
    auto st = ParseResult(c.code, buffer.data(), buffer.size());
    if (c.want_size != 0) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), std::string(c.want_size, 'x'));
    } else if (c.want == nullptr) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // A buffer with no NUL at all is never read past its end.
  std::vector<char> full(8, 'y');
  EXPECT_EQ(ParseResult(1, full.data(), full.size()).error().message(), "yyyyyyyy");
}

TEST(HelperStatus, CopyCutAlwaysEndsWithNul) {
  char buf[4] = {'a', 'b', 'c', 'd'};
  CopyCut("hello", buf, 4);
  EXPECT_EQ(std::string(buf), "hel");
  CopyCut("hello", buf, 1);
  EXPECT_EQ(buf[0], '\0');
  buf[0] = 'q';
  CopyCut("hello", buf, 0);  // no room at all: left alone
  EXPECT_EQ(buf[0], 'q');
  CopyCut("hello", nullptr, 4);
}

TEST(Systemd, StatusFromSystemctlShow) {
  struct Case {
    const char* output;
    int want;
  };
  for (const Case& c : {
           Case{"LoadState=not-found\nUnitFileState=\nActiveState=inactive\n", kNotFound},
           Case{"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", kEnabled},
           Case{"ActiveState=active\r\nUnitFileState=enabled\r\nLoadState=loaded\r\n", kEnabled},
           Case{"LoadState=loaded\nUnitFileState=enabled\nActiveState=failed\n", kNotRegistered},
           Case{"LoadState=loaded\nUnitFileState=enabled\nActiveState=activating\n", kNotRegistered},
           Case{"LoadState=loaded\nUnitFileState=disabled\nActiveState=active\n", kNotRegistered},
           Case{"LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\n", kNotRegistered},
           Case{"", kNotRegistered},
       }) {
    EXPECT_EQ(StatusFromSystemctl(c.output), c.want) << c.output;
  }
}

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw-install-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    runner_ = std::make_shared<RecordingRunner>();
  }
  void TearDown() override { fs::remove_all(dir_); }
  SystemdService Service(bool root, bool systemd = true) {
    return SystemdService(SystemdOptions{runner_, systemd, root, 1234, OperatorFile()});
  }
  std::string OperatorFile() const { return (dir_ / "etc" / "tarnwick" / "helper.env").string(); }
  fs::path dir_;
  std::shared_ptr<RecordingRunner> runner_;
};

using Argvs = std::vector<std::vector<std::string>>;

TEST_F(SystemdTest, CommandsAsRootAndAsAnOrdinaryUser) {
  struct Case {
    const char* name;
    bool root;
    bool install;  // else uninstall
    Argvs want;
    bool writes_operator;
  };
  for (const Case& c : {
           Case{"root installs", true, true, {{"systemctl", "enable", "--now", "tarnwick-helper.service"}}, true},
           Case{"user installs through one pkexec", false, true,
                {{"pkexec", "/usr/libexec/tarnwick/install-helper", "1234"}}, false},
           Case{"root uninstalls", true, false, {{"systemctl", "disable", "--now", "tarnwick-helper.service"}}, false},
           Case{"user uninstalls", false, false,
                {{"pkexec", "systemctl", "disable", "--now", "tarnwick-helper.service"}}, false},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "etc");
    runner_ = std::make_shared<RecordingRunner>();
    auto svc = Service(c.root);
    auto st = c.install ? svc.Register() : svc.Unregister();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(runner_->Commands(), c.want);
    ASSERT_EQ(fs::exists(OperatorFile()), c.writes_operator);
    if (c.writes_operator) {
      std::ifstream in(OperatorFile());
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(body, "TARNWICK_OPERATOR=1234\n");
      EXPECT_EQ(fs::status(OperatorFile()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
  }
}

// Installing again as another user restarts a running helper so that it admits the new operator.
TEST_F(SystemdTest, AnotherOperatorRestartsTheRunningHelper) {
  struct Case {
    const char* before;  // nullptr: no operator file yet
    Argvs want;
  };
  const std::vector<std::string> enable{"systemctl", "enable", "--now", "tarnwick-helper.service"};
  for (const Case& c : {Case{nullptr, {enable}}, Case{"TARNWICK_OPERATOR=1234\n", {enable}},
                        Case{"TARNWICK_OPERATOR=1000\n", {enable, {"systemctl", "try-restart", "tarnwick-helper.service"}}}}) {
    SCOPED_TRACE(c.before ? c.before : "none");
    fs::remove_all(dir_ / "etc");
    if (c.before != nullptr) {
      fs::create_directories(dir_ / "etc" / "tarnwick");
      std::ofstream(OperatorFile()) << c.before;
    }
    runner_ = std::make_shared<RecordingRunner>();
    ASSERT_TRUE(Service(true).Register());
    EXPECT_EQ(runner_->Commands(), c.want);
  }
}

TEST_F(SystemdTest, StatusAsksSystemctl) {
  runner_->Expect({"systemctl", "show"}, {"LoadState=loaded\nUnitFileState=enabled\nActiveState=active\n", 0});
  EXPECT_EQ(Service(false).DaemonStatus(), kEnabled);
  EXPECT_EQ(runner_->Commands(),
            (Argvs{{"systemctl", "show", "-p", "LoadState", "-p", "UnitFileState", "-p", "ActiveState",
                    "tarnwick-helper.service"}}));
  runner_->Expect({"systemctl", "show"}, {"", 1});
  EXPECT_EQ(Service(false).DaemonStatus(), kUnavailable);
}

TEST_F(SystemdTest, WithoutSystemdNothingRuns) {
  for (bool root : {true, false}) {
    auto svc = Service(root, false);
    EXPECT_EQ(svc.DaemonStatus(), kUnavailable);
    for (auto st : {svc.Register(), svc.Unregister()}) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "systemd is not running on this computer");
    }
  }
  EXPECT_TRUE(runner_->Commands().empty());
  EXPECT_FALSE(fs::exists(OperatorFile()));
}

TEST_F(SystemdTest, FailuresCarryTheToolsWords) {
  struct Case {
    bool root;
    bool install;
    std::vector<std::string> prefix;
    RecordingRunner::Reply reply;
    const char* want;
  };
  for (const Case& c : {
           Case{true, true, {"systemctl", "enable"}, {"Failed to enable unit: Unit file tarnwick-helper.service does not exist.\n", 1},
                "exit status 1: Failed to enable unit: Unit file tarnwick-helper.service does not exist."},
           Case{false, true, {"pkexec"}, {"Error executing command as another user: Not authorized\n", 127},
                "exit status 127: Error executing command as another user: Not authorized"},
           Case{false, false, {"pkexec"}, {"", 126}, "exit status 126"},
       }) {
    runner_->Expect(c.prefix, c.reply);
    auto svc = Service(c.root);
    auto st = c.install ? svc.Register() : svc.Unregister();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

class InstallOps : public ::testing::Test {
 protected:
  App& MakeApp() {
    dir_ = fs::temp_directory_path() / ("tw-installops-" + std::to_string(::getpid()));
    AppOptions o;
    o.socket = (dir_ / "none.sock").string();
    o.api_base = "http://127.0.0.1:9/api";
    o.prefs_path = (dir_ / "prefs.json").string();
    o.keys = std::make_shared<MemKeys>();
    o.reporter = telemetry::New("http://127.0.0.1:9", "app", "0.2.7", "TestOS 1");
    o.helper_service = svc_;
    app_ = std::make_unique<App>(std::move(o));
    return *app_;
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::shared_ptr<FakeService> svc_ = std::make_shared<FakeService>();
  std::unique_ptr<App> app_;
};

TEST_F(InstallOps, InstallStateFollowsTheStatus) {
  App& app = MakeApp();
  for (auto [status, want] : {std::pair{0, InstallState{true, "notRegistered", false}},
                              std::pair{1, InstallState{true, "enabled", true}},
                              std::pair{2, InstallState{true, "requiresApproval", false}},
                              std::pair{3, InstallState{true, "notFound", false}},
                              std::pair{-2, InstallState{true, "unsupported", false}},
                              std::pair{9, InstallState{true, "unsupported", false}}}) {
    svc_->status = status;
    EXPECT_EQ(app.HelperInstall(), want) << status;
  }
  EXPECT_EQ(json::Dump(json::ToValue(app.HelperInstall())), R"({"supported":true,"status":"unsupported","installed":false})");
}

TEST_F(InstallOps, InstallAndUninstall) {
  App& app = MakeApp();
  struct Case {
    const char* name;
    std::optional<std::string> error;
    int status_after;
    const char* want;
  };
  for (const Case& c : {Case{"registered", std::nullopt, kEnabled, ""},
                        Case{"waits for approval: success", "Operation not permitted", kRequiresApproval, ""},
                        Case{"refused", "Operation not permitted", kNotRegistered, "Operation not permitted"},
                        Case{"not found", "Invalid argument", kNotFound, "Invalid argument"}}) {
    svc_->register_error = c.error;
    svc_->after_register = c.status_after;
    EXPECT_EQ(app.InstallHelper(), c.want) << c.name;
  }
  EXPECT_EQ(svc_->registered, 4);

  EXPECT_EQ(app.UninstallHelper(), "");
  svc_->unregister_error = "Operation not permitted";  // never registered: the framework's own text
  EXPECT_EQ(app.UninstallHelper(), "Operation not permitted");
  app.OpenHelperSettings();
  EXPECT_EQ(svc_->settings_opened, 1);
}

TEST(InstallHelperMode, PrintsTheFailureAndTheStatusAndAlwaysExitsZero) {
  struct Case {
    std::optional<std::string> error;
    int status_after;
    const char* want;
  };
  for (const Case& c : {Case{std::nullopt, kEnabled, "helper: enabled\n"},
                        Case{"Operation not permitted", kRequiresApproval, "helper: requiresApproval\n"},
                        Case{"systemd is not running on this computer", kUnavailable,
                             "install helper: systemd is not running on this computer\nhelper: unsupported\n"}}) {
    FakeService svc;
    svc.register_error = c.error;
    svc.after_register = c.status_after;
    std::ostringstream err;
    EXPECT_EQ(RunInstallHelper(svc, err), 0);
    EXPECT_EQ(err.str(), c.want);
  }
}

// The real program on this machine, where no systemd runs: it must not change anything.
TEST(InstallHelperMode, TheProgramWithoutSystemd) {
  struct stat st {};
  if (::stat("/run/systemd/system", &st) == 0) GTEST_SKIP() << "systemd runs here: the program would really install";
  Command cmd;
  cmd.argv = {TW_APP_BIN, "--install-helper"};
  cmd.timeout = std::chrono::seconds(30);
  auto out = tw::Run(cmd);
  EXPECT_TRUE(out.Ok()) << (out.error ? out.error->message() : "");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "install helper: systemd is not running on this computer\nhelper: unsupported\n");
}

}  // namespace
}  // namespace tw::app::testing
