// The real window under a virtual display: the page renders from memory, one call goes through the
// page's message channel and back, and a screenshot of the overview is left for a person to look at,
// for each state of the helper: none, one that does not admit this user, one run by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/ops/testing/wired_app.h"
#include "core/base/process.h"
#include "core/base/version.h"
#include "tools/devcloud/devcloud_process.h"

namespace tw::app {
namespace {

struct WindowCase {
  const char* name;                               // also the screenshot's: window-NAME.png
  std::optional<ipc::Response> answer;            // the helper's answer to every request; none: no helper
  std::vector<std::string> shows, never_shows;    // in the page's text
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, RendersThePageAndAnswersItsCalls) {
  const WindowCase& c = GetParam();
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  auto dir = std::filesystem::temp_directory_path() / ("tw-window-" + std::to_string(::getpid()) + "-" + c.name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "data/Tarnwick");
  std::filesystem::create_directories(dir / "config/Tarnwick");

  json::Value seed{{"users", {{{"email", "ann@example.com"}, {"device_keys", {"dk_ann"}}}}},
                   {"teams",
                    {{{"id", "team-1"},
                      {"name", "First Team"},
                      {"members", {{{"email", "ann@example.com"}, {"role", "owner"}}}},
                      {"lanes", {{{"lane", 1}, {"phone_ip", "192.168.77.50"}, {"label", "Phone A"}}}}}}}};
  std::ofstream(dir / "seed.json") << json::Dump(seed);
  auto dc = devcloud::DevcloudProcess::Start({.seed = (dir / "seed.json").string(), .log_path = (dir / "devcloud.log").string()});
  ASSERT_TRUE(dc) << dc.error().message();
  // Signed in already: the key where the app keeps it without a Secret Service, the team chosen.
  std::ofstream(dir / "data/Tarnwick/device-key") << "dk_ann";
  ::chmod((dir / "data/Tarnwick/device-key").c_str(), 0600);
  std::ofstream(dir / "config/Tarnwick/prefs.json") << R"({"team_id":"team-1","email":"ann@example.com"})";

  std::optional<testing::FakeHelper> helper;
  if (c.answer) helper.emplace((dir / "helper.sock").string(), [&c](const ipc::Request&) { return *c.answer; });

  std::string shot = std::string(TW_SCREENSHOT_DIR) + "/window-" + c.name + ".png";
  std::filesystem::create_directories(TW_SCREENSHOT_DIR);
  std::filesystem::remove(shot);
  Command cmd;
  cmd.argv = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", TW_APP_BIN};
  cmd.extra_env = {"HOME=" + dir.string(),
                   "XDG_DATA_HOME=" + (dir / "data").string(),
                   "XDG_CONFIG_HOME=" + (dir / "config").string(),
                   "XDG_CACHE_HOME=" + (dir / "cache").string(),
                   "XDG_STATE_HOME=" + (dir / "state").string(),
                   "DBUS_SESSION_BUS_ADDRESS=disabled:",
                   "TARNWICK_SOCKET=" + (dir / "helper.sock").string(),
                   "TARNWICK_CLOUD_URL=" + (*dc)->BaseURL() + "/api",
                   "TARNWICK_WINDOW_SNAPSHOT=" + shot};
  cmd.timeout = std::chrono::seconds(120);
  auto out = tw::Run(cmd);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("window: Version through the page's channel: \"0.2.7\""), std::string::npos) << out.out << out.err;
  EXPECT_NE(out.out.find("window: page rendered: tarnwick / "), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("/ 0 elements"), std::string::npos) << out.out;
  for (const auto& words : c.shows) EXPECT_NE(out.out.find(words), std::string::npos) << words << "\n" << out.out;
  for (const auto& words : c.never_shows) EXPECT_EQ(out.out.find(words), std::string::npos) << words << "\n" << out.out;
  ASSERT_TRUE(std::filesystem::exists(shot)) << out.out << out.err;
  EXPECT_GT(std::filesystem::file_size(shot), 5000u);
  // The web view kept its data where the reset looks for it.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/Tarnwick/WebKit") || std::filesystem::exists(dir / "cache/Tarnwick/WebKit"));
  helper.reset();
  std::filesystem::remove_all(dir);
}

ipc::Response Standby() {
  ipc::StatusReply st;
  st.version = kVersion;
  return ipc::Response{true, "", st};
}

// Words of macOS that Linux never shows.
const std::vector<std::string> kMacWords = {"approve", "System Settings", "this Mac"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    States, Window,
    ::testing::Values(
        WindowCase{"overview", std::nullopt,
                   {"The helper isn't connected.", "The helper isn't running on this computer. Open Settings to install it",
                    "Install helper"},
                   kMacWords},
        WindowCase{"not-admitted", ipc::Response{false, "unauthorized", std::nullopt},
                   {"This user isn't admitted by the helper.", "Join the group tarnwick", "code: unauthorized",
                    "NOT ADMITTED"},
                   With({"Start routing", "Stop routing", "Install helper"}, kMacWords)},
        WindowCase{"by-hand", Standby(), {"Ready when you are.", "Start routing", "Helper connected"},
                   With({"Install helper", "ERROR"}, kMacWords)}),
    [](const ::testing::TestParamInfo<WindowCase>& info) {
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

}  // namespace
}  // namespace tw::app
