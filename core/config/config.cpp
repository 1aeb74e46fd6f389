/*
 * Builds, checks, reads and writes the routing configuration. Load starts from Default, decodes
 * the file's JSON over it so that absent keys keep their defaults, and returns the result only
 * once Validate has accepted it. File and parse errors are wrapped with the path, while a broken
 * rule comes back as Validate worded it.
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
  c.routes.push_back(Route{"192.168.1.50", "socks5://127.0.0.1:1080", "Phone 1 (placeholder)", 0, false});
  return c;
}

namespace {

// A listen address ends in ":PORT" with PORT 0 to 65535 (0: the system picks one).
bool ListenPortOk(std::string_view addr) {
  // The last colon counts, so "[::1]:5353" gives port 5353. The text before it is not looked at,
  // so ":8088" passes.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = addr.substr(colon + 1);
  // At most five digits keep value at or below 99999, so it cannot overflow, and 65536 to 99999
  // fail the last comparison.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value <= 65535;
}

}  // namespace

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
      // close may overwrite errno, so the cause of the failed read is kept first.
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
    // Only a missing file falls back to the defaults; a file that exists but cannot be read is an
    // error.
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
