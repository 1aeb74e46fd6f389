// The name <-> address map: order of hand-out, the reverse lookup, and recycling once the range
// is used up.
#include "core/internal/dns/fakedns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "core/internal/dns/testing/dns_messages.h"
#include "core/logx/logx.h"

namespace tw::dns {
namespace {

using asio::ip::address_v4;
using asio::ip::make_address_v4;
using namespace std::chrono_literals;

constexpr std::uint32_t kPhoneA = 0xC0A80132;  // 192.168.1.50
constexpr std::uint32_t kPhoneB = 0xC0A80133;

// Every asker is a phone of the lane list: what the share and hold tests look at.
bool AllLanes(std::uint32_t) { return true; }

// Recycling as soon as an address is free: what the range tests look at.
PoolOptions NoHold(std::uint32_t size) { return {.range_size = size, .hold = 0ms}; }

class DnsNames : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { logx::ResetSink(); }

  std::string Addr(FakeDNS& d, std::string_view name) { return d.Allocate(name).to_string(); }

  asio::io_context io_;
  std::vector<std::string> lines_;
};

TEST_F(DnsNames, HandsOutInOrderAndKeepsEachNamesAddress) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0");
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"first.example.", "198.18.0.2"},
      {"second.example.", "198.18.0.3"},
      {"first.example.", "198.18.0.2"},
      {"First.Example.", "198.18.0.2"},  // letter case is not part of the name
      {"first.example", "198.18.0.4"},   // the trailing dot is
      {"second.example.", "198.18.0.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Addr(d, c.name), c.want) << c.name;
}

TEST_F(DnsNames, HostnameFindsOnlyWhatWasHandedOut) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0");
  d.Allocate("first.example.");
  d.Allocate("Second.Example.");
  struct Case {
    const char* ip;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"198.18.0.2", "first.example."},
      {"198.18.0.3", "second.example."},  // in lower case, whatever the asker's spelling
      {"198.18.0.4", std::nullopt},  // next in line, not handed out yet
      {"198.18.0.0", std::nullopt},
      {"198.18.0.1", std::nullopt},
      {"198.19.255.255", std::nullopt},
      {"10.84.0.1", std::nullopt},
      {"198.018.0.2", std::nullopt},  // not dotted-decimal text of an address
      {"first.example.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.Hostname(std::string_view(c.ip)), c.want) << c.ip;
  }
  EXPECT_EQ(d.Hostname(make_address_v4("198.18.0.3")), "second.example.");
  EXPECT_EQ(d.Hostname(make_address_v4("198.17.255.255")), std::nullopt);
}

TEST_F(DnsNames, RecyclesTheLeastRecentlyAskedWhenTheRangeIsUsedUp) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", NoHold(5));  // 198.18.0.2 to 198.18.0.4
  EXPECT_EQ(Addr(d, "a."), "198.18.0.2");
  EXPECT_EQ(Addr(d, "b."), "198.18.0.3");
  EXPECT_EQ(Addr(d, "c."), "198.18.0.4");
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(Addr(d, "a."), "198.18.0.2");  // asked again: now the most recent

  EXPECT_EQ(Addr(d, "d."), "198.18.0.3");  // b was asked least recently
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.3")), "d.");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("WARN  dns: fake-ip range used up"), std::string::npos) << lines_[0];

  EXPECT_EQ(Addr(d, "b."), "198.18.0.4");  // b is new again and takes c's address
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.4")), "b.");
  EXPECT_EQ(Addr(d, "c."), "198.18.0.2");
  EXPECT_EQ(Addr(d, "d."), "198.18.0.3");  // still mapped: d was not recycled
  EXPECT_EQ(lines_.size(), 1u);            // said once per server
}

TEST_F(DnsNames, RecyclingCountsDialsAndSparesHeldAddresses) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", NoHold(5));  // 198.18.0.2 to 198.18.0.4
  EXPECT_EQ(Addr(d, "a."), "198.18.0.2");
  EXPECT_EQ(Addr(d, "b."), "198.18.0.3");
  EXPECT_EQ(Addr(d, "c."), "198.18.0.4");
  // The engine dials a's address: a is now the most recently used, and held.
  d.Use(std::string_view("198.18.0.2"), +1);
  // b then c were used least recently.
  EXPECT_EQ(Addr(d, "d."), "198.18.0.3");
  EXPECT_EQ(Addr(d, "e."), "198.18.0.4");
  // a is the oldest now, but its connection is live: d's address goes instead.
  EXPECT_EQ(Addr(d, "f."), "198.18.0.3");
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.2")), "a.");
  // Every address held: nothing is answered, and no mapping is lost.
  d.Use(std::string_view("198.18.0.3"), +1);
  d.Use(std::string_view("198.18.0.4"), +1);
  EXPECT_EQ(d.TryAllocate("g."), std::nullopt);
  EXPECT_EQ(Addr(d, "a."), "198.18.0.2");  // a name already mapped still is
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.3")), "f.");
  // a's connection ends: its address is the one free to go.
  d.Use(std::string_view("198.18.0.2"), -1);
  EXPECT_EQ(Addr(d, "g."), "198.18.0.2");
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.2")), "g.");
  // Addresses never handed out are ignored.
  d.Use(std::string_view("198.18.0.9"), +1);
  d.Use(std::string_view("10.0.0.1"), +1);
}

TEST_F(DnsNames, AnAddressAPhoneMayStillHoldNeverGoesToAnotherPhonesName) {
  // Phone A was told the shop's address; phone B then asks for names until the range is used up
  // and asks for a name of its choosing: it must not get the shop's address.
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", {.range_size = 6, .hold = 1h, .per_phone_share = 10, .is_lane = AllLanes});
  EXPECT_EQ(d.Allocate("shop.example.", kPhoneA).to_string(), "198.18.0.2");
  for (const char* n : {"b1.", "b2.", "b3."}) EXPECT_NE(d.Allocate(n, kPhoneB).to_uint(), 0u) << n;
  EXPECT_EQ(d.TryAllocate("evil.example.", kPhoneB), std::nullopt);
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.2")), "shop.example.");
  EXPECT_EQ(d.Allocate("shop.example.", kPhoneA).to_string(), "198.18.0.2");  // known names still answer
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find("evil.example. not answered"), std::string::npos) << lines_.back();
  // A flood of refusals is one line, not one per name.
  const auto logged = lines_.size();
  for (int i = 0; i < 100; ++i) d.TryAllocate("evil" + std::to_string(i) + ".", kPhoneB);
  EXPECT_EQ(lines_.size(), logged);
}

TEST_F(DnsNames, AnAddressIsFreeOnceItsHoldHasPassed) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", {.range_size = 4, .hold = 200ms, .per_phone_share = 10, .is_lane = AllLanes});
  EXPECT_EQ(d.Allocate("a.", kPhoneA).to_string(), "198.18.0.2");
  EXPECT_EQ(d.Allocate("b.", kPhoneA).to_string(), "198.18.0.3");
  EXPECT_EQ(d.TryAllocate("c.", kPhoneB), std::nullopt);
  std::this_thread::sleep_for(100ms);
  d.Use(std::string_view("198.18.0.2"), +1);  // a dial is a use too
  d.Use(std::string_view("198.18.0.2"), -1);
  std::this_thread::sleep_for(150ms);
  // b was used 250 ms ago, a only 150 ms ago.
  EXPECT_EQ(d.Allocate("c.", kPhoneB).to_string(), "198.18.0.3");
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.2")), "a.");
}

TEST_F(DnsNames, OnePhoneCannotUseUpTheRangeForTheOthers) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", {.range_size = 10, .hold = 0ms, .per_phone_share = 3, .is_lane = AllLanes});
  // Past its share, phone B's own least recently used names make room; the rest stays free.
  for (int i = 0; i < 20; ++i) d.Allocate("b" + std::to_string(i) + ".", kPhoneB);
  std::set<std::string> b_addresses;
  for (int i = 17; i < 20; ++i) b_addresses.insert(d.Allocate("b" + std::to_string(i) + ".", kPhoneB).to_string());
  EXPECT_EQ(b_addresses, (std::set<std::string>{"198.18.0.2", "198.18.0.3", "198.18.0.4"}));
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.2")).value_or("").substr(0, 1), "b");
  EXPECT_EQ(d.Allocate("a.", kPhoneA).to_string(), "198.18.0.5");
  // A name B asks for that A owns is B's to use, but stays A's: it does not count to B's share.
  EXPECT_EQ(d.Allocate("a.", kPhoneB).to_string(), "198.18.0.5");
  d.Allocate("b20.", kPhoneB);
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.5")), "a.");

  // With a hold, a phone whose own names are all recent is refused; the others are not.
  FakeDNS held(io_.get_executor(), "127.0.0.1:0", {.range_size = 10, .hold = 1h, .per_phone_share = 3, .is_lane = AllLanes});
  for (const char* n : {"b1.", "b2.", "b3."}) EXPECT_NE(held.Allocate(n, kPhoneB).to_uint(), 0u);
  EXPECT_EQ(held.TryAllocate("b4.", kPhoneB), std::nullopt);
  EXPECT_EQ(held.Allocate("a.", kPhoneA).to_string(), "198.18.0.5");
}

TEST_F(DnsNames, NeverLeavesTheRange) {
  for (std::uint32_t size : {3u, 4u, 7u, 64u}) {
    FakeDNS d(io_.get_executor(), "127.0.0.1:0", NoHold(size));
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto name = "n" + std::to_string(i % 97) + ".";
      const std::uint32_t a = d.Allocate(name).to_uint();
      ASSERT_GE(a, kFakeBase + 2) << "size " << size;
      ASSERT_LT(a, kFakeBase + size) << "size " << size;
      EXPECT_EQ(d.Hostname(address_v4(a)), name);
      seen.insert(a);
    }
    EXPECT_EQ(seen.size(), std::min<std::size_t>(size - 2, 97)) << "size " << size;
  }
}

TEST_F(DnsNames, TheWholeRangeThenRecycling) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", NoHold(kFakeRangeSize));
  address_v4 last;
  for (std::uint32_t i = 0; i < kFakeRangeSize - 2; ++i) last = d.Allocate("h" + std::to_string(i) + ".");
  EXPECT_EQ(last.to_string(), "198.19.255.255");
  EXPECT_EQ(Addr(d, "one.more."), "198.18.0.2");  // h0 was asked least recently
  EXPECT_EQ(d.Hostname(std::string_view("198.18.0.2")), "one.more.");
  EXPECT_EQ(d.Hostname(std::string_view("198.19.255.255")), "h131069.");
}

TEST_F(DnsNames, ConcurrentCallersSeeOneConsistentMap) {
  FakeDNS d(io_.get_executor(), "127.0.0.1:0");
  constexpr int kNames = 500;
  std::vector<std::vector<std::uint32_t>> got(4, std::vector<std::uint32_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        const int n = (i * (t + 1)) % kNames;
        got[t][n] = d.Allocate("x" + std::to_string(n) + ".").to_uint();
        d.Hostname(address_v4(got[t][n]));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint32_t> distinct;
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < 4; ++t) {
      if (got[t][n] != 0) {
        EXPECT_EQ(got[t][n], got[0][n]) << n;
      }
    }
    distinct.insert(got[0][n]);
    EXPECT_EQ(d.Hostname(address_v4(got[0][n])), "x" + std::to_string(n) + ".");
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kNames));
}

// A clock that moves only when the test moves it.
struct TestClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

constexpr std::uint32_t kStranger = 0xC0A80164;  // 192.168.1.100, no lane

// The reply code and address (empty when none) of an A question asked by `asker`.
std::pair<int, std::string> Ask(FakeDNS& d, const std::string& name, std::uint32_t asker) {
  auto out = d.Answer(testutil::Query(name, 1), asker);
  if (!out) return {-1, ""};
  auto r = testutil::ParseReply(*out);
  if (!r) return {-2, ""};
  if (r->answers.empty()) return {r->rcode, ""};
  const std::string& a = r->answers[0];
  return {r->rcode, a.substr(a.rfind('\t') + 1)};
}

TEST_F(DnsNames, LanePhonesKeepTheirShareAndStrangersShareOneSmallBucket) {
  TestClock clock;
  FakeDNS d(io_.get_executor(), "127.0.0.1:0",
            {.range_size = 1000, .hold = 1h, .per_phone_share = 50,
             .is_lane = [](std::uint32_t a) { return a == kPhoneA || a == kPhoneB; }, .stranger_share = 4,
             .clock = clock.Fn()});
  constexpr int kGiven = 0, kRefused = 5;
  struct Step {
    std::uint32_t asker;
    const char* name;
    int rcode;
  };
  const Step steps[] = {
      {kPhoneA, "a1.example.", kGiven},
      {kStranger, "s1.example.", kGiven},
      {kStranger, "s2.example.", kGiven},
      {kStranger + 1, "s3.example.", kGiven},
      {kStranger + 2, "s4.example.", kGiven},
      {kStranger + 3, "s5.example.", kRefused},  // the bucket of every source without a lane is full
      {kStranger, "s6.example.", kRefused},
      {kPhoneA, "a2.example.", kGiven},  // the phones are not held back by it
      {kPhoneB, "b1.example.", kGiven},
      {kStranger + 3, "a1.example.", kGiven},  // a name already mapped is answered to anyone
      {kStranger + 1, "s1.example.", kGiven},
      {kPhoneB, "s5.example.", kGiven},  // a name a stranger was refused is a phone's like any other
  };
  std::map<std::string, std::string> address_of;
  for (const auto& st : steps) {
    auto [rcode, addr] = Ask(d, st.name, st.asker);
    EXPECT_EQ(rcode, st.rcode) << st.name << " asked by " << address_v4(st.asker);
    if (rcode != kGiven) {
      EXPECT_EQ(addr, "") << st.name;
      continue;
    }
    auto [it, first] = address_of.emplace(st.name, addr);
    EXPECT_EQ(it->second, addr) << st.name << ": a name keeps its address whoever asks";
  }
  EXPECT_EQ(d.Refused().limited, 2u);
  EXPECT_EQ(d.Refused().no_address, 0u);
  EXPECT_EQ(address_of.size(), 8u);
}

TEST_F(DnsNames, ManyStrangerAddressesCannotTakeTheRangeFromALanePhone) {
  TestClock clock;
  FakeDNS d(io_.get_executor(), "127.0.0.1:0",
            {.is_lane = [](std::uint32_t a) { return a == kPhoneA; }, .clock = clock.Fn()});
  // Two thousand addresses on the LAN, ten new names each, none of them a phone of the lane list.
  std::uint64_t given = 0, asked = 0;
  for (std::uint32_t src = 0; src < 2000; ++src) {
    for (int i = 0; i < 10; ++i, ++asked) {
      given += d.TryAllocate(fmt::format("f{}-{}.flood.test.", src, i), 0x0A000000 + src).has_value();
    }
  }
  EXPECT_EQ(given, 4095u);  // a thirty-second of the range
  EXPECT_EQ(d.Refused().limited, asked - given);
  // The phone still gets every new name it asks for, well past what the strangers got.
  for (int i = 0; i < 800; ++i) {
    ASSERT_TRUE(d.TryAllocate(fmt::format("page{}.example.", i), kPhoneA)) << i;
  }
  const auto mine = d.Allocate("page0.example.", kPhoneA);
  // Once their hold is over, the strangers' own oldest names make room for them; the phone's stay.
  clock.now += 121s;
  EXPECT_TRUE(d.TryAllocate("late.flood.test.", 0x0B000001));
  EXPECT_EQ(d.Hostname(mine), "page0.example.");
  EXPECT_EQ(d.Hostname(d.Allocate("late.flood.test.")), "late.flood.test.");
}

TEST_F(DnsNames, NewNamesPerSourceComeAtABoundedRate) {
  struct Case {
    const char* who;
    bool lane;
    int burst;
    int per_second;
  };
  const Case cases[] = {{"lane phone", true, 1000, 100}, {"device without a lane", false, 100, 10}};
  for (const auto& c : cases) {
    TestClock clock;
    FakeDNS d(io_.get_executor(), "127.0.0.1:0",
              {.is_lane = [&](std::uint32_t) { return c.lane; }, .stranger_share = 100000, .clock = clock.Fn()});
    int n = 0;
    auto ask_new = [&] { return d.TryAllocate(fmt::format("n{}.example.", n++), kPhoneA).has_value(); };
    for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(ask_new()) << c.who << ": name " << i << " of the burst";
    EXPECT_FALSE(ask_new()) << c.who << ": past the burst";
    // Names it has are never limited.
    for (int i = 0; i < 3 * c.burst; ++i) ASSERT_TRUE(d.TryAllocate("n0.example.", kPhoneA)) << c.who;
    clock.now += 1s;
    for (int i = 0; i < c.per_second; ++i) EXPECT_TRUE(ask_new()) << c.who << ": a second later, name " << i;
    EXPECT_FALSE(ask_new()) << c.who << ": past a second's worth";
    // A long pause gives the burst back, not more.
    clock.now += 1h;
    for (int i = 0; i < c.burst; ++i) ASSERT_TRUE(ask_new()) << c.who << ": after a pause, name " << i;
    EXPECT_FALSE(ask_new()) << c.who << ": past the burst after a pause";
  }
}

TEST_F(DnsNames, TheTableOfSourcesIsBoundedButNeverAgainstALanePhone) {
  TestClock clock;
  FakeDNS d(io_.get_executor(), "127.0.0.1:0",
            {.is_lane = [](std::uint32_t a) { return a == kPhoneA; }, .max_sources = 3, .clock = clock.Fn()});
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_TRUE(d.TryAllocate(fmt::format("s{}.", s), kStranger + s));
  EXPECT_FALSE(d.TryAllocate("s3.", kStranger + 3)) << "a fourth source while three are tracked";
  EXPECT_TRUE(d.TryAllocate("a.", kPhoneA));
  // Once the others' allowances are whole again they are forgotten and make room.
  clock.now += 2s;
  EXPECT_TRUE(d.TryAllocate("s3.", kStranger + 3));
}

}  // namespace
}  // namespace tw::dns
