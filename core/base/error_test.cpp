#include "core/base/error.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Error, WrapReadsAsChainAndKeepsCauseInspectable) {
  Error root = Error::from_errno(ENOENT, "open", "/x");
  EXPECT_EQ(root.message(), "open /x: No such file or directory");
  Error mid = wrapf(root, "read config {}", "/x");
  Error top = wrap(mid, "helper: config");
  EXPECT_EQ(top.message(), "helper: config: read config /x: open /x: No such file or directory");
  EXPECT_TRUE(top.is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(top.is(std::errc::permission_denied));
  EXPECT_EQ(top.root().message(), root.message());
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), mid.message());
}

TEST(Error, KindsOfOurOwn) {
  Error e = wrap(Error("gave up", make_error_code(Errc::canceled)), "dial");
  EXPECT_TRUE(e.is(Errc::canceled));
  EXPECT_FALSE(e.is(Errc::deadline_exceeded));
  EXPECT_EQ(fmt::format("{}", e), "dial: gave up");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int> bad = errorf("bad {}", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad 1");
  Status s = ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("nope");
  EXPECT_EQ(f.error().message(), "nope");
}

}  // namespace
}  // namespace tw
