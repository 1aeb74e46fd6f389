/*
 * Builds, checks and reads the routing configuration. Load decodes a file's JSON over a fresh
 * Default, so keys the file leaves out keep their default values, and Validate then accepts or
 * refuses the merged result. PrintableLabel and FitLabel share one scanner, PrintableAt, so what
 * the one refuses is what the other replaces or cuts.
 */
#include "core/config/config.h"

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::config {

Config Default() {
  Config c;
  // A file's first route is decoded over this entry, so keys it leaves out take these values, the
  // label included.
  c.routes.push_back(Route{"192.168.1.50", "socks5://127.0.0.1:1080", "Phone 1 (placeholder)", 0, false});
  return c;
}

namespace {

// A listen address ends in ":PORT" with PORT 0 to 65535 (0: the system picks one).
bool ListenPortOk(std::string_view addr) {
  // The last colon counts, so "[::1]:5353" yields 5353.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = addr.substr(colon + 1);
  // Five digits keep the value below 100000, so it cannot overflow; "99999" gets through here and
  // fails the range test.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value <= 65535;
}

// Length of the UTF-8 sequence that starts s[i] and stands for a printable character; 0 when it is a
// control character or not well-formed.
std::size_t PrintableAt(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7f) return 0;
  if (b < 0x80) return 1;
  std::size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
  // Checking the length first keeps the loop below from reading past the end when a character is
  // cut short.
  if (n == 0 || b > 0xf4 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four. For c3
  // a9 that is 3, then 3 << 6 | 0x29 = 0xe9.
  std::uint32_t cp = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (c0 af gives 0x2f, below the 0x80 that two bytes must reach),
  // surrogates and values past the Unicode range.
  if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cp >= 0x80 && cp <= 0x9f) return 0;  // C1 controls
  return n;
}

}  // namespace

bool PrintableLabel(std::string_view label) {
  if (label.size() > kMaxLabel) return false;
  for (std::size_t i = 0; i < label.size();) {
    std::size_t n = PrintableAt(label, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string FitLabel(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size();) {
    std::size_t n = PrintableAt(label, i);
    std::string_view ch = n == 0 ? std::string_view(" ") : label.substr(i, n);
    // Stops before a character that would not fit whole: 127 bytes plus a two-byte one stay 127.
    if (out.size() + ch.size() > kMaxLabel) break;
    out += ch;
    // A bad byte is skipped alone, so a broken sequence may leave several blanks.
    i += n == 0 ? 1 : n;
  }
  return out;
}

Status Config::Validate() const {
  if (tun_mtu < kMinMTU || tun_mtu > kMaxMTU) return Errorf("tun_mtu {} out of range", tun_mtu);
  if (!dns_listen.empty() && dns_listen != "lan" && !ListenPortOk(dns_listen)) {
    return Errorf("dns_listen \"{}\": not an address with a port from 0 to 65535", dns_listen);
  }
  if (!portal_listen.empty() && !ListenPortOk(portal_listen)) {
    return Errorf("portal_listen \"{}\": not an address with a port from 0 to 65535", portal_listen);
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& r = routes[i];
    if (r.phone_ip.empty()) return Errorf("route {}: empty phone_ip", i);
    if (!seen.insert(r.phone_ip).second) return Errorf("route {}: duplicate phone_ip {}", i, r.phone_ip);
    if (r.proxy_url.empty() && !r.blocked) return Errorf("route {} ({}): empty proxy_url", i, r.phone_ip);
    // The label travels in every status: bounded, and nothing that could break a line or a page.
    if (r.label.size() > kMaxLabel) return Errorf("route {} ({}): label longer than {} bytes", i, r.phone_ip, kMaxLabel);
    // Length is ruled out above, so a refusal here is about the characters.
    if (!PrintableLabel(r.label)) return Errorf("route {} ({}): label is not printable text", i, r.phone_ip);
  }
  return Ok();
}

namespace {

// Reads a whole file; errors read like "open PATH: ..." or "read PATH: ...".
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error::FromErrno(e, "read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<Config> Load(const std::string& path) {
  if (path.empty()) return Default();
  auto data = ReadFile(path);
  if (!data) {
    // Other failures, such as a denied permission, are reported rather than hidden behind the
    // defaults.
    if (data.error().Is(std::errc::no_such_file_or_directory)) return Default();
    return Wrapf(std::move(data).error(), "read config {}", path);
  }
  Config c = Default();
  if (auto st = json::DecodeInto(*data, c); !st) return Wrapf(std::move(st).error(), "parse config {}", path);
  if (auto st = c.Validate(); !st) return std::move(st).error();
  return c;
}

std::string Encode(const Config& c) { return json::Encode(c); }

}  // namespace tw::config
