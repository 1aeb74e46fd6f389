/*
 * Has the kernel apply close-on-exec and signal suppression as flags of the call itself, so no
 * second system call follows and no fork can slip in before the mark.
 */
#include "core/base/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw {

int CloexecSocket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int CloexecAccept(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

bool CloexecPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

long SendNoSignal(int fd, const void* data, unsigned long size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

long SendMsgNoSignal(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags | MSG_NOSIGNAL); }

}  // namespace tw
