#include "core/supervisor/platform.h"

#include <fmt/format.h>

namespace tw::supervisor {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

Platform ThisPlatform() {
#ifdef __APPLE__
  return Platform::kDarwin;
#else
  return Platform::kLinux;
#endif
}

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
  auto out = r.run(c);
  if (out.error) return *out.error;
  return std::string(trim(out.out));
}

Status WriteForwarding(Runner& r, Platform p, const std::string& value) {
  Command c;
  c.argv = ForwardingWriteArgs(p, value);
  c.combine_output = true;
  auto out = r.run(c);
  if (out.error) return Error::wrapped(fmt::format("{}: {}", out.error->message(), trim(out.out)), *out.error);
  return ok();
}

std::vector<std::string> RouteLookupArgs(Platform p) {
  if (p == Platform::kDarwin) return {"/sbin/route", "-n", "get", "198.18.0.2"};
  return {"ip", "route", "get", "198.18.0.2"};
}

std::optional<std::string> ParseRouteInterface(Platform p, std::string_view output) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = trim(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (p == Platform::kDarwin) {
      if (line.rfind("interface:", 0) == 0) return std::string(trim(line.substr(10)));
      continue;
    }
    // "198.18.0.2 dev utun0 src 10.84.0.1 uid 0"
    std::size_t pos = 0;
    while (pos < line.size()) {
      auto sp = line.find(' ', pos);
      std::string_view word = line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
      if (word == "dev" && sp != std::string_view::npos) {
        auto rest = trim(line.substr(sp + 1));
        return std::string(rest.substr(0, rest.find(' ')));
      }
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
  }
  return std::nullopt;
}

}  // namespace tw::supervisor
