#include "core/internal/engine/dial_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logx/logx.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using netstack::Instant;

class DialLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([this](std::string_view line) {
      // Without the time of day in front: "WARN  netstack: ...".
      std::string l(line);
      auto at = l.find("WARN  ");
      lines_.push_back(at == std::string::npos ? l : l.substr(at + 6));
      if (!lines_.back().empty() && lines_.back().back() == '\n') lines_.back().pop_back();
    });
  }
  void TearDown() override { logx::ResetSink(); }
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

  Instant t0_ = Instant{} + 1000s;
  std::vector<std::string> lines_;
};

TEST_F(DialLogTest, OneLinePerPhoneAndCauseEachIntervalWithTheCount) {
  DialLog log(10s);
  const std::string refused = "dial tcp 10.0.0.1:1080: connect: connection refused";
  // A phone retrying against a refusing proxy: the first failure is written at once.
  log.Failed("192.168.1.50", "A", "a.test:443", refused, t0_);
  EXPECT_EQ(Take(), std::vector<std::string>{"netstack: 192.168.1.50 [A] dial a.test:443: " + refused});
  for (int i = 1; i <= 500; ++i) log.Failed("192.168.1.50", "A", "b.test:443", refused, t0_ + i * 10ms);
  // Another cause of the same phone, and another phone with the same cause, are lines of their own.
  log.Failed("192.168.1.50", "A", "b.test:443", "proxy CONNECT failed: 502 Bad Gateway", t0_ + 1s);
  log.Failed("192.168.1.51", "B", "c.test:80", refused, t0_ + 2s);
  EXPECT_EQ(Take(), (std::vector<std::string>{
                        "netstack: 192.168.1.50 [A] dial b.test:443: proxy CONNECT failed: 502 Bad Gateway",
                        "netstack: 192.168.1.51 [B] dial c.test:80: " + refused}));
  EXPECT_EQ(log.NextFlush(), t0_ + 10s);

  log.Flush(t0_ + 9s);
  EXPECT_TRUE(Take().empty()) << "written before its interval ended";
  log.Flush(t0_ + 10s);
  EXPECT_EQ(Take(), std::vector<std::string>{"netstack: 192.168.1.50 [A] dial b.test:443: " + refused +
                                             " (500 times in the last 10s)"});

  // Still failing: counted again for the next interval; the quiet ones are forgotten.
  log.Failed("192.168.1.50", "A", "d.test:443", refused, t0_ + 15s);
  log.Flush(t0_ + 12s);
  EXPECT_TRUE(Take().empty()) << "a cause with nothing new was written";
  log.Flush(t0_ + 20s);
  EXPECT_EQ(Take(), std::vector<std::string>{"netstack: 192.168.1.50 [A] dial d.test:443: " + refused +
                                             " (1 times in the last 10s)"});
  log.Flush(t0_ + 30s);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(log.NextFlush(), Instant::max());

  // After a quiet interval the next failure is written at once again.
  log.Failed("192.168.1.50", "A", "e.test:443", refused, t0_ + 31s);
  EXPECT_EQ(Take().size(), 1u);
}

TEST_F(DialLogTest, CountsStillHeldAreWrittenWhenTheEngineStops) {
  DialLog log(10s);
  log.Failed("192.168.1.50", "A", "a.test:443", "refused", t0_);
  log.Failed("192.168.1.50", "A", "a.test:443", "refused", t0_ + 1s);
  log.Failed("192.168.1.50", "A", "a.test:443", "refused", t0_ + 2s);
  Take();
  log.FlushAll();
  EXPECT_EQ(Take(), std::vector<std::string>{"netstack: 192.168.1.50 [A] dial a.test:443: refused (2 times in the last 10s)"});
  EXPECT_EQ(log.NextFlush(), Instant::max());
}

}  // namespace
}  // namespace tw::engine
