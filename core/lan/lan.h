// The computer's primary LAN (the network the phones share with it), and whether another program
// already answers DNS with addresses from our fake range.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/target_os.h"
#include "core/base/runner.h"

namespace tw::lan {

// The primary LAN interface, its IPv4 address and its subnet ("192.168.1.0/24").
struct Info {
  std::string interface;
  std::string ip;
  std::string subnet;
  friend bool operator==(const Info&, const Info&) = default;
};

inline constexpr std::string_view kNoNetwork = "no Wi-Fi or Ethernet network found";

// Primary LAN: the up, non-loopback, non-point-to-point interface with a private IPv4 address,
// preferring the one the default route goes through.
Result<Info> Primary(Runner& runner = *DefaultRunner());

// ---- The pieces of Primary, kept free of the system so that they can be tested.

struct Address {
  enum class Family { kIPv4, kIPv6, kOther };
  Family family = Family::kOther;
  std::uint32_t ip = 0;                  // IPv4, host byte order
  std::optional<std::uint32_t> netmask;  // IPv4, host byte order, when the system gave one
};

struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::vector<Address> addresses;  // in system order
};

// The system's interfaces in system order; an error of the listing gives none.
std::vector<Interface> ListInterfaces();

// One candidate per usable interface, in the order given.
std::vector<Info> Candidates(const std::vector<Interface>& interfaces);

// The candidate on the default route's interface, else the first; kNoNetwork without any.
Result<Info> Choose(const std::vector<Info>& candidates, const std::optional<std::string>& default_interface);

// Number of leading one bits, or 0 when the mask is not ones followed by zeros.
int PrefixLength(std::uint32_t mask);

using tw::Platform;
using tw::ThisPlatform;

// The command that shows the default route, and the default route's interface in its output.
Command DefaultRouteCommand(Platform platform);
std::optional<std::string> ParseDefaultRoute(Platform platform, std::string_view output);

// The default route's interface, or nothing when the command fails or does not name one.
std::optional<std::string> DefaultRouteInterface(Runner& runner, Platform platform = ThisPlatform());

// ---- Fake-IP conflict.

struct Conflict {
  bool found = false;
  std::string address;  // the offending address, empty when not found
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

using Clock = std::chrono::steady_clock;

// Every address (IPv4 and IPv6) the system resolver gives for a name, as text; an error when the
// lookup fails or has not finished by the deadline.
using Lookup = std::function<Result<std::vector<std::string>>(const std::string& name, Clock::time_point deadline)>;
Result<std::vector<std::string>> SystemLookup(const std::string& name, Clock::time_point deadline);

struct ProbeSettings {
  // The service's own domain, then a public one every resolver can answer.
  std::vector<std::string> names = {"tarnwick.app", "apple.com"};
  std::chrono::milliseconds budget{4000};  // for all lookups together
  Lookup lookup = SystemLookup;
};

// Whether the system resolver answers a probe name with an address in the fake range. Lookup
// failures and the time limit count as no conflict.
Conflict FakeIPConflict(const ProbeSettings& settings = {});

// Whether a textual address (IPv4, or IPv4-mapped IPv6) lies in the fake range.
bool InFakeRange(std::string_view address);

}  // namespace tw::lan
