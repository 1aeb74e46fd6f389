// The page in a real browser: headless Chromium, driven by Playwright, against pagehost (the real
// App), devcloud and the real helper, all in the gateway namespace of a namespace LAN. The browser
// script (browser.mjs) walks the screens as a user would and leaves a screenshot of each.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/base/json.h"
#include "core/ipc/ipc.h"
#include "testing/cloud_gateway.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;
using namespace std::chrono_literals;
using json::Value;

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "browser test skipped: " << why;
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "browser test skipped: chromium is not installed";
    if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "browser test skipped: zbar-tools is not installed";
    if (!std::filesystem::exists(std::string(TW_UI_DIR) + "/node_modules/playwright-core")) {
      GTEST_SKIP() << "browser test skipped: run npm ci in tests/ui";
    }
    topo_ = std::make_unique<Topology>(2);
    ASSERT_EQ(inet_.Start(*topo_), "");
    PrepareGateway(*topo_);
    dir_ = topo_->Dir();
    sock_ = dir_ + "/helper.sock";
    // Programs in the gateway namespace ask no resolver outside the test (reverse names of phones).
    std::filesystem::create_directories("/etc/netns/" + topo_->Gw());
    std::ofstream("/etc/netns/" + topo_->Gw() + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    std::filesystem::create_directories(dir_ + "/home");

    Value seed = {{"users", {{{"email", "ann@example.com"}}}},
                  {"teams",
                   {{{"id", "team-1"},
                     {"name", "Night Shift"},
                     {"members", {{{"email", "ann@example.com"}, {"role", "owner"}}}},
                     {"lanes", {{{"lane", 1}, {"phone_ip", Topology::PhoneIp(0)}, {"label", "Phone A"},
                                 {"proxy_url", "socks5://10.77.0.2:1080"}, {"country", "US"}}}}},
                    {{"id", "team-2"},
                     {"name", "Day Shift"},
                     {"members", {{{"email", "ann@example.com"}, {"role", "operator"}}}},
                     {"lanes", Value::array()}}}},
                  {"proxy_pool", {{{"proxy_url", "http://user:s3cret@10.77.0.2:3128"}, {"country", "DE"}}}},
                  {"settings", {{"device_interval", 2}, {"device_expires_in", 600}}}};
    auto dc = StartInternetDevcloud(*topo_, seed);
    ASSERT_TRUE(dc) << dc.error().message();
    cloud_ = std::move(*dc);

    StartHelper(HelperArgs());

    std::string home = dir_ + "/home";
    std::vector<std::string> argv;
    if (PageUid() != 0) {
      // An ordinary user: reaches the socket in the test's folder and owns its home.
      ::chmod(dir_.c_str(), 0711);
      std::filesystem::create_directories(home + "/.config");
      for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
        (void)::chown(e.path().c_str(), PageUid(), PageUid());
      }
      (void)::chown(home.c_str(), PageUid(), PageUid());
      argv = {"setpriv", "--reuid=" + std::to_string(PageUid()), "--regid=" + std::to_string(PageUid()),
              "--clear-groups", "--"};
    }
    std::vector<std::string> page_argv = {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                        "XDG_DATA_HOME=" + home + "/.local/share", "XDG_STATE_HOME=" + home + "/.local/state",
                        "DBUS_SESSION_BUS_ADDRESS=disabled:", "TARNWICK_SOCKET=" + sock_,
                        "TARNWICK_CLOUD_URL=" + cloud_->BaseURL() + "/api", "TARNWICK_BUDDY_URL=http://10.77.0.2:8080/buddy",
                        TW_PAGEHOST_BIN, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), page_argv.begin(), page_argv.end());
    page_ = Background(topo_->Gw(), argv, dir_ + "/pagehost.log");
    std::regex url_re("pagehost: (http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]+)");
    for (int i = 0; i < 200 && url_.empty(); ++i) {
      std::smatch m;
      std::string log = ReadFile(dir_ + "/pagehost.log");
      if (std::regex_search(log, m, url_re)) url_ = m[1];
      if (url_.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(url_.empty()) << ReadFile(dir_ + "/pagehost.log");
  }

  // Who runs the page's native side, and the helper's arguments.
  virtual uid_t PageUid() { return 0; }
  virtual std::vector<std::string> HelperArgs() { return {}; }

  void StartHelper(const std::vector<std::string>& args) {
    helper_ = StartGatewayHelper(*topo_, TW_HELPER_BIN, sock_, dir_ + "/helper.log",
                                 {"TARNWICK_PROBE_NAMES=localhost", "TARNWICK_EXIT_ECHO_URLS=http://web.test:8080/whoami"},
                                 args);
    ASSERT_TRUE(WaitForHelper(sock_)) << ReadFile(dir_ + "/helper.log");
  }

  // node SCRIPT with the page's address, the service and the screenshot folder, plus `env`.
  ProcessOutput Node(const std::string& script, std::vector<std::string> env) {
    std::filesystem::create_directories(TW_SCREENSHOT_DIR);
    std::vector<std::string> argv = {"env", "PAGE_URL=" + url_, "CLOUD_URL=" + cloud_->BaseURL(),
                                     "SHOTS=" + std::string(TW_SCREENSHOT_DIR)};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"node", std::string(TW_UI_DIR) + "/" + script});
    return topo_->Exec(topo_->Gw(), argv, 600);
  }

  void TearDown() override {
    if (!topo_) return;
    page_.Stop();
    (void)ipc::Call(sock_, ipc::Request{"stop"});
    helper_.Stop();
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + topo_->Gw(), ec);
  }

  std::unique_ptr<Topology> topo_;
  InternetServices inet_;
  std::unique_ptr<devcloud::DevcloudProcess> cloud_;
  Background helper_, page_;
  std::string dir_, sock_, url_;
};

TEST_F(Browser, ASignInToAPhoneThatIsRoutedAndBack) {
  auto out = Node("browser.mjs", {"PHONE_NS=" + topo_->Phone(1), "ROUTER_NS=" + topo_->Phone(0),
                                  "RA_TOOL=" + Tool("ra_send.py"), "CLIENT_TOOL=" + Tool("client.py"),
                                  "SYN_FLOOD_TOOL=" + Tool("syn_flood.py"), "PHONE_DEV=eth0",
                                  "HELPER_PID=" + std::to_string(helper_.Pid()), "INET_NS=" + topo_->Inet(),
                                  "HELPER_SOCK=" + sock_});
  EXPECT_EQ(out.exit_code, 0) << out.out << "\n" << out.err << "\n--- pagehost:\n" << ReadFile(dir_ + "/pagehost.log");
  std::cout << out.out;
  // The settings' switch reached the helper.
  EXPECT_NE(ReadFile(dir_ + "/helper.log").find("helper: health reports off"), std::string::npos);
}

// The page run by an ordinary user against a helper started by hand (no service unit), which first
// admits that user as its operator and then, started again without, refuses it.
class BrowserStates : public Browser {
 protected:
  static constexpr uid_t kUser = 65534;
  uid_t PageUid() override { return kUser; }
  std::vector<std::string> HelperArgs() override { return {"-operator", std::to_string(kUser)}; }
};

TEST_F(BrowserStates, ByHandOfflineStartAndNotAdmitted) {
  auto admitted = Node("states.mjs", {"PHASE=admitted"});
  EXPECT_EQ(admitted.exit_code, 0) << admitted.out << "\n" << admitted.err << "\n--- pagehost:\n"
                                   << ReadFile(dir_ + "/pagehost.log");
  std::cout << admitted.out;

  (void)ipc::Call(sock_, ipc::Request{"stop"});
  helper_.Stop();
  StartHelper({});  // no operator: this user is not admitted
  auto refused = Node("states.mjs", {"PHASE=refused"});
  EXPECT_EQ(refused.exit_code, 0) << refused.out << "\n" << refused.err;
  std::cout << refused.out;
}

}  // namespace
}  // namespace tw::e2e
