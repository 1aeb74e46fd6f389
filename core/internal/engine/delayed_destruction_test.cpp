#include "core/internal/engine/delayed_destruction.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tw::engine {
namespace {

// Counts its own deletes; a callback that ran after the delete would see deleted set.
struct Probe final : DelayedDestruction {
  explicit Probe(int& deletes) : deletes_(deletes) {}
  ~Probe() override { ++deletes_; }
  int& deletes_;
};

TEST(DelayedDestruction, WithoutAGuardTheDeleteIsImmediate) {
  int deletes = 0;
  auto* p = new Probe(deletes);
  p->Destroy();
  EXPECT_EQ(deletes, 1);
}

TEST(DelayedDestruction, TheDeleteWaitsForTheLastGuardInAnyOrder) {
  for (bool outer_first : {false, true}) {
    int deletes = 0;
    auto* p = new Probe(deletes);
    {
      auto outer = p->Hold();
      auto inner = p->Hold();
      // Finished inside its own callback: still there for the callbacks on the stack.
      p->Destroy();
      EXPECT_EQ(deletes, 0);
      EXPECT_TRUE(p->Destroyed());
      if (outer_first) outer.Reset();
      else inner.Reset();
      EXPECT_EQ(deletes, 0);
    }
    EXPECT_EQ(deletes, 1) << outer_first;
  }
}

TEST(DelayedDestruction, QueuedCallbacksKeepItAliveAndMovedGuardsCountOnce) {
  int deletes = 0;
  auto* p = new Probe(deletes);
  std::vector<std::function<void()>> queue;
  auto shared = std::make_shared<DelayedDestruction::Guard>(p->Hold());
  int ran = 0;
  queue.push_back([shared, p, &ran, &deletes] {
    EXPECT_EQ(deletes, 0);
    EXPECT_TRUE(p->Destroyed());
    ++ran;
  });
  shared.reset();
  DelayedDestruction::Guard moved = p->Hold();
  DelayedDestruction::Guard target = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_EQ(p->Guards(), 2);
  p->Destroy();
  target = DelayedDestruction::Guard();
  EXPECT_EQ(deletes, 0);
  for (auto& f : queue) f();
  queue.clear();  // the last holder goes
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(deletes, 1);
}

TEST(DelayedDestruction, GuardsOfALiveObjectNeverDeleteIt) {
  int deletes = 0;
  auto* p = new Probe(deletes);
  { auto g = p->Hold(); }
  EXPECT_EQ(deletes, 0);
  EXPECT_EQ(p->Guards(), 0);
  p->Destroy();
  EXPECT_EQ(deletes, 1);
}

// A type may hand the delete to someone else (a loop); it runs once, after the last guard.
struct Handed final : DelayedDestruction {
  explicit Handed(std::vector<Handed*>& later) : later_(later) {}
  void Dispose() override { later_.push_back(this); }
  std::vector<Handed*>& later_;
};

TEST(DelayedDestruction, DisposeMayBeHandedOnAndRunsOnce) {
  std::vector<Handed*> later;
  auto* h = new Handed(later);
  auto g1 = h->Hold();
  auto g2 = h->Hold();
  h->Destroy();
  g1.Reset();
  g1.Reset();  // an empty guard again: nothing
  EXPECT_TRUE(later.empty());
  g2.Reset();
  ASSERT_EQ(later.size(), 1u);
  h->Hold().Reset();  // while the handed-on delete waits
  EXPECT_EQ(later.size(), 1u);
  delete later.front();
}

}  // namespace
}  // namespace tw::engine
