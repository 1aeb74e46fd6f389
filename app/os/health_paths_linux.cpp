#include <cstdlib>

#include "app/ops/app.h"

namespace tw::app {

std::string DefaultLogDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/Tarnwick";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.local/state/Tarnwick";
}

std::string DefaultHelperLog() { return "/var/log/tarnwick/helper.log"; }

}  // namespace tw::app
