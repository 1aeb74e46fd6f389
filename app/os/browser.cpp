/*
 * Checks that a string is a web address and starts the platform's opener on it. SpawnDetached
 * forks twice so that the opener outlives the call without becoming our zombie, and a pipe brings
 * back the reason when exec fails.
 */
#include "app/os/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "app/os/platform.h"

namespace tw::app {

bool IsWebUrl(const std::string& url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t rest = 0;
  if (lower.starts_with("https://")) {
    rest = 8;
  } else if (lower.starts_with("http://")) {
    rest = 7;
  } else {
    return false;
  }
  if (rest >= url.size() || url[rest] == '/') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("spawn: no program");
  std::vector<char*> args;
  // Built before the fork, since allocating in the child of a threaded process can deadlock.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The grandchild writes exec's errno here; the pipe closes unread when exec succeeds.
  int fds[2];
  if (::pipe(fds) != 0) return Error::FromErrno(errno, "spawn: pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  pid_t child = ::fork();
  if (child < 0) {
    // The closes below may overwrite errno.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Error::FromErrno(e, "spawn: fork");
  }
  if (child == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    // The middle process exits at once, so the wait below is short and the grandchild passes to
    // the system to reap.
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // A blocked or ignored signal would otherwise stay so across exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // With a standard descriptor closed, open may have returned 0, 1 or 2, which must stay open.
      if (null_fd > 2) ::close(null_fd);
    }
    ::execvp(args[0], args.data());
    int e = errno;
    (void)!::write(fds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The read ends with no bytes when exec closes the last write end, which is why ours had to be
  // closed first.
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) return Error::FromErrno(exec_errno, "spawn", argv[0]);
  // No errno arrived, so an exit status of 1 means the second fork failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("spawn: fork failed");
  return Ok();
}

Status OpenInBrowser(const std::string& url, const Launcher& launch) {
  if (!IsWebUrl(url)) return Error("open: not a web address");
  if (auto st = launch(BrowserCommand(url).argv); !st) return Error("open: " + st.error().message());
  return Ok();
}

}  // namespace tw::app
