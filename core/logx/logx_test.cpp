/*
 * Checks the finished log lines by catching them in a sink instead of letting them reach standard
 * error. Each fixture test logs through the public templates, so formatting, escaping, time stamp
 * and line ending are tested together. Time stamps are matched by shape, as they come from the
 * real clock. The limiter is driven with made-up times and needs no waiting.
 */
#include "core/logx/logx.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace tw::logx {
namespace {

class Captured : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view is copied into a string, since it need not outlive the call.
    SetSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The sink holds a pointer to this fixture and must be gone before the fixture is.
  void TearDown() override { ResetSink(); }
  std::vector<std::string> lines_;
};

TEST_F(Captured, LevelledLineShape) {
  Warn("tun: {} {}", "x", 3);
  Info("ipc: hello");
  Error("e");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines_[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} WARN  tun: x 3\n)"))) << lines_[0];
  EXPECT_TRUE(std::regex_match(lines_[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} INFO  ipc: hello\n)"))) << lines_[1];
  EXPECT_TRUE(std::regex_match(lines_[2], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} ERROR e\n)"))) << lines_[2];
}

TEST_F(Captured, DebugIsBelowTheThreshold) {
  Debug("never {}", 1);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Captured, ControlPlaneLineShape) {
  Printf("helper: start v{}", "0.2.7");
  Printf("already ends\n");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines_[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d helper: start v0\.2\.7\n)")))
      << lines_[0];
  // The date and time take 19 characters: 10 for the date, a space and 8 for the time. No second
  // line break is added to a message that has one.
  EXPECT_EQ(lines_[1].substr(19), " already ends\n");
}

TEST(Format, PadsTheLevelWord) {
  // INFO is padded to five characters before the separating space, hence two spaces; DEBUG fills
  // the width.
  EXPECT_EQ(FormatLevelled("01:02:03.004", Level::kInfo, "m"), "01:02:03.004 INFO  m\n");
  EXPECT_EQ(FormatLevelled("01:02:03.004", Level::kDebug, "m"), "01:02:03.004 DEBUG m\n");
}

}  // namespace
}  // namespace tw::logx

namespace tw::logx {
namespace {

// A value can never end a line or forge another: its control characters are escaped, whatever
// kind of text it is; the format's own text and text marked verbatim stay as they are.
TEST_F(Captured, ValuesCannotForgeLines) {
  std::string label = "Phone 1\n12:00:00.000 INFO  forged";
  // The arguments differ in type on purpose: string, view, character array and Error must all end
  // up escaped.
  Warn("router: {} {} {} {}", label, std::string_view("tab\there"), "esc\x1b[0m",
       tw::Error("proxy said \"no\"\r\nX: y"));
  Printf("cloud: {}", std::string("bell\a del\x7f"));
  Info("firewall: rules\n{}", Verbatim{"line one\nline two"});
  // Escaping comes before padding: the tab becomes two characters, so the text is four wide and
  // gets four spaces.
  Info("pad [{:<8}]", "a\tb");
  // The value's final line break is dropped, not escaped; the one expected below is the logger's
  // own.
  Warn("tun: {}", "RTNETLINK answers: File exists\n");
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_NE(lines_[0].find(R"(router: Phone 1\n12:00:00.000 INFO  forged tab\there esc\x1b[0m proxy said "no"\r\nX: y)"),
            std::string::npos)
      << lines_[0];
  EXPECT_EQ(std::count(lines_[0].begin(), lines_[0].end(), '\n'), 1);
  EXPECT_NE(lines_[1].find(R"(cloud: bell\x07 del\x7f)"), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[2].find("firewall: rules\nline one\nline two\n"), std::string::npos) << lines_[2];
  EXPECT_NE(lines_[3].find(R"(pad [a\tb    ])"), std::string::npos) << lines_[3];
  EXPECT_NE(lines_[4].find("tun: RTNETLINK answers: File exists\n"), std::string::npos) << lines_[4];
}

TEST(Limiter, OneLinePerIntervalWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  Limiter lim(10s);
  const Limiter::Clock::time_point t0{};
  struct Step {
    Limiter::Clock::duration at;
    bool allowed;
    std::uint64_t held;  // when allowed
  };
  // At 10s the calls at 1s and 9s are reported as 2; at 30s only the one at 11s is left to report.
  const Step steps[] = {{0s, true, 0}, {1s, false, 0}, {9s, false, 0}, {10s, true, 2},
                        {11s, false, 0}, {30s, true, 1}, {45s, true, 0}};
  for (const auto& s : steps) {
    // The 99 shows up in the check if an allowed call fails to set the count.
    std::uint64_t held = 99;
    EXPECT_EQ(lim.Allow(held, t0 + s.at), s.allowed) << s.at.count();
    if (s.allowed) {
      EXPECT_EQ(held, s.held) << s.at.count();
    }
  }
}

}  // namespace
}  // namespace tw::logx
