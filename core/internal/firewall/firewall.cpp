/*
 * Prepares values for firewall rules: a LAN lookup, a checked interface name, the networks still
 * reachable and the phones to hold.
 */
#include "core/internal/firewall/firewall.h"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>

#include "core/base/format.h"

namespace tw::firewall {

LanSource PrimaryLan(Runner& runner) {
  // Captured by reference: the runner must outlive the returned function.
  return [&runner] { return lan::Primary(runner); };
}

Status CheckInterfaceName(std::string_view name) {
  bool valid = !name.empty();
  for (char c : name) {
    valid = valid && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  }
  if (!valid) return Error("invalid LAN interface name " + Quote(name), make_error_code(Errc::kInvalidArgument));
  return tw::Ok();
}

std::vector<std::string> LocalNetworks(const lan::Info& lan) {
  std::vector<std::string> nets;
  // An unknown subnet is left out, so no empty entry gets into the list.
  if (!lan.subnet.empty()) nets.push_back(lan.subnet);
  for (const char* n : {"127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32"}) nets.emplace_back(n);
  return nets;
}

std::vector<std::string> GuardPhones(const std::vector<std::string>& phones) {
  std::vector<std::string> out;
  for (const auto& p : phones) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(p, ec);
    if (ec || a.to_string() != p) continue;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

}  // namespace tw::firewall
