// LAN selection from canned interface lists, the default-route parsers of both platforms, and the
// fake-IP conflict check over a scripted resolver.
#include "core/lan/lan.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <thread>

namespace tw::lan {
namespace {

std::uint32_t Ip4(const char* s) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
  return ntohl(a.s_addr);
}

Address V4(const char* ip, const char* mask) { return Address{Address::Family::kIPv4, Ip4(ip), Ip4(mask)}; }
// An empty netmask stands for a system that gave none, which is a different input from a mask of
// 0.0.0.0.
Address V4Nomask(const char* ip) { return Address{Address::Family::kIPv4, Ip4(ip), std::nullopt}; }
// The ip stays 0 because only the family matters: an IPv6 entry has to be passed over on its way
// to an IPv4 one.
Address V6() { return Address{Address::Family::kIPv6, 0, std::nullopt}; }

// The three flags are positional: up, loopback, point_to_point. Cases that need another mix spell
// out Interface themselves.
Interface Up(std::string name, std::vector<Address> addrs) { return Interface{std::move(name), true, false, false, std::move(addrs)}; }

const Interface kLoopback{"lo0", true, true, false, {V4("127.0.0.1", "255.0.0.0")}};
// IPv6 comes first here, so each case using this interface also shows that the search goes past it
// to the IPv4 address.
const Interface kWifi = Up("en0", {V6(), V4("192.168.1.23", "255.255.255.0")});
const Interface kEthernet = Up("en5", {V4("10.0.0.8", "255.0.0.0")});

struct SelectCase {
  // Doubles as the generated test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string what;
  std::vector<Interface> interfaces;
  std::optional<std::string> default_route;
  std::optional<Info> want;  // nothing: "no Wi-Fi or Ethernet network found"
};

// Carries no state of its own; the table below feeds it one case per generated test.
class Select : public ::testing::TestWithParam<SelectCase> {};

// Chains the two system-free steps: Candidates reduces the list to usable networks, and Choose
// picks one by the default route's interface. No real interface or command takes part.
TEST_P(Select, PicksThePhonesNetwork) {
  const auto& c = GetParam();
  auto got = Choose(Candidates(c.interfaces), c.default_route);
  // An empty want means the error is expected. The return keeps the code below from dereferencing
  // that empty optional.
  if (!c.want) {
    ASSERT_FALSE(got.Ok()) << got->interface;
    EXPECT_EQ(got.error().message(), "no Wi-Fi or Ethernet network found");
    return;
  }
  ASSERT_TRUE(got.Ok()) << got.error().message();
  EXPECT_EQ(*got, *c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Lan, Select,
    ::testing::Values(
        SelectCase{"default_route_decides", {kLoopback, kWifi, kEthernet}, "en5", Info{"en5", "10.0.0.8", "10.0.0.0/8"}},
        SelectCase{"vpn_default_route_falls_back_to_first",
                   {kLoopback, kWifi, kEthernet, Interface{"utun3", true, false, true, {V4("10.8.0.2", "255.255.255.0")}}},
                   "utun3",
                   Info{"en0", "192.168.1.23", "192.168.1.0/24"}},
        SelectCase{"no_default_route", {kEthernet, kWifi}, std::nullopt, Info{"en5", "10.0.0.8", "10.0.0.0/8"}},
        SelectCase{"link_local_and_cgnat_give_no_candidate",
                   {Up("en0", {V4("169.254.7.9", "255.255.0.0")}), Up("en1", {V4("100.64.3.2", "255.192.0.0")}),
                    Up("en2", {V4("172.20.1.9", "255.255.0.0")})},
                   std::nullopt,
                   Info{"en2", "172.20.1.9", "172.20.0.0/16"}},
        SelectCase{"edges_of_the_private_ranges",
                   {Up("en0", {V4("172.15.255.1", "255.255.255.0"), V4("172.32.0.1", "255.255.255.0"),
                               V4("192.169.0.1", "255.255.0.0"), V4("11.0.0.1", "255.0.0.0"), V4("172.31.255.254", "255.255.255.252")})},
                   std::nullopt,
                   Info{"en0", "172.31.255.254", "172.31.255.252/30"}},
        SelectCase{"ipv6_first_then_private_ipv4", {Up("en0", {V6(), V6(), V4("192.168.50.7", "255.255.254.0")})}, "en0",
                   Info{"en0", "192.168.50.7", "192.168.50.0/23"}},
        SelectCase{"first_private_address_of_an_interface_only",
                   {Up("en0", {V4("192.168.1.23", "255.255.255.0"), V4("10.1.2.3", "255.0.0.0")})},
                   std::nullopt,
                   Info{"en0", "192.168.1.23", "192.168.1.0/24"}},
        SelectCase{"address_without_mask_is_passed_over",
                   {Up("en0", {V4Nomask("192.168.1.23"), V4("10.1.2.3", "255.255.0.0")})},
                   std::nullopt,
                   Info{"en0", "10.1.2.3", "10.1.0.0/16"}},
        SelectCase{"broken_mask_gives_prefix_zero", {Up("en0", {V4("192.168.1.23", "255.0.255.0")})}, std::nullopt,
                   Info{"en0", "192.168.1.23", "192.0.1.0/0"}},
        SelectCase{"only_tunnels_loopback_and_peer_to_peer_wifi",
                   {kLoopback, Up("utun0", {V4("10.8.0.2", "255.255.255.0")}), Up("awdl0", {V4("192.168.9.1", "255.255.255.0")}),
                    Up("llw0", {V4("192.168.8.1", "255.255.255.0")})},
                   "utun0",
                   std::nullopt},
        SelectCase{"down_bridge_and_point_to_point_are_skipped",
                   {Interface{"en0", false, false, false, {V4("192.168.1.23", "255.255.255.0")}},
                    Up("bridge100", {V4("192.168.2.1", "255.255.255.0")}),
                    Interface{"ppp0", true, false, true, {V4("10.64.0.2", "255.255.255.255")}}},
                   std::nullopt,
                   std::nullopt},
        SelectCase{"nothing_listed", {}, "en0", std::nullopt}),
    [](const auto& info) { return info.param.what; });

TEST(Lan, PrefixLength) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"255.255.255.255", 32}, {"255.255.255.0", 24}, {"255.255.240.0", 20}, {"128.0.0.0", 1},
      {"0.0.0.0", 0},          {"255.0.255.0", 0},    {"255.255.255.1", 0},  {"0.255.255.255", 0},
  };
  for (const auto& [mask, want] : cases) EXPECT_EQ(PrefixLength(Ip4(mask)), want) << mask;
}

struct RouteCase {
  Platform platform;
  std::string output;
  // Empty when the output names no interface.
  std::optional<std::string> want;
};

TEST(Lan, DefaultRouteParsers) {
  // Used as one overlong line between two ordinary ones; the interface line that follows it must
  // not be found.
  const std::string long_line(70000, 'x');
  // On macOS the first "interface:" line wins, its value is stripped of spaces and the carriage
  // return, and a last line without a newline still counts. On Linux the word after the first
  // "dev" is taken, even from a later nexthop line, so a route split over eth0 and eth1 gives
  // eth0. An unreachable default has no "dev" and gives nothing.
  const std::vector<RouteCase> cases = {
      {Platform::kDarwin,
       "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
       "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n",
       "en0"},
      {Platform::kDarwin, "interface:   en7  \r\ninterface: en0\n", "en7"},
      {Platform::kDarwin, "route: writing to routing socket: not in table\n", std::nullopt},
      {Platform::kDarwin, "", std::nullopt},
      {Platform::kDarwin, "  gateway: x\n" + long_line + "\ninterface: en0\n", std::nullopt},
      {Platform::kDarwin, "  gateway: x\ninterface: en0", "en0"},
      {Platform::kLinux, "default via 192.168.1.1 dev wlp2s0 proto dhcp src 192.168.1.23 metric 600 \n", "wlp2s0"},
      {Platform::kLinux,
       "default via 10.0.0.1 dev eth1 proto static metric 50\ndefault via 192.168.1.1 dev wlan0 metric 600\n", "eth1"},
      {Platform::kLinux, "default dev tun0 scope link\n", "tun0"},
      {Platform::kLinux,
       "default proto static metric 100 \n\tnexthop via 192.168.1.1 dev eth0 weight 1 \n"
       "\tnexthop via 192.168.2.1 dev eth1 weight 1 \n",
       "eth0"},
      {Platform::kLinux, "unreachable default metric 4278198272\n", std::nullopt},
      {Platform::kLinux, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The cut at 80 characters keeps a failure on the 70000-character case readable.
    EXPECT_EQ(ParseDefaultRoute(c.platform, c.output), c.want) << c.output.substr(0, 80);
  }
}

// Checks the command itself and what is made of its reply, for both platforms on whichever one
// runs the test.
TEST(Lan, DefaultRouteCommands) {
  struct Case {
    Platform platform;
    std::vector<std::string> argv;
    // The expected combine_output: set for route on macOS, clear for ip on Linux.
    bool combined;
    RecordingRunner::Reply reply;
    std::optional<std::string> want;
  };
  // Each platform has a pair of cases that differ in the exit code. The output of the second still
  // names an interface, yet a non-zero code must discard it.
  const std::vector<Case> cases = {
      {Platform::kDarwin, {"route", "-n", "get", "default"}, true, {"  interface: en1\n", 0}, "en1"},
      {Platform::kDarwin, {"route", "-n", "get", "default"}, true, {"interface: en1\n", 1}, std::nullopt},
      {Platform::kLinux, {"ip", "route", "show", "default"}, false, {"default via 10.0.0.1 dev eth0\n", 0}, "eth0"},
      {Platform::kLinux, {"ip", "route", "show", "default"}, false, {"default via 10.0.0.1 dev eth0\n", 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultRouteCommand(c.platform).argv, c.argv);
    EXPECT_EQ(DefaultRouteCommand(c.platform).combine_output, c.combined);
    // A fresh runner for each case, so that its record holds this case's call alone and a second
    // command would fail the comparison.
    RecordingRunner r;
    // Only the program name is given here; the full argument list is compared through Commands()
    // below.
    r.Expect({c.argv[0]}, c.reply);
    EXPECT_EQ(DefaultRouteInterface(r, c.platform), c.want);
    EXPECT_EQ(r.Commands(), std::vector<std::vector<std::string>>{c.argv});
  }
}

TEST(Lan, FakeRangeMembership) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"198.18.0.0", true},       {"198.18.3.4", true},       {"198.19.255.255", true},
      {"198.17.255.255", false},  {"198.20.0.0", false},      {"::ffff:198.18.0.9", true},
      {"::ffff:198.20.0.9", false}, {"2001:db8::1", false},   {"64:ff9b::c612:1", false},
      {"not an address", false},  {"", false},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(InFakeRange(addr), want) << addr;
}

// A resolver that answers from a table and remembers what it was asked.
struct ScriptedLookup {
  // A name that is absent here fails its lookup, so an empty table is a resolver that fails on
  // everything.
  std::map<std::string, Result<std::vector<std::string>>> answers;
  std::vector<std::string> asked;
  std::vector<Clock::time_point> deadlines;

  // The returned function holds a pointer to this object, which must stay in place and outlive
  // every call made through it.
  Lookup Fn() {
    return [this](const std::string& name, Clock::time_point deadline) -> Result<std::vector<std::string>> {
      asked.push_back(name);
      deadlines.push_back(deadline);
      auto it = answers.find(name);
      if (it == answers.end()) return Error("lookup " + name + ": no such host");
      return it->second;
    };
  }
};

// Pins the order of names, the stop at the first hit, and the single deadline shared by the
// lookups.
TEST(Lan, FakeIPConflictGoesThroughTheNamesInOrder) {
  using Answers = std::map<std::string, Result<std::vector<std::string>>>;
  struct Case {
    std::string what;
    Answers answers;
    Conflict want;
    std::vector<std::string> asked;
  };
  // In the first case the hit is the second address of the first name, so all addresses of an
  // answer are looked at and big.test is never asked. A failed lookup only moves on to the next
  // name. An empty Conflict as want means not found, with no address.
  const std::vector<Case> cases = {
      {"first_name_hit_stops",
       {{"svc.test", std::vector<std::string>{"2001:db8::5", "198.18.0.23"}},
        {"big.test", std::vector<std::string>{"198.18.0.24"}}},
       {true, "198.18.0.23"},
       {"svc.test"}},
      {"first_fails_second_hits", {{"big.test", std::vector<std::string>{"93.184.216.34", "198.19.1.1"}}}, {true, "198.19.1.1"},
       {"svc.test", "big.test"}},
      {"real_addresses_only",
       {{"svc.test", std::vector<std::string>{"203.0.113.5"}}, {"big.test", std::vector<std::string>{"198.20.0.1", "::1"}}},
       {},
       {"svc.test", "big.test"}},
      {"both_fail", {}, {}, {"svc.test", "big.test"}},
  };
  for (const auto& c : cases) {
    ScriptedLookup s{c.answers, {}, {}};
    ProbeSettings settings;
    settings.names = {"svc.test", "big.test"};
    settings.lookup = s.Fn();
    // Taken before the call so that the deadline can be pinned from both sides: no earlier than
    // this plus the default 4000 ms, and no later than the time after the call plus the same.
    const auto before = Clock::now();
    EXPECT_EQ(FakeIPConflict(settings), c.want) << c.what;
    EXPECT_EQ(s.asked, c.asked) << c.what;
    // One budget for all lookups, not one per name.
    for (auto d : s.deadlines) {
      // Equal deadlines prove that the second lookup gets only what the first one left.
      EXPECT_EQ(d, s.deadlines.front()) << c.what;
      EXPECT_GE(d, before + std::chrono::milliseconds(4000)) << c.what;
      EXPECT_LE(d, Clock::now() + std::chrono::milliseconds(4000)) << c.what;
    }
  }
}

// The first lookup uses up all 30 ms, so b.test must be skipped without a call, and running out of
// time must read as no conflict.
TEST(Lan, FakeIPConflictAsksNothingOnceTheBudgetIsSpent) {
  ScriptedLookup s;
  ProbeSettings settings;
  settings.names = {"a.test", "b.test"};
  settings.budget = std::chrono::milliseconds(30);
  // Written out here because the table-driven resolver answers at once and could not spend the
  // budget.
  settings.lookup = [&](const std::string& name, Clock::time_point deadline) -> Result<std::vector<std::string>> {
    s.asked.push_back(name);
    std::this_thread::sleep_until(deadline);  // a resolver that hangs to the end
    return Error("lookup " + name + ": deadline exceeded");
  };
  EXPECT_EQ(FakeIPConflict(settings), Conflict{});
  EXPECT_EQ(s.asked, std::vector<std::string>{"a.test"});
}

TEST(Lan, SystemLookupOfLocalhost) {
  // Answered from the hosts file: nothing leaves the machine.
  auto got = SystemLookup("localhost", Clock::now() + std::chrono::seconds(4));
  ASSERT_TRUE(got.Ok()) << got.error().message();
  // Looks for membership only, since localhost may also resolve to ::1 and the order is up to the
  // resolver.
  EXPECT_NE(std::find(got->begin(), got->end(), "127.0.0.1"), got->end());
  EXPECT_FALSE(FakeIPConflict(ProbeSettings{{"localhost"}, std::chrono::milliseconds(4000), SystemLookup}).found);

  // With a deadline already past, either outcome is accepted: the answer may be there before the
  // wait looks for it. If the lookup does fail, it must be with the deadline error and no other.
  auto late = SystemLookup("localhost", Clock::now() - std::chrono::seconds(1));
  if (!late.Ok()) {
    EXPECT_TRUE(late.error().Is(Errc::kDeadlineExceeded)) << late.error().message();
  }
}

}  // namespace
}  // namespace tw::lan
