/*
 * Checks RFC 3339 formatting and parsing against fixed instants, and the shape of the log stamps.
 * The fixed cases give their offset explicitly, so they do not depend on the machine's zone.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Rfc3339(), "0001-01-01T00:00:00Z");
  auto p = Time::ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
}

TEST(Time, FractionHasOnlyTheDigitsNeeded) {
  struct Case {
    std::int64_t sec;
    std::int32_t nsec, off;
    std::string want;
  } cases[] = {
      {1765883165, 0, 0, "2025-12-16T11:06:05Z"},
      {1765883165, 500000000, 0, "2025-12-16T11:06:05.5Z"},
      {1765883165, 123456789, 0, "2025-12-16T11:06:05.123456789Z"},
      {1765883165, 1000, 0, "2025-12-16T11:06:05.000001Z"},
      {1765883165, 0, 3600, "2025-12-16T12:06:05+01:00"},
      {1765883165, 0, -(5 * 3600 + 30 * 60), "2025-12-16T05:36:05-05:30"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
  };
  // Each case goes both ways. The second formatting is needed because == ignores the offset, so
  // only the text shows that it survived parsing.
  for (const auto& c : cases) {
    Time t = Time::FromUnix(c.sec, c.nsec, c.off);
    EXPECT_EQ(t.Rfc3339(), c.want);
    auto back = Time::ParseRfc3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, t) << c.want;
    EXPECT_EQ(back->Rfc3339(), c.want);
  }
}

TEST(Time, RejectsMalformed) {
  // One flaw each: empty, date only, no zone, month 13, 30 February, a point without digits,
  // trailing text, and a space instead of "T".
  for (const char* s : {"", "2025-12-16", "2025-12-16T11:06:05", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
                        "2025-12-16T11:06:05.Z", "2025-12-16T11:06:05Zjunk", "2025-12-16 11:06:05Z"}) {
    EXPECT_FALSE(Time::ParseRfc3339(s)) << s;
  }
}

TEST(Time, LogStampShapes) {
  // The text depends on the clock and the local zone, so only lengths and separators are checked.
  auto now = std::chrono::system_clock::now();
  std::string dt = LogDateTime(now);
  ASSERT_EQ(dt.size(), 19u);
  EXPECT_EQ(dt[4], '/');
  EXPECT_EQ(dt[7], '/');
  EXPECT_EQ(dt[10], ' ');
  EXPECT_EQ(dt[13], ':');
  std::string tod = LogTimeOfDay(now);
  ASSERT_EQ(tod.size(), 12u);
  EXPECT_EQ(tod[8], '.');
}

}  // namespace
}  // namespace tw
