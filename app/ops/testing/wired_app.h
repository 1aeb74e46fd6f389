// What the app's tests share: devcloud on loopback from a seed, an in-memory key store, a helper
// stand-in that speaks the control protocol, and an App wired to all three.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/ops/app.h"
#include "core/ipc/ipc.h"
#include "tools/devcloud/devcloud_process.h"

namespace tw::app::testing {

// Keeps the key in a string behind a mutex, because a test reads it while the App may be saving
// from another thread.
class MemKeys : public KeyStore {
 public:
  // The initial key goes in as given, without the format check that Save makes.
  explicit MemKeys(std::string key = {}) : key_(std::move(key)) {}
  tw::Status Save(const std::string& key) override {
    // A malformed key is turned away before key_ is touched, so the earlier key stays.
    if (auto st = CheckKeyFormat(key); !st) return st;
    std::lock_guard lock(mu_);
    key_ = key;
    return Ok();
  }
  std::string Load() override {
    std::lock_guard lock(mu_);
    return key_;
  }
  void Delete() override {
    std::lock_guard lock(mu_);
    key_.clear();
  }

 private:
  std::mutex mu_;
  std::string key_;
};

// Answers control requests on a socket through a handler and records them.
class FakeHelper {
 public:
  using Handler = std::function<ipc::Response(const ipc::Request&)>;
  // Listens in the constructor rather than on the thread, so a failure to listen is reported in
  // the test that made the helper.
  FakeHelper(std::string path, Handler h) : handler_(std::move(h)) {
    auto l = ipc::Listen(path);
    EXPECT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    // Started last: the thread uses listener_ and handler_ through this, and both are set by now.
    thread_ = std::thread([this] {
      (void)ipc::Serve(
          *listener_,
          [this](const ipc::Request& r) {
            // The handler is copied under the lock and called outside it. It may therefore call
            // Requests or SetHandler itself, which would deadlock on mu_ otherwise, and a slow one
            // does not hold up a test reading the record.
            Handler h;
            {
              std::lock_guard lock(mu_);
              requests_.push_back(r);
              h = handler_;
            }
            return h(r);
          },
          [](int) { return true; });
    });
  }
  ~FakeHelper() {
    // The join waits for Serve to return, which it does once its listener is closed; in the other
    // order the destructor would hang.
    listener_->Close();
    thread_.join();
  }
  // Returns a copy, so the caller can walk it while further requests are being recorded.
  std::vector<ipc::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.cmd);
    return out;
  }
  // Counts from the next request on; one that has already copied the old handler is still answered
  // by it.
  void SetHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  std::mutex mu_;
  Handler handler_;
  std::vector<ipc::Request> requests_;
  std::unique_ptr<ipc::Listener> listener_;
  std::thread thread_;
};

// A helper that answers every request with a status of the given version.
inline ipc::Response StatusOf(std::string version, bool running = false) {
  ipc::StatusReply s;
  s.version = std::move(version);
  s.running = running;
  return ipc::Response{true, "", s};
}

// One user on two teams: owner of team-1, which has two lanes, and operator of team-2, which has
// none. Lane 2 leaves out the label and the proxy, so both the full and the bare form of a lane
// are present. Tests refer to these ids and to the address by value, so a change here reaches
// them.
inline json::Value Seed() {
  using json::Value;
  return Value{
      {"users", {{{"email", "ann@example.com"}, {"device_keys", {"dk_ann"}}}}},
      {"teams",
       {{{"id", "team-1"},
         {"name", "First Team"},
         {"members", {{{"email", "ann@example.com"}, {"role", "owner"}}}},
         {"lanes",
          {{{"lane", 1}, {"phone_ip", "192.168.77.10"}, {"label", "Phone A"}, {"proxy_url", "socks5://10.0.0.1:1080"}},
           {{"lane", 2}, {"phone_ip", "192.168.77.11"}}}}},
        {{"id", "team-2"},
         {"name", "Second Team"},
         {"members", {{{"email", "ann@example.com"}, {"role", "operator"}}}},
         {"lanes", Value::array()}}}}};
}

// A service manager whose answers the test sets.
class FakeService : public HelperService {
 public:
  int status = kNotRegistered;
  std::optional<std::string> register_error, unregister_error;
  int registered = 0, unregistered = 0, settings_opened = 0;
  int after_register = -100;  // the status once Register ran (-100: unchanged)

  int DaemonStatus() override { return status; }
  Status Register() override {
    ++registered;
    // Applied before the error is returned, so a test can set up a registration that fails and
    // still changes the status.
    if (after_register != -100) status = after_register;
    if (register_error) return Error(*register_error);
    return Ok();
  }
  Status Unregister() override {
    ++unregistered;
    if (unregister_error) return Error(*unregister_error);
    return Ok();
  }
  void OpenSettings() override { ++settings_opened; }
};

// Gives each test its own directory, devcloud and key store; the App and the helper exist only
// once a test calls MakeApp or StartHelper. SeedJson and InitialKey are called from SetUp, not
// from a constructor, so a derived fixture's overrides take effect.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side apart, as in
    // tw-app-4242-TheSameAccountKeepsItsTeam.
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-app-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed under the same process id may have left files behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the seed is fully on disk
    // before devcloud starts and reads it.
    std::ofstream(dir_ / "seed.json") << json::Dump(SeedJson());
    devcloud::LaunchOptions o;
    o.seed = (dir_ / "seed.json").string();
    o.log_path = (dir_ / "devcloud.log").string();
    auto dc = devcloud::DevcloudProcess::Start(o);
    // A fatal failure here skips the test body, but TearDown still runs; its resets do nothing on
    // pointers that were not set.
    ASSERT_TRUE(dc) << dc.error().message();
    cloud_ = std::move(*dc);
    keys_ = std::make_shared<MemKeys>(InitialKey());
  }
  void TearDown() override {
    // The App goes first, since it talks to the helper and the service and its callbacks read this
    // fixture. The directory goes last because it holds the socket and devcloud's files.
    app_.reset();
    helper_.reset();
    cloud_.reset();
    std::filesystem::remove_all(dir_);
  }

  virtual json::Value SeedJson() { return Seed(); }
  virtual std::string InitialKey() { return "dk_ann"; }

  // The fixture owns the App. A second call replaces it, which ends the life of the one an earlier
  // reference points to.
  App& MakeApp(std::function<void(AppOptions&)> tweak = {}) {
    AppOptions o;
    o.socket = Socket();
    o.api_base = cloud_->BaseURL() + "/api";
    o.prefs_path = (dir_ / "config" / "prefs.json").string();
    o.keys = keys_;
    o.reporter = telemetry::New(cloud_->BaseURL(), "app", "0.2.7", "TestOS 1");
    // This callback and daemon_status below read the fixture's members on each call, so a test can
    // change the clock or the status after the App is built.
    o.now = [this] { return now_(); };
    o.restart_wait = std::chrono::milliseconds(20);
    o.daemon_status = [this] { return daemon_status_; };
    o.computer_name = [] { return std::string("Test Computer"); };
    // No reverse lookup reaches the machine's resolver, no ping its LAN, and no answer outlives
    // the test.
    o.lan_address = [] { return std::string(kNoLanAddress); };
    o.reverse_lookup = [](const std::string&, std::chrono::milliseconds) { return std::vector<std::string>{}; };
    o.names = std::make_shared<NameCache>();
    // Comes after all the defaults, so a test can override any of them.
    if (tweak) tweak(o);
    app_ = std::make_unique<App>(std::move(o));
    return *app_;
  }

  // Uses the same socket path that MakeApp hands to the App, which is how the two meet.
  FakeHelper& StartHelper(FakeHelper::Handler h) {
    helper_ = std::make_unique<FakeHelper>(Socket(), std::move(h));
    return *helper_;
  }

  std::string Socket() const { return (dir_ / "helper.sock").string(); }
  // How often devcloud was asked for `path`: 0 when it has not been yet, and -1 when the counters
  // can't be fetched, so a test expecting 0 does not pass by accident.
  std::int64_t Requests(const std::string& path) {
    auto c = cloud_->Control("counters");
    if (!c) return -1;
    return (*c)["requests"].value(path, std::int64_t{0});
  }
  // Reads the file the App was given as prefs_path, so a test sees what was really saved.
  Prefs ReadPrefs() { return LoadPrefs((dir_ / "config" / "prefs.json").string()); }
  void WritePrefs(const Prefs& p) { SavePrefs((dir_ / "config" / "prefs.json").string(), p); }

  std::filesystem::path dir_;
  std::unique_ptr<devcloud::DevcloudProcess> cloud_;
  std::shared_ptr<MemKeys> keys_;
  std::unique_ptr<FakeHelper> helper_;
  std::unique_ptr<App> app_;
  std::string daemon_status_ = "enabled";
  std::function<std::chrono::system_clock::time_point()> now_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace tw::app::testing
