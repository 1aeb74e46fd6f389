#include "app/os/browser.h"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

TEST(Browser, OnlyWebAddressesReachTheOpener) {
  struct Case {
    const char* url;
    bool opened;
  };
  RecordingRunner runner;
  std::vector<std::vector<std::string>> want;
  for (const Case& c : {Case{"https://tarnwick.app/device?code=ABCD-1234", true}, Case{"HTTP://127.0.0.1:9/team", true},
                        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                        Case{"--help", false}, Case{"https://", false}, Case{"https:///path", false},
                        Case{"https://a.example/x y", false}, Case{"https://a.example/\n--x", false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.url);
    auto st = OpenInBrowser(runner, c.url);
    EXPECT_EQ(st.Ok(), c.opened);
    if (c.opened) want.push_back({"xdg-open", c.url});
  }
  EXPECT_EQ(runner.Commands(), want);
}

}  // namespace
}  // namespace tw::app
