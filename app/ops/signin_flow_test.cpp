#include "app/ops/signin_flow.h"

#include <gtest/gtest.h>

namespace tw::app {
namespace {

TEST(SignInFlow, OnlyTheCurrentPollerChangesTheState) {
  SignInFlow flow;
  auto first = flow.Begin({"waiting", "AAAA", "u1", ""});
  auto second = flow.Begin({"waiting", "BBBB", "u2", ""});
  // The first flow was replaced: its answer and its expiry change nothing.
  EXPECT_FALSE(flow.SetFor(first, {"done", "AAAA", "", ""}));
  flow.Expire("AAAA");
  EXPECT_EQ(flow.Get(), (SignIn{"waiting", "BBBB", "u2", ""}));

  EXPECT_TRUE(flow.SetFor(second, {"denied", "BBBB", "", "denied"}));
  flow.Expire("BBBB");  // no longer waiting
  EXPECT_EQ(flow.Get(), (SignIn{"denied", "BBBB", "", "denied"}));

  auto third = flow.Begin({"waiting", "CCCC", "u3", ""});
  flow.Cancel();
  EXPECT_TRUE(third->Canceled());
  EXPECT_TRUE(third->WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)));  // no wait once cancelled
  EXPECT_FALSE(flow.SetFor(third, {"done", "CCCC", "", ""}));
  EXPECT_EQ(flow.Get(), (SignIn{"idle", "", "", ""}));
}

// Two starts that overlap: both cancelled the flow before either began, so beginning must end the
// poller it replaces, or it would poll on until its code expired.
TEST(SignInFlow, BeginCancelsTheReplacedPoller) {
  SignInFlow flow;
  auto first = flow.Begin({"waiting", "AAAA", "u1", ""});
  auto second = flow.Begin({"waiting", "BBBB", "u2", ""});
  EXPECT_TRUE(first->Canceled());
  EXPECT_TRUE(first->WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)));
  EXPECT_FALSE(second->Canceled());
}

}  // namespace
}  // namespace tw::app
