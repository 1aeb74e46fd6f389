// The Linux kill switch: one nftables table, loaded and replaced atomically with `nft -f -` and
// removed whole. IPv4 is filtered at prerouting because forwarded packets never pass an input hook;
// the fake range may leave only into the tunnel, so when the tunnel is gone (the helper died) those
// packets die here rather than go out of the LAN with the phones' own addresses. IPv6 never goes
// into the tunnel, so whatever of it would be forwarded from the LAN is dropped. The redirects the
// kernel would send for packets forwarded back out of the LAN are dropped for as long as the table
// lives.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fake_range.h"
#include "core/internal/firewall/firewall.h"
#include "core/internal/firewall/tool.h"
#include "core/logx/logx.h"

namespace tw::firewall {

std::string NftTable(const lan::Info& lan, std::string_view tun_name) {
  return fmt::format(
      "# tarnwick: kill switch for forwarded phone traffic\n"
      "table {0} {{\n"
      "\tset tw_local {{\n"
      "\t\ttype ipv4_addr\n"
      "\t\tflags interval\n"
      "\t\telements = {{ {1} }}\n"
      "\t}}\n"
      "\tchain prerouting {{\n"
      "\t\ttype filter hook prerouting priority filter; policy accept;\n"
      "\t\tiifname \"{2}\" ip daddr {3} accept\n"
      "\t\tiifname \"{2}\" ip daddr != @tw_local drop\n"
      "\t}}\n"
      "\tchain forward {{\n"
      "\t\ttype filter hook forward priority filter; policy accept;\n"
      "\t\tiifname \"{2}\" meta nfproto ipv6 drop\n"
      "\t\tiifname \"{2}\" ip daddr {3} oifname != \"{4}\" drop\n"
      "\t}}\n"
      "\tchain output {{\n"
      "\t\ttype filter hook output priority filter; policy accept;\n"
      "\t\toifname \"{2}\" icmp type redirect drop\n"
      "\t\toifname \"{2}\" icmpv6 type nd-redirect drop\n"
      "\t}}\n"
      "}}\n",
      kNftTable, fmt::join(LocalNetworks(lan), ", "), lan.interface, kFakeRange, tun_name);
}

std::string NftGuardTable(const lan::Info& lan, const std::vector<std::string>& phones) {
  // The phones' IPv6 addresses are not known: no IPv6 from the LAN is forwarded while the guard stands,
  // and no redirect goes out to teach a phone the way around this computer. Both need the LAN's name.
  std::string lan_rules;
  if (!lan.interface.empty()) {
    lan_rules = fmt::format(
        "\tchain forward {{\n"
        "\t\ttype filter hook forward priority filter; policy accept;\n"
        "\t\tiifname \"{0}\" meta nfproto ipv6 drop\n"
        "\t}}\n"
        "\tchain output {{\n"
        "\t\ttype filter hook output priority filter; policy accept;\n"
        "\t\toifname \"{0}\" icmp type redirect drop\n"
        "\t\toifname \"{0}\" icmpv6 type nd-redirect drop\n"
        "\t}}\n",
        lan.interface);
  }
  return fmt::format(
      "# tarnwick: lane phones stay on the LAN while forwarding stays on\n"
      "table {0} {{\n"
      "\tset tw_phones {{\n"
      "\t\ttype ipv4_addr\n"
      "\t\telements = {{ {1} }}\n"
      "\t}}\n"
      "\tset tw_local {{\n"
      "\t\ttype ipv4_addr\n"
      "\t\tflags interval\n"
      "\t\telements = {{ {2} }}\n"
      "\t}}\n"
      // Dropped before routing: a packet the kernel routes back out of the LAN earns the phone a redirect.
      "\tchain prerouting {{\n"
      "\t\ttype filter hook prerouting priority filter; policy accept;\n"
      "\t\tip saddr @tw_phones ip daddr != @tw_local drop\n"
      "\t}}\n"
      "{3}"
      "}}\n",
      kNftGuardTable, fmt::join(phones, ", "), fmt::join(LocalNetworks(lan), ", "), lan_rules);
}

std::string NftRemoveScript() {
  // Declaring a table first makes its delete valid whether or not it is there; the IPv4-only table
  // is what earlier versions loaded.
  std::string out;
  for (auto t : {kNftOldTable, kNftTable, kNftGuardTable}) out += fmt::format("table {0} {{}}\ndelete table {0}\n", t);
  return out;
}

std::string NftScript(const lan::Info& lan, std::string_view tun_name) {
  return NftRemoveScript() + NftTable(lan, tun_name);
}

NftFirewall::NftFirewall(Runner& runner, LanSource lan) : runner_(runner), lan_(std::move(lan)) {}

Status NftFirewall::Enable(const config::Config& cfg, const std::string& tun_name) {
  auto lan = lan_();
  if (!lan) return std::move(lan).error();
  if (auto st = CheckInterfaceName(lan->interface); !st) return st;
  if (auto st = CheckInterfaceName(tun_name); !st) return st;
  const std::string table = NftTable(*lan, tun_name);
  logx::Info("firewall(nft): lan={} tun={} enforce={}\n{}", lan->interface, tun_name, cfg.enforce_firewall,
             logx::Verbatim{WithoutFinalNewline(table)});
  if (!cfg.enforce_firewall) {
    enabled_ = true;
    return Ok();
  }
  auto load = runner_.Run(Tool({"nft", "-f", "-"}, NftRemoveScript() + table));
  if (!load.Ok()) return Wrap(ToolError(load, true), "load nft table");
  loaded_ = true;
  enabled_ = true;
  logx::Info("firewall(nft): enforced (table {})", kNftTable);
  return Ok();
}

void NftFirewall::Disable() {
  if (!enabled_) return;
  enabled_ = false;
  if (!loaded_) {
    logx::Info("firewall(nft): preview mode, nothing to remove");
    return;
  }
  loaded_ = false;
  auto r = runner_.Run(Tool({"nft", "delete", "table", "inet", "tarnwick"}));
  if (!r.Ok()) logx::Warn("firewall(nft): delete table: {}", ToolError(r, true));
  logx::Info("firewall(nft): rules removed");
}

Status NftFirewall::RemoveLeftovers() {
  auto r = runner_.Run(Tool({"nft", "-f", "-"}, NftRemoveScript()));
  if (!r.Ok()) return Wrap(ToolError(r, true), "remove nft table");
  return Ok();
}

Status NftFirewall::Guard(const std::vector<std::string>& phones) {
  const auto guarded = GuardPhones(phones);
  if (guarded.empty()) {
    enabled_ = loaded_ = false;
    return RemoveLeftovers();
  }
  // Without a LAN the local networks that stay reachable are the fixed ones.
  auto lan = lan_();
  lan::Info info = lan && CheckInterfaceName(lan->interface) ? *lan : lan::Info{};
  auto r = runner_.Run(Tool({"nft", "-f", "-"}, NftRemoveScript() + NftGuardTable(info, guarded)));
  if (!r.Ok()) return Wrap(ToolError(r, true), "load nft guard");
  // The kill switch went in the same transaction.
  enabled_ = loaded_ = false;
  logx::Info("firewall(nft): guard for {} lane phones (table {})", guarded.size(), kNftGuardTable);
  return Ok();
}

}  // namespace tw::firewall
