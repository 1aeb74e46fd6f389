/*
 * Checks the values offered for a phone's manual settings and the description of devices behind
 * given addresses. Commands go to a recording runner and names to a fake lookup, so a test fixes
 * what the network says and then also checks which commands ran and how often a name was looked
 * up. The tests that set the buddy address in the environment put back the previous value, since
 * the environment is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/ops/testing/wired_app.h"
#include "app/os/testing/local_network.h"

namespace tw::app {
namespace {

using testing::FakeLookup;
using testing::kNeigh;
using testing::NeighJson;
using testing::Ping;
using testing::Pinged;

TEST(Buddy, EnvironmentAsItStandsElseTheBuiltIn) {
  const char* saved = std::getenv("TARNWICK_BUDDY_URL");
  // A copy, because the pointer from getenv may no longer hold the old value once setenv has run.
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* env;
    std::string want;
  };
  // A set value is used as given, trailing slash included; an empty one counts the same as an
  // unset one.
  for (const Case& c : {Case{"http://127.0.0.1:9/buddy/", "http://127.0.0.1:9/buddy/"}, Case{"", DefaultBuddyUrl()},
                        Case{nullptr, DefaultBuddyUrl()}}) {
    if (c.env) ::setenv("TARNWICK_BUDDY_URL", c.env, 1); else ::unsetenv("TARNWICK_BUDDY_URL");
    EXPECT_EQ(BuddyUrl(), c.want) << (c.env ? c.env : "(unset)");
  }
  if (saved) ::setenv("TARNWICK_BUDDY_URL", keep.c_str(), 1); else ::unsetenv("TARNWICK_BUDDY_URL");
  EXPECT_TRUE(DefaultBuddyUrl().starts_with("https://"));
  EXPECT_FALSE(DefaultBuddyUrl().ends_with("/"));
}

// The team's lanes take .250 and .10; the account picture is what the app knows of them.
class OnboardingOfApp : public testing::AppTest {
 protected:
  json::Value SeedJson() override {
    json::Value s = testing::Seed();
    // Puts a lane on the address that would otherwise be the first suggestion, so the search has
    // to step past it.
    s["teams"][0]["lanes"][0]["phone_ip"] = "192.168.77.250";
    return s;
  }
};

TEST_F(OnboardingOfApp, ValuesForThePhoneSettings) {
  WritePrefs({"team-1", "ann@example.com", false});
  auto runner = std::make_shared<RecordingRunner>();
  using lan::Address;
  App& app = MakeApp([&](AppOptions& o) {
    o.runner = runner;
    o.lan_address = [] { return std::string("192.168.77.1"); };
    o.interfaces = [] {
      return std::vector<lan::Interface>{
          {"br0", true, false, false, {Address{Address::Family::kIPv4, 0xC0A84D01, 0xFFFFFF00}}}};
    };
  });
  // Loads the team's lanes into the account first; Onboarding takes the lane addresses from there,
  // and without them .250 would not be known as taken.
  ASSERT_EQ(app.RefreshAccount().team.value_or(Team{}).id, "team-1");
  runner->Expect(kNeigh, {NeighJson({"192.168.77.249"})});
  // Exit status 1 means that nobody answered, so .247 is free. No result is set for .248, and the
  // runner's default counts as an answer. The search therefore goes .250 (lane), .249 (neighbour),
  // .248 (answers), .247 (suggested).
  runner->Expect(Ping("192.168.77.247"), {"", 1});
  const char* saved = std::getenv("TARNWICK_BUDDY_URL");
  const std::string keep = saved ? saved : "";
  ::setenv("TARNWICK_BUDDY_URL", "http://127.0.0.1:9/buddy", 1);

  auto n = app.Onboarding();
  if (saved) ::setenv("TARNWICK_BUDDY_URL", keep.c_str(), 1); else ::unsetenv("TARNWICK_BUDDY_URL");
  EXPECT_EQ(n, (NetworkInfo{"192.168.77.1", "192.168.77.1", "255.255.255.0", 24, "192.168.77.247",
                            "http://127.0.0.1:9/buddy", "Test Computer"}));
  // .250 is a lane's and .249 a neighbour's: neither is pinged; .248 answers.
  EXPECT_EQ(Pinged(*runner), (std::vector<std::string>{"192.168.77.248", "192.168.77.247"}));
  EXPECT_EQ(json::Dump(json::ToValue(n)),
            R"({"gateway":"192.168.77.1","dns":"192.168.77.1","mask":"255.255.255.0","prefix":24,)"
            R"("phoneIp":"192.168.77.247","buddy":"http://127.0.0.1:9/buddy","host":"Test Computer"})");
}

// Without a local address the placeholder is passed on as both gateway and DNS, the mask falls
// back to /24, and no phone address is suggested. The empty command list shows that neither the
// neighbour table nor a ping is tried.
TEST_F(OnboardingOfApp, NoLanAddressFallsBackEverywhere) {
  auto runner = std::make_shared<RecordingRunner>();
  App& app = MakeApp([&](AppOptions& o) {
    o.runner = runner;
    o.lan_address = [] { return std::string(kNoLanAddress); };
  });
  auto n = app.Onboarding();
  EXPECT_EQ(n.gateway, "\u2014");
  EXPECT_EQ(n.dns, "\u2014");
  EXPECT_EQ(n.mask, "255.255.255.0");
  EXPECT_EQ(n.prefix, 24);
  EXPECT_EQ(n.phone_ip, "");
  EXPECT_TRUE(runner->Commands().empty());
}

class DevicesOfApp : public testing::AppTest {};

// The input is unsorted and names .50 twice; the result must keep that order and the repeat, so
// the caller can match entries to addresses by position.
TEST_F(DevicesOfApp, OneEntryPerAddressInOrder) {
  auto runner = std::make_shared<RecordingRunner>();
  runner->Expect({"ip", "-4", "-j", "neigh", "show"},
                 {R"([{"dst":"192.168.77.50","lladdr":"da:0:0:0:0:50","state":["REACHABLE"]},
                      {"dst":"192.168.77.51","lladdr":"d8:bb:cc:0:0:51","state":["STALE"]},
                      {"dst":"192.168.77.52","state":["INCOMPLETE"]}])"});
  FakeLookup dns;
  // The suffixes ".local." and ".lan." are cut from the names shown. The name for .53 is only a
  // random-looking identifier, so its hostname is expected to be empty.
  dns.names = {{"192.168.77.50", "office-iPhone.local."},
               {"192.168.77.51", "Galaxy-S21.lan."},
               {"192.168.77.53", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.local."}};
  App& app = MakeApp([&](AppOptions& o) {
    o.runner = runner;
    o.reverse_lookup = dns.Fn();
  });
  std::vector<std::string> ips = {"192.168.77.53", "192.168.77.50", "192.168.77.52", "192.168.77.51", "192.168.77.50"};
  // Short groups of a hardware address are padded and put in upper case: da:0:0:0:0:50 becomes
  // DA:00:00:00:00:50. It is private because DA has the locally administered bit (02) set; D8 has
  // not. An address with no neighbour entry (.53) or an incomplete one (.52) still gets a record,
  // with an empty `mac`.
  std::vector<Device> want = {
      {"192.168.77.53", "", false, "", ""},
      {"192.168.77.50", "DA:00:00:00:00:50", true, "office-iPhone", "ios"},
      {"192.168.77.52", "", false, "", ""},
      {"192.168.77.51", "D8:BB:CC:00:00:51", false, "Galaxy-S21", "android"},
      {"192.168.77.50", "DA:00:00:00:00:50", true, "office-iPhone", "ios"},
  };
  EXPECT_EQ(app.Devices(ips), want);
  // The table is read once per call; each address is looked up once.
  EXPECT_EQ(runner->Commands(), (std::vector<std::vector<std::string>>{{"ip", "-4", "-j", "neigh", "show"}}));
  EXPECT_EQ(dns.calls["192.168.77.50"], 1);
  EXPECT_EQ(json::Dump(json::ToValue(want[1])),
            R"({"ip":"192.168.77.50","mac":"DA:00:00:00:00:50","privateMac":true,"hostname":"office-iPhone","platform":"ios"})");

  // A failing tool leaves the hardware addresses empty; names still come from the cache.
  runner->Expect({"ip"}, {"", 1});
  auto again = app.Devices({"192.168.77.50"});
  EXPECT_EQ(again, (std::vector<Device>{{"192.168.77.50", "", false, "office-iPhone", "ios"}}));
  // Still one after a second call to Devices: the app keeps the names between calls, unlike the
  // neighbour table, which is read anew.
  EXPECT_EQ(dns.calls["192.168.77.50"], 1);
}

}  // namespace
}  // namespace tw::app
