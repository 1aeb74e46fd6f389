/*
 * Tests the opener at three levels: which addresses are let through, using a recording launcher; a
 * real start, using a script named xdg-open placed first in PATH; and a program that does not
 * exist.
 */
#include "app/os/browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tw::app {
namespace {

TEST(Browser, OnlyWebAddressesReachTheOpener) {
  struct Case {
    const char* url;
    bool opened;
  };
  std::vector<std::vector<std::string>> got, want;
  Launcher record = [&](const std::vector<std::string>& argv) {
    got.push_back(argv);
    return Ok();
  };
  for (const Case& c : {Case{"https://tarnwick.app/device?code=ABCD-1234", true}, Case{"HTTP://127.0.0.1:9/team", true},
                        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                        Case{"--help", false}, Case{"https://", false}, Case{"https:///path", false},
                        Case{"https://a.example/x y", false}, Case{"https://a.example/\n--x", false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.url);
    auto st = OpenInBrowser(c.url, record);
    EXPECT_EQ(st.Ok(), c.opened);
    // The address is expected exactly as given, so "HTTP" keeps its capitals. Refused cases add
    // nothing here, so a launch for one of them would show as an extra entry in got.
    if (c.opened) want.push_back({"xdg-open", c.url});
  }
  EXPECT_EQ(got, want);
}

// A browser that stays in the foreground: the call returns without waiting for it, and it keeps
// running afterwards, in a session of its own.
TEST(Browser, OpenerThatStaysRunningIsLeftRunning) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-browser-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pid_file = dir / "pid";
  auto url_file = dir / "url";
  {
    std::ofstream f(dir / "xdg-open");
    // Each file is written under another name and then moved, so the test can't read half of one.
    // The URL comes before the pid, so it is complete once the pid shows up. The final exec keeps
    // the process id that was written.
    f << "#!/bin/sh\necho \"$1\" > '" << url_file.string() << ".part' && mv '" << url_file.string() << ".part' '"
      << url_file.string() << "'\necho $$ > '" << pid_file.string() << ".part' && mv '" << pid_file.string()
      << ".part' '" << pid_file.string() << "'\nexec sleep 600\n";
  }
  ::chmod((dir / "xdg-open").c_str(), 0755);
  // Copied into a string, because setenv may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  // Returns only after the exec, so PATH can be put back right away.
  auto st = OpenInBrowser("https://tarnwick.test/device?code=AB-12");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(st.Ok()) << st.error().message();

  pid_t pid = 0;
  for (int i = 0; i < 600 && pid == 0; ++i) {  // up to a minute on a loaded machine
    // While the file is missing pid stays 0, and the loop tries again.
    if (std::ifstream in(pid_file); in) in >> pid;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(pid, 0) << "the opener never ran";
  std::string url;
  std::ifstream(url_file) >> url;
  EXPECT_EQ(url, "https://tarnwick.test/device?code=AB-12");
  // Signal 0 is not delivered; it only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the opener was ended";
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "the opener shares our session";
  ::kill(pid, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(Browser, MissingOpenerIsAnError) {
  // A path with a slash is not looked up in PATH, so the exec itself fails and its errno comes
  // back through the pipe.
  auto st = SpawnDetached({"/nonexistent/tw-no-such-opener"});
  ASSERT_FALSE(st.Ok());
  EXPECT_NE(st.error().message().find("/nonexistent/tw-no-such-opener"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace tw::app
