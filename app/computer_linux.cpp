/*
 * Asks hostnamectl for the pretty name first, then tries the host name, and ends with a fixed
 * phrase.
 */
#include "app/computer.h"
#include "core/base/lines.h"

namespace tw::app {

std::string ComputerName(Runner& runner) {
  Command cmd;
  cmd.argv = {"hostnamectl", "--pretty"};
  cmd.timeout = std::chrono::seconds(5);
  auto out = runner.Run(cmd);
  if (out.Ok()) {
    std::string name(TrimSpace(out.out));
    // The command can succeed and print nothing when no pretty name is set.
    if (!name.empty()) return name;
  }
  std::string host = HostName();
  if (!host.empty() && host.find('.') == std::string::npos) return host;
  return "This computer";
}

std::string OsWord() { return "linux"; }

}  // namespace tw::app
