// Descriptors that are closed on exec from the start. Linux creates them so atomically; elsewhere
// the flag is set right after (fd_linux.cpp, fd_darwin.cpp).
#pragma once

struct msghdr;

namespace tw {

// socket(2) with close-on-exec; -1 and errno on failure.
int CloexecSocket(int domain, int type, int protocol);
// accept(2) with close-on-exec on the new descriptor; -1 and errno on failure.
int CloexecAccept(int fd);
// pipe(2) with close-on-exec on both ends; false and errno on failure.
bool CloexecPipe(int fds[2]);
// send(2) on a socket that never raises SIGPIPE for a closed peer (EPIPE instead).
long SendNoSignal(int fd, const void* data, unsigned long size);
// sendmsg(2) with `flags`, where a closed peer gives EPIPE: by a flag on Linux; elsewhere the
// process is to ignore SIGPIPE (the helper does), since a per-call socket option costs a system call.
long SendMsgNoSignal(int fd, const msghdr* msg, int flags);

}  // namespace tw
