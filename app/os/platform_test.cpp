#include "app/os/platform.h"

#include <gtest/gtest.h>

#include <map>

namespace tw::app {
namespace {

TEST(UserFolders, XdgDirectoryElseUnderTheHome) {
  struct Case {
    const char* value;
    const char* home;
    std::string want;
  };
  for (const Case& c : {Case{"/x/state", "/home/u", "/x/state"}, Case{nullptr, "/home/u", "/home/u/.local/state"},
                        Case{"", "/home/u", "/home/u/.local/state"},
                        Case{"relative/state", "/home/u", "/home/u/.local/state"},
                        Case{"/x/state", "", "/x/state"}, Case{nullptr, "", ""}}) {
    std::map<std::string, const char*> env{{"XDG_STATE_HOME", c.value}};
    GetEnv getenv = [&](const char* n) { return env[n]; };
    EXPECT_EQ(XdgDir("XDG_STATE_HOME", c.home, ".local/state", getenv), c.want)
        << (c.value ? c.value : "(unset)") << " home " << c.home;
  }
}

TEST(UserFolders, HomeFromTheEnvironmentElseTheUserDatabase) {
  std::map<std::string, const char*> env{{"HOME", "/home/u"}};
  auto home = HomeDir([&](const char* n) { return env[n]; });
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, "/home/u");
  // An empty $HOME is no home: the user database answers, as every default path asks it.
  env["HOME"] = "";
  auto db = HomeDir([&](const char* n) { return env[n]; });
  ASSERT_TRUE(db);
  EXPECT_EQ(db->front(), '/');
  EXPECT_EQ(XdgDir("XDG_CONFIG_HOME", ".config", [&](const char* n) { return env[n]; }), *db + "/.config");
}

}  // namespace
}  // namespace tw::app
