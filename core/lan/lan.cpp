/*
 * Finds the machine's address on its local network and detects names that resolve into the fake
 * address range. For the first, interfaces are listed, reduced to private IPv4 candidates, and one
 * is chosen with the help of the system's default route. For the second, a set of names is looked
 * up within a time budget and the answers are tested against the range. IPv4 addresses held as
 * numbers are in host byte order, so the tests can use shifts and masks.
 */
#include "core/lan/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fake_range.h"
#include "core/base/lines.h"
#include "core/lan/resolve.h"

namespace tw::lan {

namespace {

// Tunnels, bridges and the peer-to-peer Wi-Fi interfaces never carry the phones' LAN.
constexpr std::array<std::string_view, 4> kSkippedPrefixes = {"utun", "bridge", "awdl", "llw"};

bool SkippedName(std::string_view name) {
  for (auto p : kSkippedPrefixes) {
    // substr stops at the end of the name, so a name shorter than the prefix simply compares
    // unequal. "utun3" matches "utun".
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

bool IsPrivate(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

std::string Dotted(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

// The fields are views into the caller's text, which must outlive them. Runs of blanks yield no
// empty fields, because the rest is trimmed before each cut.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    line = TrimSpace(line);
    if (line.empty()) return out;
    auto end = line.find_first_of(" \t");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

std::optional<std::string> DevOf(const std::vector<std::string_view>& f) {
  // Written as i + 1 < size so that an empty list does not wrap around, as size - 1 would, and a
  // trailing "dev" without a name gives nullopt.
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "dev") return std::string(f[i + 1]);
  }
  return std::nullopt;
}

std::optional<std::string> ParseDarwin(std::string_view output) {
  std::optional<std::string> found;
  ForEachLine(output, [&](std::string_view line) {
    line = TrimSpace(line);
    if (line.substr(0, 10) != "interface:") return true;
    found = std::string(TrimSpace(line.substr(10)));
    return false;
  });
  return found;
}

// "default via 192.168.1.1 dev eth0 proto dhcp ...": the "dev" of the first default line; a
// multipath default names its devices on the "nexthop" lines under it.
std::optional<std::string> ParseLinux(std::string_view output) {
  std::optional<std::string> found;
  bool in_default = false;
  ForEachLine(output, [&](std::string_view line) {
    // Taken from the raw line, since Fields trims the indentation that marks a continuation.
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    auto f = Fields(line);
    if (in_default) {
      if (!continuation) return false;
      found = DevOf(f);
      return !found;
    }
    if (f.empty() || f[0] != "default") return true;
    found = DevOf(f);
    in_default = !found;
    return in_default;
  });
  return found;
}

}  // namespace

int PrefixLength(std::uint32_t mask) {
  int ones = 0;
  while (ones < 32 && (mask & (0x80000000u >> ones)) != 0) ++ones;
  // Shifting a 32-bit value by 32 is undefined, so the full mask is handled apart.
  const std::uint32_t rest = ones == 32 ? 0 : (mask << ones);
  return rest == 0 ? ones : 0;
}

std::vector<Interface> ListInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    Interface* itf = nullptr;
    // getifaddrs returns a separate entry for each address, so entries with the same name are
    // merged into one Interface. The pointer is looked up afresh for each entry because
    // emplace_back may move the elements.
    for (auto& i : out) {
      if (i.name == ifa->ifa_name) itf = &i;
    }
    if (itf == nullptr) {
      itf = &out.emplace_back();
      itf->name = ifa->ifa_name;
    }
    itf->up = (ifa->ifa_flags & IFF_UP) != 0;
    itf->loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    itf->point_to_point = (ifa->ifa_flags & IFF_POINTOPOINT) != 0;
    // The interface and its flags are already recorded by now, so one without an address still
    // appears in the result.
    if (ifa->ifa_addr == nullptr) continue;
    Address a;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      // Copied out instead of read through a cast pointer, which avoids alignment and aliasing
      // trouble.
      std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
      a.family = Address::Family::kIPv4;
      a.ip = ntohl(sin.sin_addr.s_addr);
      a.netmask = MaskOf(ifa->ifa_netmask);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      a.family = Address::Family::kIPv6;
    } else {
      continue;  // link-layer entries carry no IP address
    }
    itf->addresses.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Info> Candidates(const std::vector<Interface>& interfaces) {
  std::vector<Info> out;
  for (const auto& itf : interfaces) {
    if (!itf.up || itf.loopback || itf.point_to_point || SkippedName(itf.name)) continue;
    for (const auto& a : itf.addresses) {
      if (a.family != Address::Family::kIPv4 || !a.netmask || !IsPrivate(a.ip)) continue;
      out.push_back(Info{itf.name, Dotted(a.ip), fmt::format("{}/{}", Dotted(a.ip & *a.netmask), PrefixLength(*a.netmask))});
      // One candidate per interface, its first private IPv4 address that has a mask.
      break;
    }
  }
  return out;
}

Result<Info> Choose(const std::vector<Info>& candidates, const std::optional<std::string>& default_interface) {
  if (candidates.empty()) return Error(std::string(kNoNetwork));
  if (default_interface) {
    for (const auto& c : candidates) {
      if (c.interface == *default_interface) return c;
    }
  }
  // Also reached when the default route leaves through an interface that was filtered out, such as
  // a tunnel; the first candidate in listing order then wins.
  return candidates.front();
}

Command DefaultRouteCommand(Platform platform) {
  Command c;
  if (platform == Platform::kDarwin) {
    c.argv = {"route", "-n", "get", "default"};
    c.combine_output = true;
  } else {
    c.argv = {"ip", "route", "show", "default"};
  }
  return c;
}

std::optional<std::string> ParseDefaultRoute(Platform platform, std::string_view output) {
  return platform == Platform::kDarwin ? ParseDarwin(output) : ParseLinux(output);
}

std::optional<std::string> DefaultRouteInterface(Runner& runner, Platform platform) {
  auto out = runner.Run(DefaultRouteCommand(platform));
  // A failed command is not an error for the caller: without a default interface, Choose falls
  // back to the first candidate.
  if (!out.Ok()) return std::nullopt;
  return ParseDefaultRoute(platform, out.out);
}

Result<Info> Primary(Runner& runner) {
  auto candidates = Candidates(ListInterfaces());
  // No candidate fails before asking for the default route.
  if (candidates.empty()) return Error(std::string(kNoNetwork));
  return Choose(candidates, DefaultRouteInterface(runner));
}

bool InFakeRange(std::string_view address) {
  // inet_pton needs a NUL-terminated string, which a view does not promise.
  std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // Clearing the low bits leaves the start of the block the address lies in. This relies on
    // kFakeRangeSize being a power of two and kFakeBase being aligned to it.
    return (ntohl(v4.s_addr) & ~(kFakeRangeSize - 1)) == kFakeBase;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) != 0) return false;
  const std::uint32_t ip = (std::uint32_t{v6.s6_addr[12]} << 24) | (std::uint32_t{v6.s6_addr[13]} << 16) |
                           (std::uint32_t{v6.s6_addr[14]} << 8) | v6.s6_addr[15];
  return (ip & ~(kFakeRangeSize - 1)) == kFakeBase;
}

addrinfo ProbeHints() {
  addrinfo h{};
  h.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  h.ai_socktype = SOCK_STREAM;
  return h;
}

std::vector<std::string> AddressTexts(const addrinfo* list) {
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      ::inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      // Mapped addresses are written in dotted form, so an address returned both as IPv4 and as
      // mapped IPv6 ends up as one text.
      if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
        ::inet_ntop(AF_INET, &sin6.sin6_addr.s6_addr[12], buf, sizeof buf);
      } else {
        ::inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
      }
    } else {
      continue;
    }
    std::string text(buf);
    bool seen = false;
    // Duplicates are dropped while the resolver's order is kept; the scan is linear, which suits
    // short lists.
    for (const auto& o : out) seen = seen || o == text;
    if (!seen) out.push_back(std::move(text));
  }
  return out;
}

Error LookupError(const std::string& name, int code) {
  // code is a getaddrinfo result, which has its own message table, and not an errno value.
  return Error(fmt::format("lookup {}: {}", name, ::gai_strerror(code)));
}

Conflict FakeIPConflict(const ProbeSettings& settings) {
  // One deadline for the whole list, not a budget per name. It is tested between names and also
  // handed to the lookup, since a lookup in progress is not interrupted from here.
  const auto deadline = Clock::now() + settings.budget;
  for (const auto& name : settings.names) {
    if (Clock::now() >= deadline) break;
    auto addrs = settings.lookup(name, deadline);
    if (!addrs) continue;  // a failed lookup is skipped
    for (const auto& a : *addrs) {
      if (InFakeRange(a)) return Conflict{true, a};
    }
  }
  // Means that no conflict was seen, which is also the result when the lookups failed or the
  // budget ran out first.
  return {};
}

}  // namespace tw::lan
