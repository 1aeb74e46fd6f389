// This computer's place on the LAN, as a phone's manual Wi-Fi settings need it: its address (the
// phone's router and DNS server), the subnet mask, and a free address for the phone.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/process.h"
#include "core/base/runner.h"
#include "core/lan/lan.h"

namespace tw::app {

// What the page shows when no LAN address was found (an em dash).
inline constexpr std::string_view kNoLanAddress = "\u2014";
// Where a connected UDP socket is pointed to learn the outgoing interface; nothing is sent.
inline constexpr std::string_view kRouteProbe = "8.8.8.8:80";

struct LanMask {
  std::string mask = "255.255.255.0";
  int prefix = 24;
  friend bool operator==(const LanMask&, const LanMask&) = default;
};

// The mask of the first interface address written exactly as `address`; prefix 0 for a mask that
// is not ones followed by zeros; 255.255.255.0 and 24 when no interface has the address.
LanMask LanMaskOf(const std::string& address, const std::vector<lan::Interface>& interfaces);

// The highest silent address of the subnet's upper quarter, leaving out the top five: addresses
// that are this computer's, in the neighbour table or in `used` are passed over without a ping;
// the first one whose ping fails is the answer. "" for anything but IPv4 with a prefix of 16-30,
// and when every candidate is taken.
std::string SuggestPhoneIP(const std::string& address, int prefix, const std::set<std::string>& used, Runner& runner);

// Where this computer's LAN address comes from, each one asked only when the one before has none.
struct LanSources {
  std::function<Result<lan::Info>()> primary;
  std::function<std::optional<std::string>()> routed;
  std::function<std::vector<lan::Interface>()> interfaces;
};

// The primary LAN's address, else the routed one, else the first private IPv4 address of any
// interface, else kNoLanAddress.
std::string LanAddressFrom(const LanSources& sources);
std::string LanAddress(Runner& runner, const std::string& route_probe = std::string(kRouteProbe));

// The local address the system picks for a UDP socket connected to `target` ("ip:port"); the
// socket sends nothing and is closed again. nullopt when there is no route.
std::optional<std::string> RoutedAddress(const std::string& target);

// The first IPv4 address in 10/8, 172.16/12 or 192.168/16 of any interface.
std::optional<std::string> FirstPrivateAddress(const std::vector<lan::Interface>& interfaces);

}  // namespace tw::app
