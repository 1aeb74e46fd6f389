/*
 * Builds router advertisements byte by byte and checks what ParseAdvert makes of them, then feeds
 * parsed ones to a Tracker. The tracker is given each moment as an argument, so minutes of hold
 * and lifetime pass without waiting. No socket is opened and no Watcher is made, so the tests need
 * neither privileges nor a network.
 */
#include "core/internal/ipv6watch/ipv6watch.h"

#include <gtest/gtest.h>

namespace tw::ipv6watch {
namespace {

using namespace std::chrono_literals;

// An advertisement with a router lifetime and, when `prefix_first_byte` is set, one prefix
// information option (/64, the given flags and valid lifetime).
std::vector<std::uint8_t> Advert(std::uint16_t router_lifetime, int prefix_first_byte = -1, std::uint8_t flags = 0xC0,
                                 std::uint32_t valid = 86400) {
  // The checksum stays 0 because ParseAdvert does not look at it. The router lifetime goes into
  // bytes 6 and 7, high byte first.
  std::vector<std::uint8_t> m = {134, 0, 0, 0, 64, 0, static_cast<std::uint8_t>(router_lifetime >> 8),
                                 static_cast<std::uint8_t>(router_lifetime), 0, 0, 0, 0, 0, 0, 0, 0};
  // A source link-layer address option first, as routers send it.
  m.insert(m.end(), {1, 1, 0x02, 0, 0, 0, 0, 1});
  if (prefix_first_byte >= 0) {
    // Length 4 means 4 * 8 = 32 bytes, which the pushes below add up to. The default flags 0xC0
    // contain the autonomous bit 0x40; 0x80 does not.
    std::vector<std::uint8_t> pio = {3, 4, 64, flags};
    for (int s = 24; s >= 0; s -= 8) pio.push_back(static_cast<std::uint8_t>(valid >> s));
    pio.insert(pio.end(), {0, 0, 0x0e, 0x10, 0, 0, 0, 0});
    // This byte decides whether the prefix is global: 0x20 & 0xE0 is 0x20 and passes, 0xfd & 0xE0
    // is 0xE0 and does not.
    pio.push_back(static_cast<std::uint8_t>(prefix_first_byte));
    pio.insert(pio.end(), {0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    m.insert(m.end(), pio.begin(), pio.end());
  }
  return m;
}

TEST(ParseAdvert, WhatGivesPhonesIPv6PastTheGateway) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
    int hops;
    bool parsed, bypasses;
    std::chrono::seconds lifetime;
  };
  const std::vector<Case> cases = {
      {"default router", Advert(1800), 255, true, true, 1800s},
      {"global prefix, autonomous, no default route", Advert(0, 0x20), 255, true, true, 86400s},
      {"global prefix without the autonomous flag", Advert(0, 0x20, 0x80), 255, true, false, 0s},
      {"unique local prefix only", Advert(0, 0xfd), 255, true, false, 0s},
      {"global prefix whose valid lifetime ended", Advert(0, 0x20, 0xC0, 0), 255, true, false, 0s},
      {"router going away", Advert(0), 255, true, false, 0s},
      {"forwarded (hop limit below 255)", Advert(1800), 254, false, false, 0s},
      {"hop limit unknown", Advert(1800), -1, false, false, 0s},
      {"not an advertisement", {133, 0, 0, 0, 0, 0, 0, 0}, 255, false, false, 0s},
      {"short", {134, 0, 0, 0, 64, 0, 7, 8}, 255, false, false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ad = ParseAdvert(c.msg, c.hops);
    ASSERT_EQ(ad.has_value(), c.parsed);
    // Refused messages have nothing more to compare; the case's lifetime is checked just for those
    // that bypass.
    if (!ad) continue;
    EXPECT_EQ(ad->Bypasses(), c.bypasses);
    if (c.bypasses) {
      EXPECT_EQ(ad->Lifetime(), c.lifetime);
    }
  }
}

TEST(ParseAdvert, BrokenOptionsAreDropped) {
  auto zero_len = Advert(1800);
  zero_len[17] = 0;  // an option of length 0 would loop forever
  EXPECT_FALSE(ParseAdvert(zero_len, 255));
  auto past_end = Advert(1800);
  // Byte 17 is the length of the first option, right after the 16-byte header: 9 * 8 = 72 bytes
  // claimed with 8 left.
  past_end[17] = 9;
  EXPECT_FALSE(ParseAdvert(past_end, 255));
  auto truncated = Advert(0, 0x20);
  // 16 + 8 + 32 = 56 bytes become 55, leaving the prefix option 31 of its 32.
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(ParseAdvert(truncated, 255));
}

TEST(Tracker, ARouterCountsForItsLifetimeAtMostTheHold) {
  Tracker t(300s);
  const auto t0 = Clock::time_point{} + 1000s;
  EXPECT_EQ(t.Current(t0), "");
  t.Seen("fe80::1", *ParseAdvert(Advert(1800), 255), t0);
  EXPECT_EQ(t.Current(t0 + 299s), "fe80::1");
  EXPECT_EQ(t.Current(t0 + 301s), "") << "no word from it within the hold";

  // The query at 301 s already removed fe80::1, so it cannot answer for the earlier moment asked
  // about next.
  t.Seen("fe80::2", *ParseAdvert(Advert(30), 255), t0);
  EXPECT_EQ(t.Current(t0 + 29s), "fe80::2");
  EXPECT_EQ(t.Current(t0 + 31s), "") << "its own lifetime was shorter";

  // A repeat keeps it; a last advertisement with lifetimes 0 ends it at once.
  t.Seen("fe80::3", *ParseAdvert(Advert(1800), 255), t0);
  // Moves the end from 300 s to 500 s after t0, so the router still counts at 400 s.
  t.Seen("fe80::3", *ParseAdvert(Advert(1800), 255), t0 + 200s);
  EXPECT_EQ(t.Current(t0 + 400s), "fe80::3");
  t.Seen("fe80::3", *ParseAdvert(Advert(0), 255), t0 + 401s);
  EXPECT_EQ(t.Current(t0 + 401s), "");
}

TEST(Tracker, MadeUpSourcesCannotGrowTheList) {
  Tracker t(300s);
  const auto t0 = Clock::time_point{} + 1000s;
  t.Seen("fe80::aaaa", *ParseAdvert(Advert(1800), 255), t0 + 10s);  // the real router, latest
  // 15 of these fill the list to 16. Each later one ends at t0 + 300 s like the soonest entry and
  // replaces it, while the real router's end at t0 + 310 s keeps it in.
  for (int i = 0; i < 1000; ++i) t.Seen("fe80::" + std::to_string(i), *ParseAdvert(Advert(1800), 255), t0);
  EXPECT_EQ(t.Current(t0 + 305s), "fe80::aaaa") << "kept: it lasts longest";
  EXPECT_EQ(t.Current(t0 + 311s), "");
}

}  // namespace
}  // namespace tw::ipv6watch
