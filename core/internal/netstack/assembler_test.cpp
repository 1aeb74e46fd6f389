/*
 * Checks how received ranges merge, how a filled hole moves the in-order position, what happens
 * when the table is full, and when an early FIN is remembered. The merge cases run from a table:
 * each adds its ranges to a fresh Assembler, pulls once, and compares the result, the new position
 * and the ranges left.
 */
#include "core/internal/netstack/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tw::netstack {
namespace {

using Span = std::pair<std::uint32_t, std::uint32_t>;

// Removing a range moves the last one into its slot, so the stored order is not by sequence;
// sorting makes the comparison independent of it.
std::vector<Span> Sorted(const Assembler& a) {
  std::vector<Span> out;
  for (const auto& r : a.Ranges()) out.emplace_back(r.begin, r.end);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Assembler, RangesMergeAndFillTheHole) {
  struct Case {
    const char* name;
    std::vector<Span> added;
    std::uint32_t rcv_nxt;      // where the in-order data reaches before the pull
    bool took;
    std::uint32_t reach;        // and after it
    std::vector<Span> left;
  };
  const Case cases[] = {
      {"in order: nothing kept", {}, 1000, false, 1000, {}},
      {"a gap waits", {{2000, 3000}}, 1000, false, 1000, {{2000, 3000}}},
      {"the gap filled: the range joins", {{2000, 3000}}, 2000, true, 3000, {}},
      {"filled into the middle of a range", {{2000, 3000}}, 2500, true, 3000, {}},
      {"touching ranges merge", {{2000, 3000}, {3000, 4000}}, 1000, false, 1000, {{2000, 4000}}},
      {"overlapping ranges merge", {{2000, 3000}, {4000, 5000}, {2500, 4500}}, 1000, false, 1000, {{2000, 5000}}},
      {"one filled hole pulls in a chain", {{3000, 4000}, {2000, 3000}, {5000, 6000}}, 2000, true, 4000,
       {{5000, 6000}}},
      {"a range already behind is dropped", {{1500, 1800}}, 2000, true, 2000, {}},
      {"across the wrap of sequence numbers", {{0xfffffff0u, 0x10}, {0x10, 0x20}}, 0xfffffff0u, true, 0x20, {}},
  };
  for (const auto& c : cases) {
    Assembler a;
    for (auto [b, e] : c.added) a.Add(b, e);
    // PullIn moves its argument in place, so the constant case needs a copy.
    std::uint32_t nxt = c.rcv_nxt;
    EXPECT_EQ(a.PullIn(nxt), c.took) << c.name;
    EXPECT_EQ(nxt, c.reach) << c.name;
    EXPECT_EQ(Sorted(a), c.left) << c.name;
  }
}

TEST(Assembler, KeepsSixteenRangesAndDropsTheNext) {
  Assembler a;
  // The ranges are 50 bytes long with 50-byte gaps, so none touch. The sixteenth is 3500 to 3550,
  // and the seventeenth, from 3600, finds no slot.
  for (std::uint32_t i = 0; i < 17; ++i) a.Add(2000 + i * 100, 2050 + i * 100);
  auto kept = Sorted(a);
  ASSERT_EQ(kept.size(), Assembler::kMaxRanges);
  EXPECT_EQ(kept.back(), Span(3500, 3550));  // the seventeenth was not kept
  // It touches the range ending at 3550, and merging frees that slot before the joined range is
  // stored.
  a.Add(3550, 3600);                         // one that merges still fits
  EXPECT_EQ(Sorted(a).back(), Span(3500, 3600));
}

TEST(Assembler, AFinBeyondTheHoleWaits) {
  Assembler a;
  a.NoteFin(5000, 1000);
  EXPECT_EQ(a.Fin(), 5000u);
  a.NoteFin(500, 1000);  // an old one changes nothing
  EXPECT_EQ(a.Fin(), 5000u);
  a.NoteFin(5000, 5000);  // right at the data: nothing to keep
  EXPECT_FALSE(a.Fin());
  a.NoteFin(6000, 5000);
  a.TakeFin();
  EXPECT_FALSE(a.Fin());
}

}  // namespace
}  // namespace tw::netstack
