/*
 * Runs tables of argument lists through ParseOptions and compares the resulting options, or the
 * exit code and message. The operator cases go one step further and pass the parsed options to
 * OperatorUid with a fake environment. Uid mistakes on the command line are therefore tested as
 * parse errors, and those in the environment as errors of OperatorUid.
 */
#include "helper/options.h"

#include <gtest/gtest.h>

#include "helper/paths.h"

namespace tw::helper {
namespace {

TEST(Options, Forms) {
  // Only the first = separates name from value, so --config=a=b.json gives a=b.json. A plain word
  // or -- ends the options, which is why a -socket behind it leaves the default in place.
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
    // Absent must stay distinguishable from empty, since OperatorUid consults the environment only
    // for an absent option.
    EXPECT_EQ(r.options->operator_uid, std::nullopt);
  }
}

// The option wins over TARNWICK_OPERATOR, given empty it names no one; empty or unset names no one.
TEST(Options, Operator) {
  struct Case {
    std::vector<std::string> args;
    const char* env;  // TARNWICK_OPERATOR; nullptr: unset
    std::optional<std::uint32_t> want;
    std::string error;
  } cases[] = {
      {{}, nullptr, std::nullopt, ""},
      {{}, "", std::nullopt, ""},
      {{}, "1000", 1000, ""},
      {{"-operator", "1001"}, nullptr, 1001, ""},
      {{"--operator=1001"}, "1000", 1001, ""},
      {{"-operator="}, "1000", std::nullopt, ""},
      {{"-operator", "0"}, nullptr, 0, ""},
      {{"-operator", "4294967294"}, nullptr, 4294967294u, ""},
      {{}, "abc", std::nullopt, "TARNWICK_OPERATOR: invalid uid \"abc\""},
      {{}, " 1000", std::nullopt, "TARNWICK_OPERATOR: invalid uid \" 1000\""},
      {{}, "4294967295", std::nullopt, "TARNWICK_OPERATOR: invalid uid \"4294967295\""},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions(c.args);
    // Every row has to parse; a bad -operator value would stop here and never reach OperatorUid.
    ASSERT_TRUE(r.options) << ::testing::PrintToString(c.args) << r.message;
    auto uid = OperatorUid(*r.options, [&](const char* n) { return std::string_view(n) == "TARNWICK_OPERATOR" ? c.env : nullptr; });
    if (!c.error.empty()) {
      ASSERT_FALSE(uid) << ::testing::PrintToString(c.args);
      EXPECT_EQ(uid.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(uid) << uid.error().message();
    // The outer result says that the call succeeded, the inner optional whether there is an
    // operator; uid 0 is a value and not the same as none.
    EXPECT_EQ(*uid, c.want) << ::testing::PrintToString(c.args) << " " << (c.env ? c.env : "(unset)");
  }
}

TEST(Options, HelpAndErrors) {
  // The row -operator -1 shows that the next argument is consumed even with a leading dash, so the
  // complaint is about the value and not about an unknown option. 99999999999 does not fit into 32
  // bits.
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
      {{"-operator", "alice"}, 2, "invalid value \"alice\" for flag -operator: parse error"},
      {{"-operator", "-1"}, 2, "invalid value \"-1\" for flag -operator: parse error"},
      {{"-operator=+5"}, 2, "invalid value \"+5\" for flag -operator: parse error"},
      {{"-operator", "99999999999"}, 2, "invalid value \"99999999999\" for flag -operator: parse error"},
      {{"-operator"}, 2, "flag needs an argument: -operator"},
  };
  for (const auto& c : cases) {
    auto r = ParseOptions(c.args);
    EXPECT_FALSE(r.options) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Options, UsageNamesEveryOption) {
  // The fragments searched for leave out the defaults, because the state path differs between
  // platforms.
  std::string u = Usage("tarnwick-helper");
  EXPECT_NE(u.find("control endpoint (unix socket / named pipe)"), std::string::npos);
  EXPECT_NE(u.find("base config for local (dev) mode"), std::string::npos);
  EXPECT_NE(u.find("where the cloud session is kept (root only)"), std::string::npos);
  EXPECT_NE(u.find("-operator string\n    \tuid of the user who installed the helper (admitted besides root and the "
                   "group tarnwick)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tw::helper
