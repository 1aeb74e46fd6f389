#include <cstdlib>

#include "app/ops/app.h"

namespace tw::app {

std::string DefaultLogDir() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/Library/Logs/Tarnwick";
}

std::string DefaultHelperLog() { return "/Library/Logs/Tarnwick/helper.log"; }

}  // namespace tw::app
