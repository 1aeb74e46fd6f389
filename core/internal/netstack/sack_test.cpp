/*
 * Checks the SACK scoreboard through its public calls with small hand-computed byte ranges. One
 * table feeds it successive ACKs and compares the stored ranges after each step, another test
 * fills it past capacity, and the last asks the loss-recovery questions of one fixed board. In
 * that last test the lost boundary found first is the input for the hole and pipe checks that
 * follow.
 */
#include "core/internal/netstack/sack.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw::netstack {
namespace {

using Blocks = std::vector<SackBlock>;

TEST(SackScoreboard, BlocksMergeClipAndAreDroppedByTheCumulativeAck) {
  struct Step {
    std::uint32_t una;
    Blocks blocks;
    Blocks want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::uint32_t kMax = 100000;
  // Steps within a case build on each other. In the merge case, [3500,5500) touches both
  // [2000,4000) and [5000,6000), so the three collapse into [2000,6000).
  const Case cases[] = {
      {"one block", {{1000, {{2000, 3000}}, {{2000, 3000}}}}},
      {"sorted and merged when touching or overlapping",
       {{1000, {{5000, 6000}, {2000, 3000}}, {{2000, 3000}, {5000, 6000}}},
        {1000, {{3000, 4000}}, {{2000, 4000}, {5000, 6000}}},
        {1000, {{3500, 5500}}, {{2000, 6000}}}}},
      {"the cumulative ACK eats and clips ranges",
       {{1000, {{2000, 3000}, {4000, 5000}}, {{2000, 3000}, {4000, 5000}}},
        {2500, {}, {{2500, 3000}, {4000, 5000}}},
        {5000, {}, {}}}},
      {"old, empty, inverted and never-sent blocks are ignored",
       {{1000, {{500, 900}, {2000, 2000}, {3000, 2500}, {4000, kMax + 10}}, {}}}},
      {"a block reaching below the ACK is clipped", {{1000, {{800, 1500}}, {{1000, 1500}}}}},
      {"sequence numbers wrap", {{0xFFFFFF00u, {{0xFFFFFFF0u, 0x10}}, {{0xFFFFFFF0u, 0x10}}}}},
  };
  for (const auto& c : cases) {
    SackScoreboard sb;
    for (const auto& s : c.steps) {
      // The wrapping case starts at 0xFFFFFF00, so its send limit is 0x1000, which lies 0x1100
      // bytes ahead modulo 2^32.
      sb.Update(s.una, s.blocks, s.una < 0xFFFF0000u ? kMax : 0x1000);
      EXPECT_EQ(Blocks(sb.Ranges().begin(), sb.Ranges().end()), s.want) << c.name << " at una " << s.una;
    }
  }
}

TEST(SackScoreboard, FullBoardDropsTheHighestRange) {
  SackScoreboard sb;
  // The first 32 blocks fill the board; the last four lie above every stored range and are
  // discarded on insertion.
  for (std::uint32_t i = 0; i < SackScoreboard::kMaxRanges + 4; ++i) {
    SackBlock b{2000 + i * 200, 2100 + i * 200};
    sb.Update(1000, {&b, 1}, 1000000);
  }
  ASSERT_EQ(sb.Ranges().size(), SackScoreboard::kMaxRanges);
  EXPECT_EQ(sb.Ranges().front(), (SackBlock{2000, 2100}));
  // A lower range still finds room.
  SackBlock low{1100, 1200};
  // Inserting at the front evicts the top range, [8200,8300), so the size stays at the limit.
  sb.Update(1000, {&low, 1}, 1000000);
  EXPECT_EQ(sb.Ranges().front(), low);
  EXPECT_EQ(sb.Ranges().size(), SackScoreboard::kMaxRanges);
}

// una 1000, MSS 100, sent up to 3000; SACKed [1200,1300) [1500,1700) [1900,2000).
TEST(SackScoreboard, LossHolesAndPipe) {
  SackScoreboard sb;
  Blocks b = {{1200, 1300}, {1500, 1700}, {1900, 2000}};
  sb.Update(1000, b, 3000);
  EXPECT_EQ(sb.SackedIn(1000, 3000), 400u);
  // 50 bytes come from [1200,1300) and 100 from [1500,1700).
  EXPECT_EQ(sb.SackedIn(1250, 1600), 150u);
  EXPECT_EQ(sb.SackedEnd(1550), 1700u);
  EXPECT_EQ(sb.SackedEnd(1700), std::nullopt);
  EXPECT_EQ(sb.NextSackedStart(1300), 1500u);

  struct Case {
    std::uint32_t dup_bytes, dup_ranges;
    std::uint32_t lost_below;
  };
  // Walking down from the top, the running totals are 100 at 1900, 300 at 1500 and 400 at 1200.
  const Case lost[] = {
      {200, 3, 1500},   // 300 bytes lie above 1500, more than 200
      {250, 9, 1500},
      {500, 9, 1000},   // never more than 500 above anything: nothing is lost
      {0, 9, 1900},     // the tail rule: anything SACKed above
      {1000, 3, 1200},  // three separate ranges above 1200
  };
  for (const auto& c : lost) {
    EXPECT_EQ(sb.LostBelow(1000, c.dup_bytes, c.dup_ranges), c.lost_below) << c.dup_bytes << "/" << c.dup_ranges;
  }

  // Holes below 1500: [1000,1200) and [1300,1500), cut to one MSS.
  struct Hole {
    std::uint32_t from;
    std::optional<SackBlock> want;
  };
  // Starting at 1200 lands on SACKed bytes, so the search moves on to 1300; from 1450 only 50
  // bytes remain below the boundary.
  const Hole holes[] = {{1000, SackBlock{1000, 1100}}, {1100, SackBlock{1100, 1200}}, {1200, SackBlock{1300, 1400}},
                        {1450, SackBlock{1450, 1500}}, {1500, std::nullopt}};
  for (const auto& h : holes) EXPECT_EQ(sb.NextLostHole(1000, h.from, 1500, 100), h.want) << h.from;

  // Pipe: not lost = [1500,3000) minus 300 SACKed = 1200; resent [1000,1100) adds 100.
  EXPECT_EQ(sb.Pipe(1000, 3000, 1000, 1500), 1200u);
  EXPECT_EQ(sb.Pipe(1000, 3000, 1100, 1500), 1300u);
  // Resent up to 1500: 500 bytes less the 100 SACKed in [1200,1300) add 400.
  EXPECT_EQ(sb.Pipe(1000, 3000, 1500, 1500), 1200u + 400u);
  EXPECT_EQ(sb.Pipe(1000, 3000, 1000, 1000), 2000u - 400u);  // nothing lost: all un-SACKed bytes
}

}  // namespace
}  // namespace tw::netstack
