// One recvfrom/sendto per datagram: macOS has no recvmmsg/sendmmsg.
#include "core/internal/dns/datagrams.h"

#include <cerrno>

namespace tw::dns {

std::size_t ReceiveDatagrams(int fd, std::span<Datagram> slots, boost::system::error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  for (auto& d : slots) {
    // In and out: recvfrom reads the room for the address here and overwrites it with the length
    // written, so it is set afresh for each slot.
    d.peer_size = sizeof d.peer;
    const ssize_t n = ::recvfrom(fd, d.data, d.capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&d.peer),
                                 &d.peer_size);
    if (n < 0) {
      // With datagrams already in hand the count is returned and `ec` stays clear, so the caller
      // handles those first.
      if (got == 0) ec.assign(errno, boost::system::system_category());
      break;
    }
    d.size = static_cast<std::size_t>(n);
    ++got;
  }
  return got;
}

void SendDatagrams(int fd, std::span<const Datagram> out) {
  for (const auto& d : out) {
    (void)::sendto(fd, d.data, d.size, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&d.peer), d.peer_size);
  }
}

}  // namespace tw::dns
