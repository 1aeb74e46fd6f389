#include "app/os/devices.h"

#include <gtest/gtest.h>

#include <future>

#include "app/os/testing/local_network.h"
#include "core/base/json.h"
#include "core/base/runner.h"

namespace tw::app {
namespace {

using testing::FakeLookup;

using namespace std::chrono_literals;

TEST(DeviceHelpers, HardwareAddresses) {
  struct Case {
    const char* mac;
    const char* normalized;
    bool private_mac;
  };
  for (const Case& c : {Case{"0:1b:2c:3:4:5f", "00:1B:2C:03:04:5F", false},
                        Case{"da:a1:19:0:0:1", "DA:A1:19:00:00:01", true},
                        Case{"d8:a1:19:0:0:1", "D8:A1:19:00:00:01", false},
                        Case{"02:FC:00:00:00:05", "02:FC:00:00:00:05", true},
                        Case{"a:b:c:d:e", "", false},        // five parts
                        Case{"1:2:3:4:5:6:7", "", false},    // seven
                        Case{"(incomplete)", "", false},
                        Case{"", "", false}}) {
    SCOPED_TRACE(c.mac);
    auto n = NormalizeMAC(c.mac);
    EXPECT_EQ(n, c.normalized);
    EXPECT_EQ(IsPrivateMAC(n), c.private_mac);
  }
  // The private bit is read from the address as given, in either case; parts are not checked.
  struct Bit {
    const char* mac;
    bool private_mac;
  };
  for (const Bit& b : {Bit{"DA", true}, Bit{"da:00", true}, Bit{"D8", false}, Bit{"2", false}, Bit{"x2:00", false},
                       Bit{"0e:", true}, Bit{"", false}}) {
    EXPECT_EQ(IsPrivateMAC(b.mac), b.private_mac) << b.mac;
  }
  EXPECT_EQ(ParseHexByte("Da"), std::optional<std::uint8_t>(0xDA));
  EXPECT_EQ(ParseHexByte("1ff"), std::optional<std::uint8_t>(0xFF));  // eight bits kept
  EXPECT_EQ(ParseHexByte("g0"), std::nullopt);
}

TEST(DeviceHelpers, HostNamesAndPlatforms) {
  struct Case {
    const char* reverse_name;
    const char* host;
    const char* platform;
  };
  for (const Case& c : {Case{"office-iPhone.local.", "office-iPhone", "ios"},
                        Case{"Annas-iPad.fritz.box", "Annas-iPad", "ios"},
                        Case{"ipad-android-test.lan.", "ipad-android-test", "ios"},  // the first row wins
                        Case{"Galaxy-S21.lan", "Galaxy-S21", "android"},
                        Case{"pixel-7", "pixel-7", "android"},
                        Case{"REDMI-NOTE.home.", "REDMI-NOTE", "android"},
                        Case{"motorola-edge", "motorola-edge", "android"},
                        Case{"printer.lan.", "printer", ""},
                        Case{"3f2a9c1e-77b4-4d2a-9e11-5b6c7d8e9f00.local.", "", ""},
                        Case{"3f2a9c1e-77b4-4d2a-9e11-5b6c7d8e9f00", "", ""},
                        // Long but with only three hyphens: chosen by a person.
                        Case{"my-extraordinarily-long-iphonename", "my-extraordinarily-long-iphonename", "ios"},
                        // Short with many hyphens.
                        Case{"a-b-c-d-e", "a-b-c-d-e", ""},
                        Case{"", "", ""}}) {
    SCOPED_TRACE(c.reverse_name);
    auto host = CleanHost(c.reverse_name);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(PlatformOf(host), c.platform);
  }
}

TEST(NeighbourTables, ArpLines) {
  const char* out =
      "? (192.168.1.1) at 0:1b:2c:3:4:5f on en0 ifscope [ethernet]\n"
      "? (192.168.1.7) at (incomplete) on en0 ifscope [ethernet]\n"
      "router.lan (192.168.1.9) at da:a1:19:0:0:1 on en0 ifscope permanent [ethernet]\n"
      "? (192.168.1.9) at da:a1:19:0:0:2 on en0 ifscope [ethernet]\n"  // a later line replaces
      "? (224.0.0.251) at 1:0:5e:0:0:fb on en0 ifscope permanent [ethernet]\n"
      "192.168.1.30 at 00:11:22:33:44:55 on en0\n"  // no parentheses
      "? (192.168.1.31) is 00:11:22:33:44:55\n"      // third field not "at"
      "? (192.168.1.32) at\n"
      "\n";
  NeighbourTable want = {{"192.168.1.1", "00:1B:2C:03:04:5F"},
                         {"192.168.1.9", "DA:A1:19:00:00:02"},
                         {"224.0.0.251", "01:00:5E:00:00:FB"}};
  EXPECT_EQ(ParseArpLines(out), want);
  EXPECT_EQ(ParseArpLines(""), NeighbourTable{});
}

TEST(NeighbourTables, IpNeighJson) {
  const char* out = R"([
    {"dst":"192.168.77.50","dev":"br0","lladdr":"da:0:0:0:0:50","state":["REACHABLE"]},
    {"dst":"192.168.77.51","dev":"br0","lladdr":"d8:bb:cc:00:00:51","state":["STALE"]},
    {"dst":"192.168.77.52","dev":"br0","state":["INCOMPLETE"]},
    {"dst":"192.168.77.53","dev":"br0","lladdr":"00:00:00:00:00:53","state":["FAILED"]},
    {"dst":"192.168.77.54","dev":"br0","lladdr":"d8:bb:cc:00:00:54","state":["PERMANENT"]},
    {"dst":"192.168.77.55","dev":"br0","lladdr":"d8:bb:cc","state":["STALE"]},
    {"dst":7,"lladdr":"d8:bb:cc:00:00:56"},
    "junk"
  ])";
  NeighbourTable want = {{"192.168.77.50", "DA:00:00:00:00:50"},
                         {"192.168.77.51", "D8:BB:CC:00:00:51"},
                         {"192.168.77.54", "D8:BB:CC:00:00:54"}};
  EXPECT_EQ(ParseIpNeighJson(out), want);
  for (const char* bad : {"", "not json", "{}", "[]"}) EXPECT_EQ(ParseIpNeighJson(bad), NeighbourTable{}) << bad;
}


TEST(ReverseNames, KeptFiveMinutesAlsoWhenEmpty) {
  SteadyClock::time_point now{};
  NameCache cache([&] { return now; });
  FakeLookup dns;
  dns.names = {{"192.168.1.5", "office-iPhone.local."}};
  auto lookup = dns.Fn();

  EXPECT_EQ(cache.Hostname("192.168.1.5", lookup), "office-iPhone");
  EXPECT_EQ(cache.Hostname("192.168.1.6", lookup), "");
  now += 299s;
  dns.names["192.168.1.6"] = "late-name.lan.";
  EXPECT_EQ(cache.Hostname("192.168.1.5", lookup), "office-iPhone");
  EXPECT_EQ(cache.Hostname("192.168.1.6", lookup), "");  // the empty answer is still fresh
  EXPECT_EQ(dns.calls, (std::map<std::string, int>{{"192.168.1.5", 1}, {"192.168.1.6", 1}}));

  now += 1s;  // 300 s old: asked again
  EXPECT_EQ(cache.Hostname("192.168.1.6", lookup), "late-name");
  EXPECT_EQ(cache.Hostname("192.168.1.5", lookup), "office-iPhone");
  EXPECT_EQ(dns.calls, (std::map<std::string, int>{{"192.168.1.5", 2}, {"192.168.1.6", 2}}));
}

TEST(ReverseNames, NoLockIsHeldDuringALookup) {
  NameCache cache;
  std::promise<void> other_done;
  auto other_finished = other_done.get_future();
  std::atomic<bool> saw_other{false};
  std::thread slow([&] {
    cache.Hostname("10.0.0.1", [&](const std::string&, std::chrono::milliseconds) {
      // Another caller gets its answer while this lookup is still running.
      saw_other = other_finished.wait_for(10s) == std::future_status::ready;
      return std::vector<std::string>{"slow.lan."};
    });
  });
  EXPECT_EQ(cache.Hostname("10.0.0.2", [](auto&, auto) { return std::vector<std::string>{"quick.lan."}; }), "quick");
  other_done.set_value();
  slow.join();
  EXPECT_TRUE(saw_other);
}

TEST(ReverseNames, ALateLookupIsAbandonedAtTheLimit) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  auto late = WithinLimit(
      [gate, finished] {
        gate.wait();
        finished->set_value();
        return std::vector<std::string>{"too-late.lan."};
      },
      50ms);
  EXPECT_EQ(late, std::nullopt);
  release->set_value();  // the abandoned worker finishes on its own
  EXPECT_EQ(finished->get_future().wait_for(10s), std::future_status::ready);

  auto quick = WithinLimit([] { return std::vector<std::string>{"quick.lan."}; }, 10s);
  EXPECT_EQ(quick, (std::vector<std::string>{"quick.lan."}));
}

TEST(ReverseNames, SystemLookupOfSomethingNotAnAddress) {
  // Refused before any resolver is asked.
  EXPECT_TRUE(SystemReverseLookup("not-an-address", kLookupLimit).empty());
  EXPECT_TRUE(SystemReverseLookup("", kLookupLimit).empty());
}

}  // namespace
}  // namespace tw::app
