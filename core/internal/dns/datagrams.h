// Datagrams in batches on a non-blocking UDP socket: many per system call where the system has
// recvmmsg/sendmmsg (Linux), one call each elsewhere.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/system/error_code.hpp>

namespace tw::dns {

struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;  // room at `data` for a datagram received
  std::size_t size = 0;      // bytes received, or to send
  sockaddr_storage peer{};   // where it came from, or goes to
  socklen_t peer_size = 0;
};

// Receives up to slots.size() waiting datagrams without blocking; how many arrived. None (0) with
// `ec` set on an error, would_block when nothing is waiting. An error after the first datagram
// ends the batch; one that lasts is reported by the next call.
std::size_t ReceiveDatagrams(int fd, std::span<Datagram> slots, boost::system::error_code& ec);

// Sends each datagram to its peer without blocking. One the system refuses is dropped and the
// rest still go, like a reply lost on the way.
void SendDatagrams(int fd, std::span<const Datagram> out);

}  // namespace tw::dns
