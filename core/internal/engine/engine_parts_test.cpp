// The engine's own parts on their own: the activity record, the caps, the source filter, the lines
// of bulk turns and the pacer's reading of the loop's load.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/internal/engine/activity.h"
#include "core/internal/engine/conn_caps.h"
#include "core/internal/engine/pacer.h"
#include "core/internal/engine/source_filter.h"
#include "core/internal/engine/traffic.h"
#include "core/internal/engine/turn_line.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;

TEST(ActivityBook, CountsConnectionsRefusalsAndDialErrorsPerPhone) {
  ActivityBook book([](const std::string&) { return true; }, 600s);
  book.Track("192.168.1.50", 0);  // refused: seen, nothing open
  book.Track("192.168.1.51", +1);
  book.Track("192.168.1.51", +1);
  book.Track("192.168.1.51", -1);
  book.OverLimit("192.168.1.51");
  auto a = book.Snapshot();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a["192.168.1.50"].conns, 0);
  EXPECT_EQ(a["192.168.1.51"].conns, 1);
  EXPECT_EQ(a["192.168.1.51"].over_limit, 1);

  book.DialFailed("192.168.1.51", "refused");
  book.DialFailed("192.168.1.51", "timed out");
  auto d = book.TakeDialErrors();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d["192.168.1.51"].count, 2);
  EXPECT_EQ(d["192.168.1.51"].last, "timed out");
  EXPECT_TRUE(book.TakeDialErrors().empty());
}

TEST(ActivityBook, AFloodOfUnroutedSourcesIsBoundedButRoutedPhonesStillCount) {
  std::set<std::string> routed{"10.0.0.1"};
  // A window so long that nothing expires: only the bound holds the record.
  ActivityBook book([&](const std::string& s) { return routed.contains(s); }, 24h);
  for (std::size_t i = 0; i < ActivityBook::kMaxSources + 100; ++i) book.Track("spoofed-" + std::to_string(i), 0);
  book.Track("10.0.0.1", 0);
  auto a = book.Snapshot();
  EXPECT_EQ(a.size(), ActivityBook::kMaxSources + 1);
  EXPECT_TRUE(a.contains("10.0.0.1"));
  EXPECT_FALSE(a.contains("spoofed-" + std::to_string(ActivityBook::kMaxSources)));
}

TEST(PhoneTraffic, TotalsAndARateOverTheLastWholeSeconds) {
  using netstack::Instant;
  const Instant t0 = Instant{} + 1000s;  // the start of a second
  PhoneTraffic t;
  // 5000 bytes up in each of five whole seconds, some down in the last of them, then part of a
  // sixth second: the second under way does not count yet.
  for (int s = 0; s < 5; ++s) {
    t.Up(2000, t0 + std::chrono::seconds(s) + 100ms);
    t.Up(3000, t0 + std::chrono::seconds(s) + 900ms);
  }
  t.Down(1'000'000, t0 + 4500ms);
  t.Up(77, t0 + 5200ms);
  struct Case {
    const char* name;
    Instant at;
    std::int64_t rate_up, rate_down;
  };
  const Case cases[] = {
      {"within the second after the five", t0 + 5s + 300ms, 5000, 200'000},
      {"a second later the first has left the window", t0 + 6s + 10ms, (4 * 5000 + 77) / 5, 200'000},
      {"five whole seconds after the last byte", t0 + 11s, 0, 0},
      {"long after, when the buckets' seconds came round again", t0 + 8s * 100 + 2s, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficFigures f = t.Read(c.at);
    EXPECT_EQ(f.bytes_up, 5 * 5000 + 77);
    EXPECT_EQ(f.bytes_down, 1'000'000);
    EXPECT_EQ(f.rate_up, c.rate_up);
    EXPECT_EQ(f.rate_down, c.rate_down);
  }
  // A bucket used again after a gap starts from nothing.
  t.Up(10, t0 + 8s * 100 + 2s);
  EXPECT_EQ(t.Read(t0 + 8s * 100 + 3s).rate_up, 10 / PhoneTraffic::kRateSeconds);
}

TEST(ActivityBook, BytesAreTheSessionsAndGoOnlyWithAForgottenSource) {
  std::set<std::string> routed{"192.168.1.50"};
  ActivityBook book([&](const std::string& s) { return routed.contains(s); }, 100ms);
  for (const char* phone : {"192.168.1.50", "192.168.1.60"}) {
    book.Track(phone, +1);
    book.TrafficOf(phone)->Up(1234, netstack::Clock::now());
    book.TrafficOf(phone)->Down(99, netstack::Clock::now());
    book.Track(phone, -1);
  }
  auto a = book.Snapshot();
  EXPECT_EQ(a["192.168.1.50"].bytes_up, 1234);
  EXPECT_EQ(a["192.168.1.60"].bytes_down, 99);
  // Past the window a source without a route and without connections is forgotten with its
  // bytes; a phone with a route keeps them.
  std::this_thread::sleep_for(150ms);
  book.Track("192.168.1.70", 0);
  a = book.Snapshot();
  EXPECT_FALSE(a.contains("192.168.1.60"));
  EXPECT_EQ(a["192.168.1.50"].bytes_up, 1234);
  EXPECT_EQ(a["192.168.1.50"].bytes_down, 99);
}

TEST(ConnCaps, PerPhoneAndSharedCapsAndTheMemoryHint) {
  ConnCaps first(2, 3), second(2, 3);
  second.ShareAllWith(first);
  first.Opened("a");
  first.Opened("a");
  EXPECT_FALSE(first.Admit("a").admitted);  // its own cap
  EXPECT_TRUE(first.Admit("b").admitted);
  second.Opened("c");
  auto v = second.Admit("d");  // three open across both engines
  EXPECT_FALSE(v.admitted);
  EXPECT_EQ(v.mine, 0u);
  EXPECT_EQ(v.all, 3u);
  EXPECT_FALSE(first.Closed("a"));
  EXPECT_TRUE(first.Admit("a").admitted);

  // Once half of a crowd of at least 256 is gone (at 300 open of 600), then again from that peak
  // (at 44 of 300); never for a crowd smaller than that.
  ConnCaps crowd(1 << 20, 1 << 20);
  for (int i = 0; i < 600; ++i) crowd.Opened("p");
  std::vector<int> hinted_at;
  for (int open = 599; open >= 0; --open) {
    if (crowd.Closed("p")) hinted_at.push_back(open);
  }
  EXPECT_EQ(hinted_at, (std::vector<int>{300, 44}));
}

TEST(SourceFilter, ServesLocalNetworksDropsTheRestAndFailsOpenWithoutAList) {
  netstack::Instant t0{};
  std::vector<Subnet> nets{{0xC0A80100, 0xFFFFFF00}};  // 192.168.1.0/24
  int asked = 0;
  SourceFilter f([&] {
    ++asked;
    return nets;
  });
  EXPECT_TRUE(f.Served(0xC0A80132, t0 + 10s));
  EXPECT_FALSE(f.Served(0x0A000001, t0 + 10s));
  EXPECT_FALSE(f.Served(0x0A000002, t0 + 11s));  // within the interval: not asked again
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(f.Dropped(), 2u);
  nets.push_back({0x0A000000, 0xFF000000});  // a new network appears
  EXPECT_TRUE(f.Served(0x0A000002, t0 + 14s));
  EXPECT_EQ(asked, 2);
  nets.clear();  // the listing fails: every source is served
  EXPECT_TRUE(f.Served(0x08080808, t0 + 20s));
  EXPECT_TRUE(SourceFilter({}).Served(0x08080808, t0));
}

struct Turn : TurnLine::Entry {
  int id;
  explicit Turn(int i) : id(i) {}
};

TEST(TurnLine, OneRunServesEntriesInOrderAndAnIdleLineStartsAnother) {
  TurnLine line;
  Turn a(1), b(2), c(3);
  EXPECT_TRUE(line.Queue(&a));  // starts a run
  EXPECT_FALSE(line.Queue(&b));
  std::vector<int> order;
  order.push_back(static_cast<Turn*>(line.Pop())->id);
  EXPECT_TRUE(line.Next());
  EXPECT_FALSE(line.Queue(&a));  // back of the line while the run goes on
  order.push_back(static_cast<Turn*>(line.Pop())->id);
  EXPECT_TRUE(line.Next());
  order.push_back(static_cast<Turn*>(line.Pop())->id);
  EXPECT_FALSE(line.Next());
  EXPECT_TRUE(line.Empty());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(line.Queue(&c));
}

// Phones whose transfers wait for turns, each transfer reading answers of its phone's size: per
// round each phone reads its quantum, whatever its answers' size and however many transfers it has.
TEST(FairTurns, EachPhoneReadsAnEqualShareWhateverItsAnswers) {
  struct Transfer : TurnLine::Entry {
    TurnShare* share;
    std::size_t answer;
  };
  struct Case {
    std::size_t transfers_a, answer_a, transfers_b, answer_b;
  };
  for (const Case& c : {Case{50, 4096, 1, 1 << 20}, Case{100, 16400, 100, 4400}, Case{1, 256 << 10, 8, 64 << 10}}) {
    FairTurns turns;
    TurnShare a(turns), b(turns);
    std::vector<Transfer> all;
    all.reserve(c.transfers_a + c.transfers_b);
    for (std::size_t i = 0; i < c.transfers_a; ++i) all.push_back({{}, &a, c.answer_a});
    for (std::size_t i = 0; i < c.transfers_b; ++i) all.push_back({{}, &b, c.answer_b});
    std::map<TurnShare*, std::size_t> read;
    auto take = [&](TurnLine::Entry* e) {
      // As a splice reads: the answer waiting, and again next time.
      auto* t = static_cast<Transfer*>(e);
      read[t->share] += t->answer;
      t->share->ChargeRead(t->answer);
      turns.Queue(*t->share, t);
    };
    bool started = false;
    for (auto& t : all) started |= turns.Queue(*t.share, &t);
    ASSERT_TRUE(started);
    int settles = 0;
    for (int round = 0; round < 1000; ++round) ASSERT_TRUE(turns.Round(take, [&] { ++settles; }));
    EXPECT_EQ(settles, 2000) << "one settle per phone and round";
    // Each phone pays its reads' bytes and their cost: the one with smaller answers reads fewer bytes.
    auto paid = [&](TurnShare* s, std::size_t answer) {
      double reads = static_cast<double>(read[s]) / static_cast<double>(answer);
      return static_cast<double>(read[s]) + reads * FairTurns::kReadCost;
    };
    double pa = paid(&a, c.answer_a), pb = paid(&b, c.answer_b);
    EXPECT_NEAR(pa / (pa + pb), 0.5, 0.05) << c.answer_a << " / " << c.answer_b;
  }
}

TEST(FairTurns, WhatAPhoneOverdrawsIsOwedAndWhatItLeavesIsNotSaved) {
  constexpr std::size_t kQ = FairTurns::kQuantum, kCost = FairTurns::kReadCost;
  FairTurns turns;
  TurnShare a(turns), b(turns);
  struct Transfer : TurnLine::Entry {
  } ta, tb;
  std::vector<TurnLine::Entry*> order;
  auto round = [&] { return turns.Round([&](TurnLine::Entry* e) { order.push_back(e); }, [] {}); };
  ASSERT_TRUE(a.MayRead());
  a.ChargeRead(2 * kQ);  // one big read, past its quantum
  EXPECT_FALSE(a.MayRead());
  EXPECT_TRUE(turns.Queue(a, &ta));
  EXPECT_TRUE(round()) << "it still owes after a new quantum: no turn in this round";
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(round());
  EXPECT_EQ(order, std::vector<TurnLine::Entry*>{&ta});
  // b read nothing in those rounds: it gets one quantum now, not the ones it missed.
  ASSERT_TRUE(b.MayRead());
  b.ChargeRead(kQ - kCost - 1);
  EXPECT_TRUE(b.MayRead());
  b.ChargeRead(0);
  EXPECT_FALSE(b.MayRead());
  // A phone that joins while a round runs waits for the next one.
  EXPECT_TRUE(turns.Queue(a, &ta));
  order.clear();
  EXPECT_TRUE(turns.Round(
      [&](TurnLine::Entry* e) {
        order.push_back(e);
        turns.Queue(b, &tb);
      },
      [] {}));
  EXPECT_EQ(order, std::vector<TurnLine::Entry*>{&ta});
  EXPECT_FALSE(round());
  EXPECT_EQ(order, (std::vector<TurnLine::Entry*>{&ta, &tb}));
  EXPECT_TRUE(turns.Empty());
}

TEST(Pacer, ReadsTheLoopAsBusyFromThreeQuartersOfACore) {
  std::chrono::nanoseconds cpu{};
  Pacer p({[&] { return cpu; }});
  netstack::Instant t{};
  struct Step {
    std::chrono::milliseconds wall, cpu;
    bool busy;
  };
  for (const Step& s : {Step{20ms, 15ms, true}, Step{20ms, 14ms, false}, Step{10ms, 10ms, false}, Step{10ms, 10ms, true}}) {
    t += s.wall;
    cpu += s.cpu;
    p.Update(t);
    EXPECT_EQ(p.LoopBusy(), s.busy) << s.wall.count() << " " << s.cpu.count();
  }
}

}  // namespace
}  // namespace tw::engine
