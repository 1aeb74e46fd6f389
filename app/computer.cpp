/*
 * Reads the host name through gethostname; a failed call gives an empty string.
 */
#include "app/computer.h"

#include <unistd.h>

#include <climits>

namespace tw::app {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace tw::app
