#include "helper/limits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace tw::helper {
namespace {

// Started with a service manager's low soft limit, the helper takes the whole hard one.
TEST(Limits, SoftOpenFileLimitIsRaisedToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 256) GTEST_SKIP() << "hard open-file limit too low to lower the soft one";
  rlimit low = lim;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto got = RaiseOpenFileLimit();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(*got, lim.rlim_cur);
  // Already raised: nothing to do, the same answer.
  EXPECT_EQ(*RaiseOpenFileLimit(), lim.rlim_cur);
}

}  // namespace
}  // namespace tw::helper
