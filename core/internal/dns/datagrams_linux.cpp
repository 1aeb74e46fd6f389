// recvmmsg/sendmmsg: one system call for a whole burst of requests or replies.
#include "core/internal/dns/datagrams.h"

#include <algorithm>
#include <cerrno>

namespace tw::dns {

namespace {
constexpr std::size_t kMaxPerCall = 64;
}  // namespace

std::size_t ReceiveDatagrams(int fd, std::span<Datagram> slots, boost::system::error_code& ec) {
  mmsghdr msgs[kMaxPerCall];
  iovec iov[kMaxPerCall];
  // More than 64 slots are not all filled in one call: with 100, at most the first 64 are, and the
  // caller has to call again for the rest.
  const std::size_t n = std::min(slots.size(), kMaxPerCall);
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {slots[i].data, slots[i].capacity};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &slots[i].peer;
    // Room for the address on the way in; the kernel replaces it with the actual length, copied
    // back to peer_size below.
    msgs[i].msg_hdr.msg_namelen = sizeof slots[i].peer;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got < 0) {
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
  ec.clear();
  for (int i = 0; i < got; ++i) {
    slots[i].size = msgs[i].msg_len;
    slots[i].peer_size = msgs[i].msg_hdr.msg_namelen;
  }
  return static_cast<std::size_t>(got);
}

void SendDatagrams(int fd, std::span<const Datagram> out) {
  mmsghdr msgs[kMaxPerCall];
  iovec iov[kMaxPerCall];
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kMaxPerCall);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i] = {out[i].data, out[i].size};
      msgs[i] = {};
      // msg_name is not const because the same struct serves receiving; sending only reads the
      // address.
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&out[i].peer);
      msgs[i].msg_hdr.msg_namelen = out[i].peer_size;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t at = 0;
    while (at < n) {
      const int sent = ::sendmmsg(fd, msgs + at, static_cast<unsigned>(n - at), MSG_DONTWAIT);
      // sendmmsg returns an error only when the first message of the call fails; a later failure
      // just cuts the count short. With n = 10, a return of 3 moves `at` to 3, and a -1 on the
      // next call skips message 3 and resumes at 4. Each round advances by at least one, so the
      // loop ends.
      at += sent > 0 ? static_cast<std::size_t>(sent) : 1;  // the one that failed is dropped
    }
    out = out.subspan(n);
  }
}

}  // namespace tw::dns
