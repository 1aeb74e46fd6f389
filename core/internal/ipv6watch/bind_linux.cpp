/*
 * Ties the socket to one interface by its name, passed with its length; the index callers hand in
 * is not needed here.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/internal/ipv6watch/ipv6watch.h"

namespace tw::ipv6watch {

Status BindToInterface(int fd, const std::string& interface, unsigned) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), static_cast<socklen_t>(interface.size())) != 0) {
    return Errorf("bind to {}: {}", interface, std::strerror(errno));
  }
  return Ok();
}

}  // namespace tw::ipv6watch
