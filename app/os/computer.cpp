/*
 * Runs the platform's naming tool and picks the first usable name; the choice takes the tool's
 * output as an argument.
 */
#include "app/os/computer.h"

#include <unistd.h>

#include <climits>

#include "app/os/platform.h"
#include "core/base/lines.h"

namespace tw::app {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a cut-off name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string ChooseComputerName(const ProcessOutput& tool, std::string_view fallback) {
  if (tool.Ok()) {
    std::string name(TrimSpace(tool.out));
    if (!name.empty()) return name;
  }
  std::string host = HostName();
  // A network name such as "mac.lan" is passed over.
  if (!host.empty() && host.find('.') == std::string::npos) return host;
  return std::string(fallback);
}

std::string ComputerName(Runner& runner) {
  return ChooseComputerName(runner.Run(ComputerNameCommand()), ComputerNameFallback());
}

}  // namespace tw::app
