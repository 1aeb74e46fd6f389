// The Linux kill switch: one nftables table, loaded and replaced atomically with `nft -f -` and
// removed whole. IPv4 is filtered at prerouting because forwarded packets never pass an input hook;
// IPv6 never goes into the tunnel, so whatever of it would be forwarded from the LAN is dropped.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/fake_range.h"
#include "core/internal/firewall/firewall.h"
#include "core/internal/firewall/tool.h"
#include "core/internal/logx/logx.h"

namespace tw::firewall {

std::string NftTable(const lan::Info& lan) {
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
      "\t}}\n"
      "}}\n",
      kNftTable, fmt::join(LocalNetworks(lan), ", "), lan.interface, kFakeRange);
}

std::string NftRemoveScript() {
  // Declaring a table first makes its delete valid whether or not a dead helper left one; the IPv4-only
  // table is what earlier versions loaded.
  return fmt::format("table {0} {{}}\ndelete table {0}\ntable {1} {{}}\ndelete table {1}\n", kNftOldTable,
                     kNftTable);
}

std::string NftScript(const lan::Info& lan) { return NftRemoveScript() + NftTable(lan); }

NftFirewall::NftFirewall(Runner& runner, LanSource lan) : runner_(runner), lan_(std::move(lan)) {}

Status NftFirewall::Enable(const config::Config& cfg, const std::string& tun_name) {
  auto lan = lan_();
  if (!lan) return std::move(lan).error();
  if (auto st = CheckInterfaceName(lan->interface); !st) return st;
  logx::Info("firewall(nft): lan={} tun={} enforce={}\n{}", lan->interface, tun_name, cfg.enforce_firewall,
             logx::Verbatim{WithoutFinalNewline(NftTable(*lan))});
  if (!cfg.enforce_firewall) {
    enabled_ = true;
    return Ok();
  }
  auto load = runner_.Run(Tool({"nft", "-f", "-"}, NftScript(*lan)));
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

}  // namespace tw::firewall
