// The local network as the add-phone screens show it: the values a phone's manual settings need,
// and what is known of the devices behind phone addresses.
#include "app/ops/app.h"

#ifndef TW_BUDDY_URL
#define TW_BUDDY_URL "https://tarnwick.app/buddy"
#endif

namespace tw::app {

std::string DefaultBuddyUrl() { return TW_BUDDY_URL; }

std::string BuddyUrl() { return EnvOr("TARNWICK_BUDDY_URL", DefaultBuddyUrl()); }

NetworkInfo App::Onboarding() {
  const std::string address = opts_.lan_address ? opts_.lan_address() : LanAddress(*runner_, opts_.route_probe);
  NetworkInfo n;
  n.buddy = BuddyUrl();
  n.host = ComputerName();
  const LanMask m = LanMaskOf(address, opts_.interfaces ? opts_.interfaces() : lan::ListInterfaces());
  n.mask = m.mask;
  n.prefix = m.prefix;
  n.phone_ip = SuggestPhoneIP(address, m.prefix, account_.LaneIPs(), *runner_);
  n.gateway = address;
  n.dns = address;
  return n;
}

std::vector<Device> App::Devices(const std::vector<std::string>& ips) {
  const NeighbourTable table = ArpTable(*runner_);
  const ReverseLookup& lookup = opts_.reverse_lookup ? opts_.reverse_lookup : ReverseLookup(SystemReverseLookup);
  std::vector<Device> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) {
    Device d;
    d.ip = ip;
    if (auto it = table.find(ip); it != table.end()) d.mac = it->second;
    d.private_mac = IsPrivateMAC(d.mac);
    d.hostname = names_->Hostname(ip, lookup);
    d.platform = PlatformOf(d.hostname);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tw::app
