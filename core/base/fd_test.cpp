/*
 * Checks the close-on-exec flag on pipe, socket and accepted descriptors, the error for a departed
 * peer, and the descriptor behind a cancel signal.
 */
#include "core/base/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/base/process.h"

namespace tw {
namespace {

bool Cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Fd, EveryNewDescriptorIsClosedOnExec) {
  int p[2];
  ASSERT_TRUE(CloexecPipe(p));
  EXPECT_TRUE(Cloexec(p[0]));
  EXPECT_TRUE(Cloexec(p[1]));

  // The process id keeps parallel runs apart. bind fails on a name that exists, so it is unlinked
  // first.
  std::string path = ::testing::TempDir() + "tw-fd-" + std::to_string(::getpid()) + ".sock";
  ::unlink(path.c_str());
  int l = CloexecSocket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  EXPECT_TRUE(Cloexec(l));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  int c = CloexecSocket(AF_UNIX, SOCK_STREAM, 0);
  // Completes before the accept below, since the listening socket queues the connection.
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = CloexecAccept(l);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(Cloexec(s));

  // A peer that went away is an error of the write, not a signal that ends the process.
  ::close(s);
  char x = 'x';
  // Without signal suppression this write would end the test process by SIGPIPE rather than
  // return.
  EXPECT_EQ(SendNoSignal(c, &x, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  for (int fd : {p[0], p[1], l, c}) ::close(fd);
  ::unlink(path.c_str());
}

TEST(Fd, CancelSignalBecomesReadableWhenCancelled) {
  CancelSignal sig;
  ASSERT_GE(sig.Fd(), 0);
  EXPECT_TRUE(Cloexec(sig.Fd()));
  char b;
  EXPECT_EQ(::read(sig.Fd(), &b, 1), -1);  // nothing yet, and never blocking
  sig.Cancel();
  // Cancelling twice must be allowed, and the descriptor must still yield a byte.
  sig.Cancel();
  EXPECT_TRUE(sig.Canceled());
  EXPECT_EQ(::read(sig.Fd(), &b, 1), 1);
}

}  // namespace
}  // namespace tw
