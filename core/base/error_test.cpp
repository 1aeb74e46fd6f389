/*
 * Checks that wrapped errors read as one line yet can still be matched by cause, and that results
 * convert from plain values and errors.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Error, WrapReadsAsChainAndKeepsCauseInspectable) {
  Error root = Error::FromErrno(ENOENT, "open", "/x");
  EXPECT_EQ(root.message(), "open /x: No such file or directory");
  Error mid = Wrapf(root, "read config {}", "/x");
  Error top = Wrap(mid, "helper: config");
  EXPECT_EQ(top.message(), "helper: config: read config /x: open /x: No such file or directory");
  // The code sits two links down, on the errno error; neither wrap carries one.
  EXPECT_TRUE(top.Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(top.Is(std::errc::permission_denied));
  EXPECT_EQ(top.Root().message(), root.message());
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->message(), mid.message());
}

TEST(Error, KindsOfOurOwn) {
  // The text is free while the kind comes from the code, so it prints as "gave up" and still
  // matches kCanceled.
  Error e = Wrap(Error("gave up", make_error_code(Errc::kCanceled)), "dial");
  EXPECT_TRUE(e.Is(Errc::kCanceled));
  EXPECT_FALSE(e.Is(Errc::kDeadlineExceeded));
  EXPECT_EQ(fmt::format("{}", e), "dial: gave up");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int> bad = Errorf("bad {}", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad 1");
  Status s = Ok();
  EXPECT_TRUE(s.Ok());
  Status f = Error("nope");
  EXPECT_EQ(f.error().message(), "nope");
}

}  // namespace
}  // namespace tw
