#include "app/os/lan_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/os/devices.h"
#include "app/os/platform.h"

namespace tw::app {

namespace {

std::string Dotted(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::optional<std::uint32_t> ParseIPv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool IsPrivate(std::uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
}

}  // namespace

LanMask LanMaskOf(const std::string& address, const std::vector<lan::Interface>& interfaces) {
  for (const auto& itf : interfaces) {
    for (const auto& a : itf.addresses) {
      if (a.family != lan::Address::Family::kIPv4 || !a.netmask || Dotted(a.ip) != address) continue;
      return LanMask{Dotted(*a.netmask), lan::PrefixLength(*a.netmask)};
    }
  }
  return {};
}

std::string SuggestPhoneIP(const std::string& address, int prefix, const std::set<std::string>& used, Runner& runner) {
  const auto a = ParseIPv4(address);
  if (!a || prefix < 16 || prefix > 30) return {};
  const NeighbourTable taken = ArpTable(runner);
  const std::uint32_t size = std::uint32_t{1} << (32 - prefix);
  const std::uint32_t net = *a & ~(size - 1);
  // The top five addresses (often the router's and other fixed ones) and the lower three quarters
  // (where DHCP hands out addresses) are never proposed.
  for (std::int64_t i = std::int64_t{size} - 6; i >= std::int64_t{size} * 3 / 4; --i) {
    const std::uint32_t c = net + static_cast<std::uint32_t>(i);
    if (c == *a) continue;
    const std::string text = Dotted(c);
    if (taken.contains(text) || used.contains(text)) continue;
    if (!runner.Run(PingCommand(text)).Ok()) return text;
  }
  return {};
}

std::optional<std::string> RoutedAddress(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  const auto ip = ParseIPv4(target.substr(0, colon));
  const int port = std::atoi(target.c_str() + colon + 1);
  if (!ip || port <= 0 || port > 65535) return std::nullopt;
  to.sin_addr.s_addr = htonl(*ip);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a UDP socket only chooses the route and the source address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0) {
    out = Dotted(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> FirstPrivateAddress(const std::vector<lan::Interface>& interfaces) {
  for (const auto& itf : interfaces) {
    for (const auto& a : itf.addresses) {
      if (a.family == lan::Address::Family::kIPv4 && IsPrivate(a.ip)) return Dotted(a.ip);
    }
  }
  return std::nullopt;
}

std::string LanAddressFrom(const LanSources& sources) {
  if (auto p = sources.primary(); p.Ok()) return p->ip;
  if (auto r = sources.routed()) return *r;
  if (auto f = FirstPrivateAddress(sources.interfaces())) return *f;
  return std::string(kNoLanAddress);
}

std::string LanAddress(Runner& runner, const std::string& route_probe) {
  return LanAddressFrom({
      .primary = [&] { return lan::Primary(runner); },
      .routed = [&] { return RoutedAddress(route_probe); },
      .interfaces = [] { return lan::ListInterfaces(); },
  });
}

}  // namespace tw::app
