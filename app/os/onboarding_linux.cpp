#include "app/os/lan_address.h"

namespace tw::app {

// Linux's ping waits for a reply with -W (its -t sets the TTL).
Command PingCommand(const std::string& ip) {
  Command cmd;
  cmd.argv = {"ping", "-c", "1", "-W", "1", ip};
  cmd.timeout = std::chrono::seconds(5);
  return cmd;
}

}  // namespace tw::app
