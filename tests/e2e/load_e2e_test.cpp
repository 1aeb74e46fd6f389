// The real helper, started under the open-file limit a service manager leaves it (1024), carries
// two phones' 1,500 connections each at the same time and keeps answering its control socket.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "testing/gateway_config.h"
#include "testing/netns.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;

using namespace std::chrono_literals;

TEST(Load, ThreeThousandConnectionsUnderAServiceManagersFileLimit) {
  if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
  Topology topo(2);
  InternetServices inet;
  ASSERT_EQ(inet.Start(topo), "");
  const std::string dir = topo.Dir();
  topo.Exec(topo.Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
  const std::string sock = dir + "/helper.sock";
  Background helper(topo.Gw(),
                    {"prlimit", "--nofile=1024:", "env", "TARNWICK_CRASH_FILE=" + dir + "/crash.log", TW_HELPER_BIN,
                     "-socket", sock, "-state", dir + "/session.json"},
                    dir + "/helper.log");
  for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);

  config::Config c = GatewayConfig({{Topology::PhoneIp(0), "socks5://10.77.0.2:1080", "Phone A", 1, false},
                                     {Topology::PhoneIp(1), "http://user:s3cret@10.77.0.2:3128", "Phone B", 2, false}});
  ipc::Request start{"start"};
  start.config = c;
  auto r = ipc::Call(sock, start);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->ok) << r->error;

  constexpr int kPerPhone = 1500;
  std::vector<Background> phones;
  for (int i : {0, 1}) {
    phones.emplace_back(topo.Phone(i),
                        std::vector<std::string>{"python3", Tool("client.py"), "together", "web.test", "8080",
                                                 std::to_string(kPerPhone), "2000", "10"},
                        dir + "/phone" + std::to_string(i) + ".log");
  }
  // While they are all open, the control socket answers and counts them.
  std::int64_t most = 0;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    auto st = ipc::Call(sock, ipc::Request{"status"});
    ASSERT_TRUE(st) << "the helper stopped answering: " << st.error().message();
    ASSERT_TRUE(st->status);
    std::int64_t n = 0;
    for (const auto& l : st->status->lanes) n += l.conns;
    most = std::max(most, n);
    if (most >= 2 * kPerPhone) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(most, 2 * kPerPhone);
  for (auto& p : phones) {
    for (int i = 0; i < 240 && p.Running(); ++i) std::this_thread::sleep_for(500ms);
  }
  for (int i : {0, 1}) {
    std::string out = ReadFile(dir + "/phone" + std::to_string(i) + ".log");
    EXPECT_NE(out.find("open 1500\n"), std::string::npos) << "phone " << i << ": " << out;
    if (out.find("ok 1500 bad 0\n") == std::string::npos) {
      std::string log = ReadFile(dir + "/helper.log");
      ADD_FAILURE() << "phone " << i << ": " << out << "\nhelper log (end):\n"
                    << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
  }
  auto st = ipc::Call(sock, ipc::Request{"status"});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->status->running);
  std::string log = ReadFile(dir + "/helper.log");
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log.substr(0, 4000);
  (void)ipc::Call(sock, ipc::Request{"stop"});
}

}  // namespace
}  // namespace tw::e2e
