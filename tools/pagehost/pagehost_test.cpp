// pagehost on loopback: the token file it writes is readable by its user alone, and holds the
// token of the address it prints.
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "testing/netns.h"
#include "testing/spawn.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Pagehost, TokenFileIsTheUsersAlone) {
  fs::path dir = fs::temp_directory_path() / ("tw-pagehost-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const std::string token_file = (dir / "token").string(), log = (dir / "pagehost.log").string();
  // A file left by an earlier run, readable by everyone: replaced, not reused.
  std::ofstream(token_file) << "old\n";
  ::chmod(token_file.c_str(), 0644);
  const std::string home = (dir / "home").string();
  // Every outside endpoint points at a closed loopback port.
  auto pid = testbed::SpawnGroup({"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                  "XDG_DATA_HOME=" + home + "/.local/share", "XDG_STATE_HOME=" + home + "/.local/state",
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:", "TARNWICK_SOCKET=" + (dir / "none.sock").string(),
                                  "TARNWICK_CLOUD_URL=http://127.0.0.1:1/api", "TARNWICK_BUDDY_URL=http://127.0.0.1:1/buddy",
                                  TW_PAGEHOST_BIN, "--listen", "127.0.0.1:0", "--token-file", token_file},
                                 {.out_path = log});
  ASSERT_TRUE(pid) << pid.error().message();
  std::string printed;
  const std::regex url_re("pagehost: http://127\\.0\\.0\\.1:[0-9]+/#token=([0-9a-f]+)");
  for (auto until = std::chrono::steady_clock::now() + 60s; printed.empty() && std::chrono::steady_clock::now() < until;) {
    std::smatch m;
    std::string text = testbed::ReadFile(log);
    if (std::regex_search(text, m, url_re)) printed = m[1];
    if (printed.empty()) std::this_thread::sleep_for(50ms);
  }
  ::kill(-*pid, SIGTERM);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  ASSERT_FALSE(printed.empty()) << testbed::ReadFile(log);

  struct stat st {};
  ASSERT_EQ(::lstat(token_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testbed::ReadFile(token_file), printed + "\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw
