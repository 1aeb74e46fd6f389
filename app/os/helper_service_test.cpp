#include "app/os/helper_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/runner.h"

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
           Case{"LoadState=loaded\nUnitFileState=enabled\nActiveState=failed\n", kEnabled},
           Case{"LoadState=loaded\nUnitFileState=enabled\nActiveState=activating\n", kEnabled},
           Case{"LoadState=loaded\nUnitFileState=enabled-runtime\nActiveState=inactive\n", kEnabled},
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

}  // namespace
}  // namespace tw::app::testing
