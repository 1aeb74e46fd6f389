/*
 * Builds the argument lists that read and set the kernel's IPv4 forwarding switch, and those that
 * ask which interface a probe address would leave through. The forwarding commands are also run
 * here, through the caller's Runner. The route lookup is left to the caller to run, so its parser
 * works on plain text of either platform.
 */
#include "core/supervisor/platform.h"

#include <fmt/format.h>

#include "core/base/lines.h"

namespace tw::supervisor {


std::vector<std::string> ForwardingReadArgs(Platform p) {
  if (p == Platform::kDarwin) return {"/usr/sbin/sysctl", "-n", "net.inet.ip.forwarding"};
  return {"sysctl", "-n", "net.ipv4.ip_forward"};
}

std::vector<std::string> ForwardingWriteArgs(Platform p, const std::string& value) {
  if (p == Platform::kDarwin) return {"/usr/sbin/sysctl", "-w", "net.inet.ip.forwarding=" + value};
  return {"sysctl", "-w", "net.ipv4.ip_forward=" + value};
}

Result<std::string> ReadForwarding(Runner& r, Platform p) {
  Command c;
  c.argv = ForwardingReadArgs(p);
  auto out = r.Run(c);
  if (out.error) return *out.error;
  return std::string(TrimSpace(out.out));
}

Status WriteForwarding(Runner& r, Platform p, const std::string& value) {
  Command c;
  c.argv = ForwardingWriteArgs(p, value);
  // The tool's own words are put into the error after the exit status: "exit status 1: sysctl:
  // permission denied".
  c.combine_output = true;
  auto out = r.Run(c);
  if (out.error) return Error::Wrapped(fmt::format("{}: {}", out.error->message(), TrimSpace(out.out)), *out.error);
  return Ok();
}

std::vector<std::string> RouteLookupArgs(Platform p) {
  if (p == Platform::kDarwin) return {"/sbin/route", "-n", "get", "198.18.0.2"};
  return {"ip", "route", "get", "198.18.0.2"};
}

std::optional<std::string> ParseRouteInterface(Platform p, std::string_view output) {
  std::optional<std::string> found;
  ForEachLine(output, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    if (p == Platform::kDarwin) {
      if (line.rfind("interface:", 0) == 0) found = std::string(TrimSpace(line.substr(10)));
      return !found;
    }
    // "198.18.0.2 dev utun0 src 10.84.0.1 uid 0"
    auto dev = line.find(" dev ");
    // The match starts at the blank before "dev", so 5 skips " dev "; the name runs to the next
    // blank or the line's end.
    if (dev != std::string_view::npos) {
      auto rest = TrimSpace(line.substr(dev + 5));
      found = std::string(rest.substr(0, rest.find(' ')));
    }
    return !found;
  });
  return found;
}

}  // namespace tw::supervisor
