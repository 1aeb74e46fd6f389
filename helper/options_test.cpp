#include "helper/options.h"

#include <gtest/gtest.h>

#include "helper/paths.h"

namespace tw::helper {
namespace {

TEST(Options, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string socket, config;
  } cases[] = {
      {{}, kDefaultSocket, ""},
      {{"-config", "a.json"}, kDefaultSocket, "a.json"},
      {{"--config", "a.json"}, kDefaultSocket, "a.json"},
      {{"-config=a.json"}, kDefaultSocket, "a.json"},
      {{"--config=a=b.json", "-socket", "/tmp/s"}, "/tmp/s", "a=b.json"},
      {{"-config="}, kDefaultSocket, ""},
      {{"-config", "x", "positional", "-socket", "/ignored"}, kDefaultSocket, "x"},
      {{"--", "-socket", "/ignored"}, kDefaultSocket, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions(c.args);
    ASSERT_TRUE(r.options) << ::testing::PrintToString(c.args) << r.message;
    EXPECT_EQ(r.options->socket, c.socket);
    EXPECT_EQ(r.options->config, c.config);
    EXPECT_EQ(r.options->state, kDefaultState);
  }
}

TEST(Options, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"---config", "x"}, 2, "bad flag syntax: ---config"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions(c.args);
    EXPECT_FALSE(r.options) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Options, UsageNamesEveryOption) {
  std::string u = Usage("tarnwick-helper");
  EXPECT_NE(u.find("control endpoint (unix socket / named pipe)"), std::string::npos);
  EXPECT_NE(u.find("base config for local (dev) mode"), std::string::npos);
  EXPECT_NE(u.find("where the cloud session is kept (root only)"), std::string::npos);
}

}  // namespace
}  // namespace tw::helper
