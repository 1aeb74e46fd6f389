/*
 * Drives the group and its token with real threads, judging them by counters and returned
 * statuses. Tasks capture locals by reference, and those declared after the group die before its
 * destructor runs, so the explicit Close() in each test is what ends the tasks in time.
 */
#include "core/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

namespace tw {
namespace {

using namespace std::chrono_literals;

// Polls for a condition another thread makes true; generous for a loaded machine.
template <typename F>
bool Eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return f();
}

TEST(TaskGroup, CloseStopsEveryTaskAndReturnsOnlyOnceAllHaveEnded) {
  TaskGroup g;
  std::atomic<int> waiting{0}, ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.Spawn([&] {
      ++waiting;
      // SleepFor() returns true when its time has passed, so the loop ends on a cancel and not on
      // the hour.
      while (g.Token().SleepFor(1h)) {
      }
      std::this_thread::sleep_for(20ms);  // ends a little after the stop, so Close must wait
      ++ended;
    }).Ok());
  }
  // A task counts itself before it sleeps, so the close may come first; the sleep then returns
  // false at once.
  ASSERT_TRUE(Eventually([&] { return waiting == 3; }));
  EXPECT_EQ(g.Running(), 3u);
  g.Close();
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(g.Token().Cancelled());
  EXPECT_TRUE(g.Token().Signal().Canceled());

  bool ran = false;
  auto late = g.Spawn([&] { ran = true; });
  ASSERT_FALSE(late.Ok());
  EXPECT_TRUE(late.error().Is(Errc::kCanceled)) << "a closing group's refusal is not news to log";
  g.Close();  // a second close is harmless
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, ATaskThatEndsItselfGivesItsPlaceBack) {
  TaskGroup g(TaskGroup::Options{.max_tasks = 1});
  std::atomic<bool> release{false};
  ASSERT_TRUE(g.Spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }).Ok());
  bool ran = false;
  auto full = g.Spawn([&] { ran = true; });
  ASSERT_FALSE(full.Ok());
  EXPECT_NE(full.error().message().find("limit"), std::string::npos) << full.error().message();

  release = true;
  // Running() skips finished tasks but doesn't remove them. The entry still sits in the list until
  // the next Spawn() joins it, which is what the following call exercises.
  ASSERT_TRUE(Eventually([&] { return g.Running() == 0; }));
  std::atomic<bool> second{false};
  ASSERT_TRUE(g.Spawn([&] { second = true; }).Ok());  // the finished one was joined and its place freed
  g.Close();
  EXPECT_TRUE(second);
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, NoThreadToBeHadIsAnErrorAndCostsOnlyThatTask) {
  int fail_next = 2;
  TaskGroup g(TaskGroup::Options{.start_thread = [&fail_next](std::function<void()> fn) {
    // Starting from 2, the tests 2 > 0 and 1 > 0 throw, and 0 > 0 lets the third thread start.
    if (fail_next-- > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  }});
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    auto st = g.Spawn([&] { ++ran; });
    ASSERT_FALSE(st.Ok());
    EXPECT_NE(st.error().message().find("cannot start a thread"), std::string::npos) << st.error().message();
    // Callers can tell a lack of threads from a closed group by the code.
    EXPECT_FALSE(st.error().Is(Errc::kCanceled));
  }
  // The place taken before the thread was made has been given back after both failures.
  EXPECT_EQ(g.Running(), 0u);
  ASSERT_TRUE(g.Spawn([&] { ++ran; }).Ok());
  g.Close();
  EXPECT_EQ(ran, 1);
}

TEST(StopToken, ASleepEndsAtItsTimeOrAtTheCancelWhicheverIsFirst) {
  StopToken t;
  EXPECT_TRUE(t.SleepFor(1ms));  // nobody cancelled: the time passed

  std::atomic<bool> woke_cancelled{false};
  std::thread sleeper([&] { woke_cancelled = !t.SleepFor(1h); });
  // Gives the sleeper time to block, so that the cancel has to wake it. If it is slower than that,
  // the test still passes, without covering the wake-up.
  std::this_thread::sleep_for(10ms);
  t.Cancel();
  sleeper.join();  // hangs here if the cancel does not wake it
  EXPECT_TRUE(woke_cancelled);
  EXPECT_TRUE(t.Cancelled());
  EXPECT_FALSE(t.SleepUntil(std::chrono::steady_clock::now() + 1h));  // no wait once cancelled
}

}  // namespace
}  // namespace tw
