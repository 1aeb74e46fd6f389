#include "app/os/devices.h"

namespace tw::app {

// The kernel's neighbour table; only IPv4 entries, as the ARP cache has on macOS.
Command NeighbourCommand() {
  Command cmd;
  cmd.argv = {"ip", "-4", "-j", "neigh", "show"};
  cmd.timeout = std::chrono::seconds(5);
  return cmd;
}

NeighbourTable ParseNeighbours(std::string_view output) { return ParseIpNeighJson(output); }

}  // namespace tw::app
