#include "app/os/lan_address.h"

#include <gtest/gtest.h>

#include "app/os/testing/local_network.h"

namespace tw::app {
namespace {

using testing::kNeigh;
using testing::NeighJson;
using testing::Ping;
using testing::Pinged;

TEST(SuggestPhoneIP, FirstSilentCandidateFromTheTop) {
  struct Case {
    const char* name;
    std::string address;
    int prefix;
    std::set<std::string> used;
    std::vector<std::string> neighbours;
    std::vector<std::string> silent;  // these do not answer a ping; every other address does
    std::string want;
    std::vector<std::string> pinged;
  };
  const std::vector<Case> cases = {
      {"nothing else on the network", "192.168.1.20", 24, {}, {}, {"192.168.1.250"}, "192.168.1.250", {"192.168.1.250"}},
      {"answers and neighbours are passed over", "192.168.1.20", 24, {}, {"192.168.1.249"},
       {"192.168.1.248"}, "192.168.1.248", {"192.168.1.250", "192.168.1.248"}},
      {"a lane's address is never proposed, even silent", "192.168.1.20", 24, {"192.168.1.250"}, {},
       {"192.168.1.250", "192.168.1.249"}, "192.168.1.249", {"192.168.1.249"}},
      {"this computer's own address", "192.168.1.250", 24, {}, {}, {"192.168.1.250", "192.168.1.249"},
       "192.168.1.249", {"192.168.1.249"}},
      {"a /26 ends at its upper quarter", "10.1.1.70", 26, {}, {}, {"10.1.1.111"}, "",
       {"10.1.1.122", "10.1.1.121", "10.1.1.120", "10.1.1.119", "10.1.1.118", "10.1.1.117", "10.1.1.116",
        "10.1.1.115", "10.1.1.114", "10.1.1.113", "10.1.1.112"}},
      {"a /28 has no candidates", "192.168.1.20", 28, {}, {}, {"192.168.1.26"}, "", {}},
      {"a /30 neither", "192.168.1.21", 30, {}, {}, {"192.168.1.22"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    runner.Expect(kNeigh, {NeighJson(c.neighbours)});
    for (const auto& ip : c.silent) runner.Expect(Ping(ip), {"", 1});
    EXPECT_EQ(SuggestPhoneIP(c.address, c.prefix, c.used, runner), c.want);
    EXPECT_EQ(Pinged(runner), c.pinged);
  }
}

TEST(SuggestPhoneIP, NothingIsAskedOutsideIPv4WithAPrefixOf16To30) {
  struct Case {
    std::string address;
    int prefix;
  };
  for (const Case& c : {Case{"\u2014", 24}, Case{"fe80::1", 64}, Case{"192.168.1.20", 15}, Case{"192.168.1.20", 31},
                        Case{"192.168.1.20", 0}, Case{"", 24}}) {
    SCOPED_TRACE(c.address + "/" + std::to_string(c.prefix));
    RecordingRunner runner;
    EXPECT_EQ(SuggestPhoneIP(c.address, c.prefix, {}, runner), "");
    EXPECT_TRUE(runner.Commands().empty());
  }
}

TEST(SuggestPhoneIP, SixteenBitNetworkFromTheTopDownToItsUpperQuarter) {
  RecordingRunner runner;  // every ping answered
  EXPECT_EQ(SuggestPhoneIP("10.0.5.7", 16, {}, runner), "");
  auto cmds = runner.Commands();
  ASSERT_EQ(cmds.size(), 1u + (65530u - 49152u + 1u));
  EXPECT_EQ(cmds[0], kNeigh);
  EXPECT_EQ(cmds[1], Ping("10.0.255.250"));
  EXPECT_EQ(cmds[2], Ping("10.0.255.249"));
  EXPECT_EQ(cmds.back(), Ping("10.0.192.0"));
}

TEST(LanMask, FirstInterfaceAddressWrittenTheSame) {
  using lan::Address;
  using Family = Address::Family;
  auto v4 = [](std::uint32_t ip, std::optional<std::uint32_t> mask) { return Address{Family::kIPv4, ip, mask}; };
  const std::vector<lan::Interface> itfs = {
      {"lo", true, true, false, {v4(0x7F000001, 0xFF000000), Address{Family::kIPv6, 0, std::nullopt}}},
      {"eth0", true, false, false, {Address{Family::kIPv6, 0, std::nullopt}, v4(0xC0A80114, 0xFFFFFF00)}},
      {"eth1", true, false, false, {v4(0x0A000507, 0xFFFF0000), v4(0xAC100009, 0xFF00FF00)}},
      {"eth2", false, false, false, {v4(0xC0A80114, 0xFFFF0000), v4(0xC0A80115, std::nullopt)}},
  };
  struct Case {
    const char* address;
    LanMask want;
  };
  for (const Case& c : {Case{"192.168.1.20", {"255.255.255.0", 24}},  // eth0, before eth2's
                        Case{"10.0.5.7", {"255.255.0.0", 16}},
                        Case{"172.16.0.9", {"255.0.255.0", 0}},         // not ones then zeros
                        Case{"127.0.0.1", {"255.0.0.0", 8}},
                        Case{"192.168.1.21", {"255.255.255.0", 24}},     // no mask given
                        Case{"192.168.1.99", {"255.255.255.0", 24}},
                        Case{"010.0.5.7", {"255.255.255.0", 24}},        // written differently
                        Case{"\u2014", {"255.255.255.0", 24}}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(LanMaskOf(c.address, itfs), c.want);
  }
}

TEST(LanAddress, EachSourceOnlyWhenTheOneBeforeHasNone) {
  using lan::Address;
  auto itf = [](std::uint32_t ip) {
    return lan::Interface{"x", true, false, false, {Address{Address::Family::kIPv4, ip, 0xFFFFFF00}}};
  };
  struct Case {
    const char* name;
    Result<lan::Info> primary;
    std::optional<std::string> routed;
    std::vector<lan::Interface> interfaces;
    std::string want;
    std::string asked;  // p(rimary), r(outed), i(nterfaces)
  };
  const std::vector<Case> cases = {
      {"primary", lan::Info{"en0", "192.168.1.20", "192.168.1.0/24"}, "10.1.1.1", {itf(0x0A000001)}, "192.168.1.20", "p"},
      {"routed", Error("no Wi-Fi or Ethernet network found"), "203.0.113.7", {itf(0x0A000001)}, "203.0.113.7", "pr"},
      {"first private of any interface", Error("none"), std::nullopt,
       {itf(0x7F000001), itf(0xCB007105), itf(0xAC200001), itf(0xAC1F0909), itf(0x0A000001)}, "172.31.9.9", "pri"},
      {"192.168/16 is private", Error("none"), std::nullopt, {itf(0xC0A80001)}, "192.168.0.1", "pri"},
      {"nothing", Error("none"), std::nullopt, {itf(0x7F000001), itf(0xAC200001), itf(0xC0A90001)}, "\u2014", "pri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    LanSources s{
        .primary = [&] { asked += 'p'; return c.primary; },
        .routed = [&] { asked += 'r'; return c.routed; },
        .interfaces = [&] { asked += 'i'; return c.interfaces; },
    };
    EXPECT_EQ(LanAddressFrom(s), c.want);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(LanAddress, RoutedAddressOfALoopbackTarget) {
  // Connecting a UDP socket sends nothing; the loopback route picks the loopback address.
  EXPECT_EQ(RoutedAddress("127.0.0.1:80"), std::optional<std::string>("127.0.0.1"));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "localhost:80", "[::1]:80", ""}) {
    EXPECT_EQ(RoutedAddress(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tw::app
