/*
 * Checks the JSON text of a lane's status from both sides: what Encode writes, and that Decode
 * gives back an equal Lane. Equality after the round trip catches a lost field, while the searches
 * in the text pin key names, their order and which values are left out. Optional fields are set
 * step by step on the same object, so later checks run with the earlier ones still filled.
 */
#include "core/lanestate/lanestate.h"

#include <gtest/gtest.h>

namespace tw::lanestate {
namespace {

TEST(Lane, NeverCheckedCarriesTheZeroTimesAndExitOkFalse) {
  Lane l;
  l.phone_ip = "192.168.1.50";
  // The whole text is compared, so key order counts, and a further field written at its default
  // would fail here.
  EXPECT_EQ(json::Encode(l),
            R"({"phone_ip":"192.168.1.50","exit_ok":false,"checked":"0001-01-01T00:00:00Z","conns":0,)"
            R"("last_seen":"0001-01-01T00:00:00Z"})");
}

TEST(Lane, RoundTrip) {
  // Values are matched to members by position, so a field added or moved in Lane shifts them.
  Lane l{"10.0.0.7", "Phone <7>", 3, true, "203.0.113.9", true, "", Time::FromUnix(1797415565, 5000000), 42, 2,
         Time::FromUnix(1797415566)};
  auto back = json::Decode<Lane>(json::Encode(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  EXPECT_NE(json::Encode(l).find(R"("label":"Phone \u003c7\u003e")"), std::string::npos);

  l.syn_dropped = 320;
  back = json::Decode<Lane>(json::Encode(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->syn_dropped, 320);
  EXPECT_NE(json::Encode(l).find(R"("syn_dropped":320)"), std::string::npos) << json::Encode(l);

  l.exit_prev = "203.0.113.8";
  l.exit_new = "203.0.113.9";
  l.exit_changed = Time::FromUnix(1797415500);
  back = json::Decode<Lane>(json::Encode(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  // 1797415500 is 2026-12-16T10:05:00Z.
  EXPECT_NE(json::Encode(l).find(R"("exit_changed":"2026-)"), std::string::npos) << json::Encode(l);

  l.udp = true;
  l.udp_flows = 3;
  l.udp_dropped = 7;
  back = json::Decode<Lane>(json::Encode(l));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  EXPECT_NE(json::Encode(l).find(R"("udp":true,"udp_flows":3,"udp_dropped":7)"), std::string::npos) << json::Encode(l);
}

TEST(Lane, TrafficFieldsAreLeftOutAtZeroAndEngineZeroIsStillSaid) {
  Lane l;
  l.phone_ip = "192.168.1.50";
  std::string idle = json::Encode(l);
  for (const char* key : {"bytes_up", "bytes_down", "rate_up", "rate_down", "engine"}) {
    // The search is for the bare word, so it must not occur even inside another key.
    EXPECT_EQ(idle.find(key), std::string::npos) << key << " in " << idle;
  }
  l.bytes_up = 1234;
  l.bytes_down = 5'000'000'000;  // past 32 bits
  l.rate_up = 40;
  l.rate_down = 1'200'000;
  l.engine = 0;  // the first engine is a real one
  std::string busy = json::Encode(l);
  for (const char* part : {R"("bytes_up":1234)", R"("bytes_down":5000000000)", R"("rate_up":40)",
                           R"("rate_down":1200000)", R"("engine":0)"}) {
    EXPECT_NE(busy.find(part), std::string::npos) << part << " not in " << busy;
  }
  auto back = json::Decode<Lane>(busy);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
}

}  // namespace
}  // namespace tw::lanestate
