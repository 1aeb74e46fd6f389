// The desktop program's command line as its user runs it: an ordinary user with a Secret Service
// of its own drives the real root helper in the gateway namespace through the control socket,
// against devcloud in the "internet" namespace, and a phone's page comes through its lane's proxy.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/json.h"
#include "core/ipc/ipc.h"
#include "testing/cloud_gateway.h"
#include "testing/secret_service.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;
using namespace std::chrono_literals;
using json::Value;

constexpr uid_t kOperator = 65534;  // the user who installed the helper (the keyring needs a user database entry)
constexpr uid_t kStranger = 47111;  // anyone else on the computer

class AppCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    if (auto why = SecretService::Missing(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(2);
    ASSERT_EQ(inet_.Start(*topo_), "");
    PrepareGateway(*topo_);
    dir_ = topo_->Dir();
    ::chmod(dir_.c_str(), 0755);  // the operator reaches the socket beneath
    sock_ = dir_ + "/run/tarnwick.sock";
    log_ = dir_ + "/helper.log";

    Value seed = {{"users", {{{"email", "ann@example.com"}}}},
                  {"teams",
                   {{{"id", "team-1"},
                     {"name", "Test Team"},
                     {"members", {{{"email", "ann@example.com"}, {"role", "owner"}}}},
                     {"lanes", {{{"lane", 1}, {"phone_ip", Topology::PhoneIp(0)}, {"label", "Phone A"},
                                 {"proxy_url", "socks5://10.77.0.2:1080"}}}}}}},
                  {"proxy_pool", {{{"proxy_url", "http://user:s3cret@10.77.0.2:3128"}, {"country", "DE"}}}}};
    auto dc = StartInternetDevcloud(*topo_, seed);
    ASSERT_TRUE(dc) << dc.error().message();
    cloud_ = std::move(*dc);

    auto ss = SecretService::Start({.uid = kOperator});
    ASSERT_TRUE(ss) << ss.error().message();
    keyring_ = std::move(*ss);

    StartHelper();
  }

  // As the service manager does at boot and after the helper exits.
  void StartHelper() {
    helper_ = StartGatewayHelper(*topo_, TW_HELPER_BIN, sock_, log_,
                                 {"TARNWICK_PROBE_NAMES=localhost", "TARNWICK_EXIT_ECHO_URLS=http://web.test:8080/whoami"},
                                 {"-operator", std::to_string(kOperator)});
    if (!WaitForHelper(sock_)) FAIL() << "the helper did not open its control socket";
  }

  void TearDown() override {
    if (!topo_) return;
    (void)ipc::Call(sock_, ipc::Request{"stop"});
    helper_.Stop();
  }

  struct Run {
    int code = -1;
    std::string out, err;
  };

  // `Tarnwick --cli ARGS` as the operator (or another user) in the gateway namespace.
  Run Cli(std::vector<std::string> args, uid_t uid = kOperator) {
    std::vector<std::string> argv;
    if (uid == kOperator) {
      argv = keyring_->AsUser();
    } else {
      argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--"};
    }
    argv.push_back("env");
    if (uid == kOperator) {
      for (const auto& e : keyring_->Env()) argv.push_back(e);
    } else {
      argv.push_back("HOME=/nonexistent");
    }
    argv.push_back("TARNWICK_SOCKET=" + sock_);
    argv.push_back("TARNWICK_CLOUD_URL=" + cloud_->BaseURL() + "/api");
    argv.push_back(TW_APP_BIN);
    argv.push_back("--cli");
    for (auto& a : args) argv.push_back(std::move(a));
    auto out = topo_->Exec(topo_->Gw(), argv, 60);
    return {out.exit_code, out.out, out.err};
  }

  static Value Json(const std::string& text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
  }

  std::string Who(int i) { return WhoSeesPhone(*topo_, i); }

  // The pending sign-in's code, once the service has one.
  std::string PendingCode() {
    for (int i = 0; i < 200; ++i) {
      auto st = cloud_->Control("state");
      if (st) {
        for (const auto& c : (*st)["device_codes"]) {
          if (c["state"] == "pending") return c["code"].get<std::string>();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  std::unique_ptr<Topology> topo_;
  InternetServices inet_;
  std::unique_ptr<devcloud::DevcloudProcess> cloud_;
  std::unique_ptr<SecretService> keyring_;
  Background helper_;
  std::string dir_, sock_, log_;
};

TEST_F(AppCli, SignInAddAPhoneRouteItRemoveItSignOut) {
  ASSERT_TRUE(cloud_->Control("settings", {{"device_interval", 2}, {"device_expires_in", 600}}));

  // signin: the code and the page, then the approval in the browser, then the account.
  Run signin;
  std::thread t([&] { signin = Cli({"signin"}); });
  std::string code = PendingCode();
  if (!code.empty()) {
    EXPECT_TRUE(cloud_->Control("device/approve", {{"code", code}, {"email", "ann@example.com"}}));
  }
  t.join();
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(signin.code, 0) << signin.out << signin.err;
  std::string head = "CODE " + code + "\nOpen " + cloud_->BaseURL() + "/device?code=" + code + "\n";
  ASSERT_TRUE(signin.out.starts_with(head)) << signin.out;
  EXPECT_NE(signin.out.find("\"state\": \"done\""), std::string::npos) << signin.out;
  EXPECT_NE(signin.out.find("\"signedIn\": true"), std::string::npos) << signin.out;
  // The key went into the user's Secret Service, and only there.
  auto key = keyring_->Run({"secret-tool", "lookup", "service", "com.tarnwick.app", "account", "device-key"});
  ASSERT_EQ(key.exit_code, 0) << key.err;
  EXPECT_TRUE(key.out.starts_with("dk_")) << key.out;
  EXPECT_FALSE(std::filesystem::exists(keyring_->Home() + "/.local/share/Tarnwick/device-key"));
  EXPECT_EQ(signin.out.find(key.out), std::string::npos);

  // status: the account with its team, the helper idle.
  Run status = Cli({"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  Value st = Json(status.out);
  EXPECT_EQ(st["account"]["team"]["id"], "team-1");
  EXPECT_EQ(st["account"]["problem"], "");
  EXPECT_EQ(st["helper"]["connected"], true) << status.out;
  EXPECT_EQ(st["helper"]["running"], false);
  EXPECT_EQ(st["helper"]["version"], "0.2.7");
  EXPECT_FALSE(st["helper"].contains("error")) << status.out;

  Run add = Cli({"add-phone", Topology::PhoneIp(1), "Phone B"});
  ASSERT_EQ(add.code, 0) << add.out << add.err;
  Value added = Json(add.out);
  EXPECT_EQ(added["created"], true);
  EXPECT_EQ(added["status"], "ready");
  EXPECT_EQ(added["lane"]["label"], "Phone B");
  std::int64_t lane = added["lane"]["lane"].get<std::int64_t>();

  // Another DNS server holds port 53 on the LAN address: the start fails and says so by its code.
  {
    const std::string held = dir_ + "/dns53.log";
    Background dns(topo_->Gw(),
                   {"python3", "-c",
                    std::string("import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('") +
                        Topology::kGwLan + "',53))\nprint('bound',flush=True)\ntime.sleep(600)"},
                   held);
    for (int i = 0; i < 200 && ReadFile(held).find("bound") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(ReadFile(held).find("bound"), std::string::npos) << ReadFile(held);
    Run taken = Cli({"start"});
    EXPECT_EQ(taken.code, 1) << taken.out << taken.err;
    Value refused = Json(taken.out);
    EXPECT_EQ(refused["running"], false);
    EXPECT_EQ(refused["code"], "dns_port_in_use") << taken.out;
    EXPECT_EQ(refused["problem"], "dns_port_in_use");
    EXPECT_NE(taken.err.find("already runs a DNS server (port 53)"), std::string::npos) << taken.err;
    EXPECT_EQ(Who(0), "");
  }

  Run start = Cli({"start"});
  ASSERT_EQ(start.code, 0) << start.out << start.err;
  Value started = Json(start.out);
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["mode"], "cloud");
  EXPECT_EQ(started["lanes"].size(), 2u) << start.out;
  EXPECT_EQ(Who(0), "10.77.0.2");  // SOCKS5 proxy
  EXPECT_EQ(Who(1), "10.77.0.3");  // the HTTP proxy the service gave the new phone

  // remove-phone: the helper picks the change up through "reload" at once.
  Run remove = Cli({"remove-phone", std::to_string(lane)});
  EXPECT_EQ(remove.code, 0);
  EXPECT_EQ(remove.out, "removed\n");
  auto now = ipc::Call(sock_, ipc::Request{"status"});
  ASSERT_TRUE(now && now->status);
  EXPECT_EQ(now->status->lanes.size(), 1u);
  EXPECT_EQ(Who(1), "");  // cut off
  EXPECT_EQ(Who(0), "10.77.0.2");

  // Another user of this computer is refused by the helper.
  Run stranger = Cli({"status"}, kStranger);
  EXPECT_EQ(stranger.code, 0) << stranger.err;
  Value other = Json(stranger.out);
  EXPECT_EQ(other["helper"]["connected"], true);
  EXPECT_EQ(other["helper"]["error"], "unauthorized");
  EXPECT_EQ(other["account"]["signedIn"], false);

  Run stop = Cli({"stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(Json(stop.out)["running"], false);
  EXPECT_EQ(Who(0), "");

  EXPECT_EQ(other["helper"]["code"], "unauthorized");
  EXPECT_NE(stranger.err.find("Join the group tarnwick"), std::string::npos) << stranger.err;

  // restart-helper: the helper exits; here no service manager runs it, so the command says that
  // nothing starts it again and fails (the test then starts it, as a service manager would).
  Run restart = Cli({"restart-helper"});
  EXPECT_EQ(restart.code, 1) << restart.err;
  EXPECT_NE(restart.err.find("nothing will start it again"), std::string::npos) << restart.err;
  EXPECT_EQ(Json(restart.out)["connected"], true);
  for (int i = 0; i < 100 && helper_.Running(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(helper_.Running());
  EXPECT_EQ(Json(Cli({"status"}).out)["helper"]["connected"], false);
  StartHelper();
  EXPECT_EQ(Json(Cli({"status"}).out)["helper"]["connected"], true);

  Run signout = Cli({"signout"});
  EXPECT_EQ(signout.code, 0);
  Value out = Json(signout.out);
  EXPECT_EQ(out["signedIn"], false);
  EXPECT_NE(keyring_->Run({"secret-tool", "lookup", "service", "com.tarnwick.app", "account", "device-key"}).exit_code, 0);
  auto prefs = json::Parse(ReadFile(keyring_->Home() + "/.config/Tarnwick/prefs.json"));
  ASSERT_TRUE(prefs);
  EXPECT_EQ((*prefs)["email"], "ann@example.com");
  EXPECT_EQ((*prefs)["team_id"], "");

  // Nothing of the key or the proxy password in the helper's log.
  std::string text = ReadFile(log_);
  EXPECT_EQ(text.find(key.out.substr(0, key.out.find('\n'))), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace tw::e2e
