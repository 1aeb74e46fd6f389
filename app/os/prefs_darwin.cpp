/*
 * Builds the preferences path below HOME; an unset or empty HOME gives an empty path.
 */
#include <cstdlib>

#include "app/os/prefs.h"

namespace tw::app {

std::string DefaultPrefsPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/Library/Application Support/Tarnwick/prefs.json";
}

}  // namespace tw::app
