/*
 * Asks scutil for the name first, then tries the host name, and ends with a fixed phrase.
 */
#include "app/computer.h"
#include "core/base/lines.h"

namespace tw::app {

std::string ComputerName(Runner& runner) {
  Command cmd;
  cmd.argv = {"/usr/sbin/scutil", "--get", "ComputerName"};
  auto out = runner.Run(cmd);
  if (out.Ok()) {
    std::string name(TrimSpace(out.out));
    if (!name.empty()) return name;
  }
  std::string host = HostName();
  // A dotted host name reads as a network address, so it is passed over.
  if (!host.empty() && host.find('.') == std::string::npos) return host;
  return "This Mac";
}

std::string OsWord() { return "macos"; }

}  // namespace tw::app
