#include "core/internal/engine/destination.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>

#include "core/base/fake_range.h"

namespace tw::engine {

namespace {

bool LocalV4(std::uint32_t a) {
  return (a >> 24) == 127 ||            // loopback
         (a >> 24) == 0 ||              // "this network", 0.0.0.0 among it
         (a >> 16) == 0xA9FE ||         // link-local 169.254/16
         (a >> 28) == 0xE ||            // multicast 224/4
         a == 0xFFFFFFFF;               // broadcast
}

bool LocalV6(const std::array<std::uint8_t, 16>& b) {
  const bool zero10 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  const std::uint32_t tail = std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 | std::uint32_t(b[14]) << 8 | b[15];
  if (zero10 && b[10] == 0xFF && b[11] == 0xFF) return LocalV4(tail);  // v4-mapped
  if (zero10 && b[10] == 0 && b[11] == 0) return tail <= 1 || LocalV4(tail);  // ::, ::1, v4-compatible
  if (b[0] == 0xFF) return true;                                              // multicast
  return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;                               // link-local fe80::/10
}

bool EqualsLower(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

}  // namespace

bool IsProxyLocal(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return true;  // an empty name is no destination
  constexpr std::string_view kLocalhost = "localhost";
  if (host.size() >= kLocalhost.size()) {
    const std::string_view tail = host.substr(host.size() - kLocalhost.size());
    if (EqualsLower(tail, kLocalhost) &&
        (host.size() == kLocalhost.size() || host[host.size() - kLocalhost.size() - 1] == '.')) {
      return true;
    }
  }
  std::string text(host);
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);  // an IPv6 zone
  // inet_aton takes every form resolvers take: "127.1", octal, hex, one 32-bit number.
  in_addr v4{};
  if (inet_aton(text.c_str(), &v4) != 0) return LocalV4(ntohl(v4.s_addr));
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return LocalV6(v6);
  return false;
}

bool IsFakeAddress(std::string_view ip) {
  in_addr v4{};
  // inet_pton, not inet_aton: only the dotted decimal the stack prints.
  if (inet_pton(AF_INET, std::string(ip).c_str(), &v4) != 1) return false;
  return ntohl(v4.s_addr) - kFakeBase < kFakeRangeSize;
}

}  // namespace tw::engine
