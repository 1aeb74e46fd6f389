#include "app/os/lan_address.h"

namespace tw::app {

// macOS's ping ends after -t seconds.
Command PingCommand(const std::string& ip) {
  Command cmd;
  cmd.argv = {"/sbin/ping", "-c", "1", "-t", "1", ip};
  cmd.timeout = std::chrono::seconds(5);
  return cmd;
}

}  // namespace tw::app
