/*
 * Makes descriptors with the plain calls and marks them close-on-exec through one helper, which
 * also passes an earlier failure on untouched.
 */
#include "core/base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tw {

namespace {

int SetCloexec(int fd) {
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    // close may overwrite errno, so the reason for the failure is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int CloexecSocket(int domain, int type, int protocol) { return SetCloexec(::socket(domain, type, protocol)); }

int CloexecAccept(int fd) { return SetCloexec(::accept(fd, nullptr, nullptr)); }

bool CloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  // The helper has already closed its own end on failure; closing the other is left to this
  // function.
  if (SetCloexec(fds[0]) < 0) {
    ::close(fds[1]);
    return false;
  }
  if (SetCloexec(fds[1]) < 0) {
    ::close(fds[0]);
    return false;
  }
  return true;
}

long SendNoSignal(int fd, const void* data, unsigned long size) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return ::send(fd, data, size, 0);
}

long SendMsgNoSignal(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); }

}  // namespace tw
