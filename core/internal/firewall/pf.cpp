// The macOS kill switch: a pf anchor loaded and flushed with pfctl. Only the Runner touches the
// system, so this compiles and is tested everywhere.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fake_range.h"
#include "core/internal/firewall/firewall.h"
#include "core/internal/firewall/tool.h"
#include "core/logx/logx.h"

namespace tw::firewall {

std::string PfRuleset(const lan::Info& lan, std::string_view tun_name) {
  std::string tables = fmt::format("{}", fmt::join(LocalNetworks(lan), ", "));
  return fmt::format(
      "# tarnwick: kill switch for forwarded phone traffic\n"
      "table <tw_local> const {{ {0} }}\n"
      // The fake range leaves only into the tunnel: with the tunnel gone (the helper died) the
      // phones' packets for it would otherwise go out with their own addresses.
      "block drop out quick on ! {3} inet from any to {2}\n"
      // A redirect would teach a phone to send around this computer.
      "block drop out quick on {1} inet proto icmp icmp-type redir\n"
      "block drop out quick on {1} inet6 proto icmp6 icmp6-type redir\n"
      "pass in quick on {1} inet from any to {2}\n"
      "block drop in quick on {1} inet from any to ! <tw_local>\n"
      // IPv6 never goes into the tunnel: only what is for this computer itself (its own addresses,
      // neighbour discovery and other multicast) may come in.
      "pass in quick on {1} inet6 from any to ff00::/8\n"
      "block drop in quick on {1} inet6 from any to ! ({1})\n",
      tables, lan.interface, kFakeRange, tun_name);
}

std::string PfGuardRuleset(const lan::Info& lan, const std::vector<std::string>& phones) {
  std::string out = fmt::format(
      "# tarnwick: lane phones stay on the LAN while forwarding stays on\n"
      "table <tw_phones> const {{ {0} }}\n"
      "table <tw_local> const {{ {1} }}\n",
      fmt::join(phones, ", "), fmt::join(LocalNetworks(lan), ", "));
  // No redirect teaches a phone the way around this computer, and since the phones' IPv6 addresses
  // are not known, only IPv6 for this computer itself comes in from the LAN.
  if (!lan.interface.empty()) {
    out += fmt::format(
        "block drop out quick on {0} inet proto icmp icmp-type redir\n"
        "block drop out quick on {0} inet6 proto icmp6 icmp6-type redir\n",
        lan.interface);
  }
  out += "block drop in quick inet from <tw_phones> to ! <tw_local>\n";
  if (!lan.interface.empty()) {
    out += fmt::format(
        "pass in quick on {0} inet6 from any to ff00::/8\n"
        "block drop in quick on {0} inet6 from any to ! ({0})\n",
        lan.interface);
  }
  return out;
}

std::string ParsePfToken(std::string_view output) {
  std::string token;
  ForEachLine(output, [&](std::string_view line) {
    auto at = line.find("Token :");
    if (at == std::string_view::npos) return true;
    token = std::string(TrimSpace(line.substr(at + 7)));
    return false;
  });
  return token;
}

PfFirewall::PfFirewall(Runner& runner, LanSource lan) : runner_(runner), lan_(std::move(lan)) {}

Status PfFirewall::Enable(const config::Config& cfg, const std::string& tun_name) {
  auto lan = lan_();
  if (!lan) return std::move(lan).error();
  if (auto st = CheckInterfaceName(lan->interface); !st) return st;
  if (auto st = CheckInterfaceName(tun_name); !st) return st;
  const std::string rules = PfRuleset(*lan, tun_name);
  logx::Info("firewall(pf): lan={} tun={} enforce={}\n{}", lan->interface, tun_name, cfg.enforce_firewall,
             logx::Verbatim{WithoutFinalNewline(rules)});
  if (!cfg.enforce_firewall) {
    enabled_ = true;
    return Ok();
  }

  auto load = runner_.Run(Tool({"pfctl", "-a", std::string(kPfAnchor), "-f", "-"}, rules));
  if (!load.Ok()) return Wrap(ToolError(load, true), "load pf anchor");

  auto on = runner_.Run(Tool({"pfctl", "-E"}));
  if (!on.Ok()) {
    (void)Flush(kPfAnchor);
    return Error::Wrapped(fmt::format("enable pf: {}: {}", on.error->message(), on.out), *on.error);
  }
  token_ = ParsePfToken(on.out);
  loaded_ = true;
  enabled_ = true;
  // The kill switch holds now: a guard left by an earlier stop goes.
  if (auto st = Flush(kPfGuardAnchor); !st) logx::Warn("firewall(pf): flush guard: {}", st.error());
  logx::Info("firewall(pf): enforced (token={})", token_);
  return Ok();
}

Status PfFirewall::Flush(std::string_view anchor) {
  auto r = runner_.Run(Tool({"pfctl", "-a", std::string(anchor), "-F", "all"}, ""));
  if (!r.Ok()) return ToolError(r, true);
  return Ok();
}

void PfFirewall::ReleaseToken() {
  if (!token_.empty()) {
    auto r = runner_.Run(Tool({"pfctl", "-X", token_}));
    if (!r.Ok()) logx::Warn("firewall(pf): release token: {}: {}", r.error->message(), WithoutFinalNewline(r.out));
  }
  token_.clear();
}

void PfFirewall::Disable() {
  if (!enabled_) return;
  enabled_ = false;
  if (!loaded_) {
    logx::Info("firewall(pf): preview mode, nothing to flush");
    return;
  }
  loaded_ = false;
  // Without a token pf's reference cannot be released, but our rules still go.
  if (auto st = Flush(kPfAnchor); !st) logx::Warn("firewall(pf): flush anchor: {}", st.error());
  ReleaseToken();
  logx::Info("firewall(pf): rules removed");
}

Status PfFirewall::RemoveLeftovers() {
  // The kill switch first: the guard never goes while the kill switch could still be there.
  auto st = Flush(kPfAnchor);
  if (st) st = Flush(kPfGuardAnchor);
  if (!st) return Wrap(std::move(st).error(), "flush pf anchor");
  return Ok();
}

Status PfFirewall::Guard(const std::vector<std::string>& phones) {
  const auto guarded = GuardPhones(phones);
  if (guarded.empty()) {
    if (enabled_) Disable();
    return RemoveLeftovers();
  }
  auto lan = lan_();
  lan::Info info = lan && CheckInterfaceName(lan->interface) ? *lan : lan::Info{};
  // Both anchors hold for a moment, then only the guard: never neither.
  auto load = runner_.Run(Tool({"pfctl", "-a", std::string(kPfGuardAnchor), "-f", "-"},
                               PfGuardRuleset(info, guarded)));
  if (!load.Ok()) return Wrap(ToolError(load, true), "load pf guard");
  auto on = runner_.Run(Tool({"pfctl", "-E"}));
  if (!on.Ok()) {
    (void)Flush(kPfGuardAnchor);
    return Error::Wrapped(fmt::format("enable pf: {}: {}", on.error->message(), on.out), *on.error);
  }
  if (auto st = Flush(kPfAnchor); !st) logx::Warn("firewall(pf): flush anchor: {}", st.error());
  ReleaseToken();
  enabled_ = loaded_ = false;
  logx::Info("firewall(pf): guard for {} lane phones (token={})", guarded.size(), ParsePfToken(on.out));
  return Ok();
}

}  // namespace tw::firewall
