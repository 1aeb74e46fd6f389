/*
 * Ties the socket to one interface by its index; the name serves the error message alone, with
 * errno giving the reason.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/internal/ipv6watch/ipv6watch.h"

namespace tw::ipv6watch {

Status BindToInterface(int fd, const std::string& interface, unsigned index) {
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index) != 0) {
    return Errorf("bind to {}: {}", interface, std::strerror(errno));
  }
  return Ok();
}

}  // namespace tw::ipv6watch
