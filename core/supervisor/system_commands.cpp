#include "core/supervisor/system_commands.h"

#include <fmt/format.h>

#include "core/base/lines.h"
#include "core/internal/firewall/firewall.h"

namespace tw::supervisor {


namespace {

const char* Sysctl(Platform p) { return p == Platform::kDarwin ? "/usr/sbin/sysctl" : "sysctl"; }

// A name that is one component of a sysctl path.
bool InterfaceName(std::string_view name) {
  return name.size() <= 15 && name != "." && name != ".." && firewall::CheckInterfaceName(name).Ok();
}

}  // namespace

std::vector<std::string> SysctlReadArgs(Platform p, const std::string& name) { return {Sysctl(p), "-n", name}; }

std::vector<std::string> SysctlWriteArgs(Platform p, const std::string& name, const std::string& value) {
  return {Sysctl(p), "-w", name + "=" + value};
}

Result<std::string> ReadSysctl(Runner& r, Platform p, const std::string& name) {
  Command c;
  c.argv = SysctlReadArgs(p, name);
  auto out = r.Run(c);
  if (out.error) return *out.error;
  return std::string(TrimSpace(out.out));
}

Status WriteSysctl(Runner& r, Platform p, const std::string& name, const std::string& value) {
  Command c;
  c.argv = SysctlWriteArgs(p, name, value);
  c.combine_output = true;
  auto out = r.Run(c);
  if (out.error) return Error::Wrapped(fmt::format("{}: {}", out.error->message(), TrimSpace(out.out)), *out.error);
  return Ok();
}

std::string ForwardingName(Platform p) {
  return p == Platform::kDarwin ? "net.inet.ip.forwarding" : "net.ipv4.ip_forward";
}

std::vector<std::string> RedirectNames(Platform p, const std::string& lan_interface) {
  if (p == Platform::kDarwin) return {"net.inet.ip.redirect"};
  std::vector<std::string> names{"net/ipv4/conf/all/send_redirects"};
  if (InterfaceName(lan_interface)) names.push_back("net/ipv4/conf/" + lan_interface + "/send_redirects");
  return names;
}

bool IsKeptSetting(Platform p, const std::string& name) {
  if (name == ForwardingName(p)) return true;
  if (p == Platform::kDarwin) return name == "net.inet.ip.redirect";
  const std::string_view prefix = "net/ipv4/conf/", suffix = "/send_redirects";
  std::string_view n = name;
  if (n.size() <= prefix.size() + suffix.size() || n.rfind(prefix, 0) != 0 ||
      n.substr(n.size() - suffix.size()) != suffix) {
    return false;
  }
  return InterfaceName(n.substr(prefix.size(), n.size() - prefix.size() - suffix.size()));
}

std::vector<std::string> ForwardingReadArgs(Platform p) { return SysctlReadArgs(p, ForwardingName(p)); }

std::vector<std::string> ForwardingWriteArgs(Platform p, const std::string& value) {
  return SysctlWriteArgs(p, ForwardingName(p), value);
}

Result<std::string> ReadForwarding(Runner& r, Platform p) { return ReadSysctl(r, p, ForwardingName(p)); }

Status WriteForwarding(Runner& r, Platform p, const std::string& value) {
  return WriteSysctl(r, p, ForwardingName(p), value);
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
    if (dev != std::string_view::npos) {
      auto rest = TrimSpace(line.substr(dev + 5));
      found = std::string(rest.substr(0, rest.find(' ')));
    }
    return !found;
  });
  return found;
}

}  // namespace tw::supervisor
