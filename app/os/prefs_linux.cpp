/*
 * Takes the preferences path from XDG_CONFIG_HOME when that is absolute, otherwise from HOME; an
 * unset or empty HOME then gives an empty path.
 */
#include <cstdlib>

#include "app/os/prefs.h"

namespace tw::app {

std::string DefaultPrefsPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/Tarnwick/prefs.json";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.config/Tarnwick/prefs.json";
}

}  // namespace tw::app
