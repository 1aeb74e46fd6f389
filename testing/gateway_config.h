// The routing configuration a test gateway starts with: the fake DNS on the LAN, the kill switch
// enforced, forwarding on, no portal; tests change what they look at.
#pragma once

#include <vector>

#include "core/config/config.h"

namespace tw::testbed {

inline config::Config GatewayConfig(std::vector<config::Route> routes) {
  config::Config c = config::Default();
  c.dns_listen = "lan";
  c.portal_listen = "";
  c.enforce_firewall = true;
  c.ip_forward = true;
  c.routes = std::move(routes);
  return c;
}

}  // namespace tw::testbed
