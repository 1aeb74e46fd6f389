/*
 * Runs an external program, feeds its input and collects its output, with an optional time limit
 * and cancellation. Run spawns the child in its own process group, moves all data in a single poll
 * loop, and reaps the child once its output pipes have closed. CancelSignal supplies a descriptor
 * for that loop, so another thread can wake it. RunOutput is the short form that merges both
 * output streams and puts them into the error on failure.
 */
#include "core/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <string_view>

#include "core/base/fd.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace tw {

// A pipe whose read end becomes readable, for good, with the one byte Cancel writes.
CancelSignal::CancelSignal() {
  int p[2];
  if (!CloexecPipe(p)) return;
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  fd_ = p[0];
  write_fd_ = p[1];
}

CancelSignal::~CancelSignal() {
  if (fd_ >= 0) ::close(fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void CancelSignal::Cancel() noexcept {
  // The exchange lets one caller through, so a single byte is written however many threads cancel.
  // Run never reads it, so the descriptor stays readable for later runs too.
  if (canceled_.exchange(true)) return;
  char one = 1;
  [[maybe_unused]] auto n = ::write(write_fd_, &one, 1);
}

namespace {

// Owns one descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    // -1 also tells Run's loop that this stream is finished.
    fd = -1;
  }
};

// Both arguments must be empty: their descriptors are overwritten without being closed.
bool MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (!CloexecPipe(p)) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// A child that exits before reading its input must not kill us with SIGPIPE.
ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  // The mask is changed for this thread only, so the process-wide handling of SIGPIPE stays as it
  // is.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data.data(), data.size());
  int saved = errno;
  // The failed write left the signal pending. It is taken off with a zero wait before the old mask
  // returns, otherwise unblocking would deliver it.
  if (w < 0 && saved == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls in between may change errno, and Run tests it for EAGAIN.
  errno = saved;
  return w;
}

}  // namespace

// A non-zero exit or a signal is reported as an error too, with the output gathered so far still
// in the result.
ProcessOutput Run(const Command& cmd) {
  ProcessOutput res;
  if (cmd.argv.empty()) {
    res.error = Error("exec: no command", make_error_code(Errc::kInvalidArgument));
    return res;
  }
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!MakePipe(in_r, in_w) || !MakePipe(out_r, out_w) || (!cmd.combine_output && !MakePipe(err_r, err_w))) {
    res.error = Error::FromErrno(errno, "exec: pipe");
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  // When combined, descriptors 1 and 2 share one pipe, so both streams land in `out` in the order
  // they were written.
  posix_spawn_file_actions_adddup2(&fa, cmd.combine_output ? out_w.fd : err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time limit kills whatever the tool started too; default signal
  // handling, whatever the parent has blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group numbered like the child's pid, which is what kill(-pid) below relies
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A name given in extra_env replaces the inherited entry: with both present, getenv would
  // find the inherited one first.
  auto overridden = [&cmd](std::string_view entry) {
    // The whole name is compared: "LANG=C" replaces an inherited "LANG=..." but leaves
    // "LANGUAGE=..." alone.
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& e : cmd.extra_env) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envp.push_back(*e);
  }
  for (const auto& e : cmd.extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The error number is the return value, not errno.
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) {
      res.error = Error(fmt::format("exec: \"{}\": executable file not found in $PATH", cmd.argv[0]),
                        std::error_code(rc, std::generic_category()));
    } else {
      res.error = Error::FromErrno(rc, fmt::format("exec: \"{}\"", cmd.argv[0]));
    }
    return res;
  }
  // The child has its own copies. An output write end left open here would keep the reads below
  // from ever seeing end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  // With nothing to send, closing at once gives the child end of file on its input.
  if (input.empty()) in_w.reset();
  // A blocking write of a large input could hang while the child itself waits for someone to read
  // its output.
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  using clock = std::chrono::steady_clock;
  // A timeout of zero or less means no limit, marked by the maximum time point.
  auto deadline = cmd.timeout.count() > 0 ? clock::now() + cmd.timeout : clock::time_point::max();
  bool killed_for_time = false, killed_for_cancel = false;
  char buf[16384];
  // Ends when the outputs reach end of file, not when the child exits, so output still in the
  // pipes is read in full.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_cancel = -1;
    if (out_r.fd >= 0) { i_out = n; fds[n++] = {out_r.fd, POLLIN, 0}; }
    if (err_r.fd >= 0) { i_err = n; fds[n++] = {err_r.fd, POLLIN, 0}; }
    if (in_w.fd >= 0) { i_in = n; fds[n++] = {in_w.fd, POLLOUT, 0}; }
    // Dropped after the kill, because the signal stays readable and poll would return at once
    // every time.
    if (cmd.cancel && !killed_for_cancel) { i_cancel = n; fds[n++] = {cmd.cancel->Fd(), POLLIN, 0}; }
    int wait_ms = -1;
    if (deadline != clock::time_point::max() && !killed_for_time) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      // Milliseconds are truncated, so one is added: with 0.4 ms left, it waits 1 ms instead of
      // spinning on 0.
      wait_ms = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno != EINTR) break;
    // Checked even when poll reports data, so a child that writes constantly still meets its
    // limit. After the kill, the loop goes on to drain the pipes.
    if (!killed_for_time && deadline != clock::time_point::max() && clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed_for_time = true;
    }
    // After a timeout or an interruption there are no events to look at.
    if (pr <= 0) continue;
    if (i_cancel >= 0 && (fds[i_cancel].revents & POLLIN)) {
      ::kill(-pid, SIGKILL);
      killed_for_cancel = true;
    }
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = WriteNoSigpipe(in_w.fd, input);
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      // EAGAIN keeps the rest for the next round; on other errors, such as a child that closed its
      // input, the rest is dropped.
      if (w < 0 && errno != EAGAIN) input = {};
      if (input.empty()) in_w.reset();
    }
    for (auto [idx, fd, dst] : {std::tuple{i_out, &out_r, &res.out}, std::tuple{i_err, &err_r, &res.err}}) {
      // A hang-up can arrive without POLLIN; the read then returns 0 and closes the stream.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fd->fd, buf, sizeof buf);
      if (r > 0) {
        dst->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fd->reset();
      }
    }
  }
  // A child may close its outputs and still be reading; without end of file on its input, the wait
  // below might not return.
  in_w.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.term_signal = WTERMSIG(status);
  }
  // Our own kill also shows up as a signal, so cancellation and the time limit are tested before
  // term_signal.
  if (killed_for_cancel) {
    res.error = Error("context canceled", make_error_code(Errc::kCanceled));
  } else if (killed_for_time) {
    res.error = Error("context deadline exceeded", make_error_code(Errc::kDeadlineExceeded));
  } else if (res.term_signal != 0) {
    res.error = Error(fmt::format("signal: {}", ::strsignal(res.term_signal)));
  } else if (res.exit_code != 0) {
    res.error = Error(fmt::format("exit status {}", res.exit_code));
  }
  return res;
}

// On success the output is returned untrimmed. On failure it is appended to the error without
// trailing blanks and newlines, as in "exit status 1: no such device".
Result<std::string> RunOutput(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.combine_output = true;
  auto r = Run(c);
  if (r.error) {
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return *r.error;
    return Error::Wrapped(fmt::format("{}: {}", r.error->message(), out), *r.error);
  }
  return std::move(r.out);
}

}  // namespace tw
