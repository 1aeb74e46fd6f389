// The name <-> address map: order of hand-out, the reverse lookup, and recycling once the range
// is used up.
#include "core/internal/dns/fakedns.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/internal/logx/logx.h"

namespace tw::dns {
namespace {

using asio::ip::address_v4;
using asio::ip::make_address_v4;
using namespace std::chrono_literals;

constexpr std::uint32_t kPhoneA = 0xC0A80132;  // 192.168.1.50
constexpr std::uint32_t kPhoneB = 0xC0A80133;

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
      {"First.Example.", "198.18.0.4"},  // letter case is part of the name
      {"first.example", "198.18.0.5"},   // and so is the trailing dot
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
      {"198.18.0.3", "Second.Example."},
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
  EXPECT_EQ(d.Hostname(make_address_v4("198.18.0.3")), "Second.Example.");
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
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", {.range_size = 6, .hold = 1h, .per_phone_share = 10});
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
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", {.range_size = 4, .hold = 200ms, .per_phone_share = 10});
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
  FakeDNS d(io_.get_executor(), "127.0.0.1:0", {.range_size = 10, .hold = 0ms, .per_phone_share = 3});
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
  FakeDNS held(io_.get_executor(), "127.0.0.1:0", {.range_size = 10, .hold = 1h, .per_phone_share = 3});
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

}  // namespace
}  // namespace tw::dns
