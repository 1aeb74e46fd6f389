#include "app/os/devices.h"

namespace tw::app {

Command NeighbourCommand() {
  Command cmd;
  cmd.argv = {"/usr/sbin/arp", "-an"};
  cmd.timeout = std::chrono::seconds(5);
  return cmd;
}

NeighbourTable ParseNeighbours(std::string_view output) { return ParseArpLines(output); }

}  // namespace tw::app
