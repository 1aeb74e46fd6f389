/*
 * Tests how the app reports, installs and removes the helper, with a fake service manager in place
 * of the system's and, where an answer is needed, a fake helper on a socket in a temporary
 * directory. A test sets the fake service's status or errors, calls the app, and compares the
 * result or what the fakes recorded. The service object is shared with the app, so a test can
 * change its status after the app is built.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/ops/app.h"
#include "app/ops/testing/wired_app.h"

namespace tw::app::testing {
namespace {

namespace fs = std::filesystem;

class InstallOps : public ::testing::Test {
 protected:
  App& MakeApp() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // The path is only named here: a test that starts a helper must create the directory first,
    // and without a helper nothing answers at the socket.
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
    // The app goes before the directory that its socket and preferences paths point into.
    app_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::shared_ptr<FakeService> svc_ = std::make_shared<FakeService>();
  std::unique_ptr<App> app_;
};

TEST_F(InstallOps, InstallStateFollowsTheStatus) {
  App& app = MakeApp();
  // Each expected record leaves `by_hand` false, because no helper listens in this test and the
  // ping cannot connect. Numbers outside the known statuses, here -2 and 9, both read as
  // "unsupported".
  for (auto [status, want] : {std::pair{0, InstallState{true, "notRegistered", false}},
                              std::pair{1, InstallState{true, "enabled", true}},
                              std::pair{2, InstallState{true, "requiresApproval", false}},
                              std::pair{3, InstallState{true, "notFound", false}},
                              std::pair{-2, InstallState{true, "unsupported", false}},
                              std::pair{9, InstallState{true, "unsupported", false}}}) {
    svc_->status = status;
    want.os = OsWord();
    EXPECT_EQ(app.HelperInstall(), want) << status;
  }
  EXPECT_EQ(json::Dump(json::ToValue(app.HelperInstall())), R"({"supported":true,"status":"unsupported","installed":false,"os":")" + OsWord() + R"(","byHand":false})");
}

// A helper run by hand, or on a computer without a service manager: it answers, so it is
// installed whatever the service manager says; one that refuses this user answers too.
TEST_F(InstallOps, HelperThatAnswersIsInstalled) {
  App& app = MakeApp();
  fs::create_directories(dir_);
  for (bool admitted : {true, false}) {
    // Lives for one pass of the loop, so the next pass can take the same socket path and no helper
    // is left for the check after the loop.
    FakeHelper helper((dir_ / "none.sock").string(), [admitted](const ipc::Request&) {
      return admitted ? ipc::Response{true, "", std::nullopt} : ipc::Response{false, "unauthorized", std::nullopt};
    });
    for (int status : {kNotRegistered, kUnavailable, kNotFound}) {
      svc_->status = status;
      EXPECT_EQ(app.HelperInstall(), (InstallState{true, "enabled", true, OsWord(), true})) << status << " admitted " << admitted;
    }
    // The service manager's own: not by hand, though it answers too.
    svc_->status = kEnabled;
    // "enabled" from the service manager settles the matter before any ping is sent, which is why
    // `by_hand` is false even with a helper listening.
    EXPECT_EQ(app.HelperInstall(), (InstallState{true, "enabled", true, OsWord(), false})) << " admitted " << admitted;
  }
  svc_->status = kUnavailable;  // gone again
  EXPECT_EQ(app.HelperInstall(), (InstallState{true, "unsupported", false, OsWord()}));
}

// Unregistering only ends the helper, which keeps the kill switch: it is told to stop first.
TEST_F(InstallOps, UninstallStopsRoutingFirst) {
  App& app = MakeApp();
  fs::create_directories(dir_);
  // Declared before the helper, as is the mutex, so both outlive the handler that refers to them.
  std::vector<std::string> seen;
  std::mutex mu;
  FakeHelper helper((dir_ / "none.sock").string(), [&](const ipc::Request& r) {
    std::lock_guard lock(mu);
    // Notes whether Unregister had already run when the command arrived; "stop after" would mean
    // the helper was unregistered before its routing was taken down.
    seen.push_back(r.cmd + (svc_->unregistered ? " after" : " before"));
    return ipc::Response{true, "", std::nullopt};
  });
  svc_->status = kEnabled;
  EXPECT_EQ(app.UninstallHelper(), "");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"stop before"});
  }
  EXPECT_EQ(svc_->unregistered, 1);
  // Not the service manager's: a failing unregistration leaves its routing alone.
  svc_->status = kUnavailable;
  svc_->unregister_error = "systemd is not running on this computer";
  // The status is no longer kEnabled, so no "stop" is sent: `seen` keeps its single entry from the
  // first uninstall, while the unregister error is returned as it is.
  EXPECT_EQ(app.UninstallHelper(), "systemd is not running on this computer");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"stop before"});
}

TEST_F(InstallOps, InstallAndUninstall) {
  App& app = MakeApp();
  struct Case {
    const char* name;
    std::optional<std::string> error;
    int status_after;
    const char* want;
  };
  // The status after the attempt decides the outcome, not the error alone: "Operation not
  // permitted" gives an empty result when approval is pending, but comes back as text when the
  // helper is still not registered.
  for (const Case& c : {Case{"registered", std::nullopt, kEnabled, ""},
                        Case{"waits for approval: success", "Operation not permitted", kRequiresApproval, ""},
                        Case{"refused", "Operation not permitted", kNotRegistered, "Operation not permitted"},
                        Case{"not found", "Invalid argument", kNotFound, "Invalid argument"}}) {
    svc_->register_error = c.error;
    svc_->after_register = c.status_after;
    EXPECT_EQ(app.InstallHelper(), c.want) << c.name;
  }
  // One registration for each case, the failing ones included.
  EXPECT_EQ(svc_->registered, 4);

  // The result comes from Unregister alone; the outcome of a "stop", if one is sent, is discarded.
  EXPECT_EQ(app.UninstallHelper(), "");
  svc_->unregister_error = "Operation not permitted";  // never registered: the framework's own text
  EXPECT_EQ(app.UninstallHelper(), "Operation not permitted");
  app.OpenHelperSettings();
  EXPECT_EQ(svc_->settings_opened, 1);
}

}  // namespace
}  // namespace tw::app::testing
