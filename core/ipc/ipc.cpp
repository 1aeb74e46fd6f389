#include "core/ipc/ipc.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/fd.h"
#include "core/base/signal_stack.h"
#include "core/internal/logx/logx.h"
#include "core/ipc/peer.h"

namespace tw::ipc {

namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = SendNoSignal(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads lines under the channel's limits: a carriage return before the newline is dropped, the
// last line may end without one; a line over the limit ends the stream.
class LineReader {
 public:
  // Reading ends early, like an end of stream, once `wake` (when given) becomes readable.
  explicit LineReader(int fd, int wake = -1) : fd_(fd), wake_(wake) { buf_.reserve(64 * 1024); }
  enum class Got { kLine, kEnd, kTooLong, kError };
  Got Next(std::string& line) {
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > kMaxLine) return Got::kTooLong;
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::kLine;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLine) return Got::kTooLong;
      if (eof_) {
        if (buf_.empty()) return Got::kEnd;
        line.swap(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::kLine;
      }
      if (wake_ >= 0) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int pr = ::poll(fds, 2, -1);
        if (pr < 0) {
          if (errno == EINTR) continue;
          err_ = errno;
          return Got::kError;
        }
        if (fds[1].revents != 0) return Got::kEnd;
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return Got::kError;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  int error() const { return err_; }

 private:
  int fd_;
  int wake_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  int err_ = 0;
};

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) {
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

void ServeConn(int fd, int wake, const Handler& handler, const PeerCheck& check) {
  if (check && !check(fd)) {
    // Any local process can connect: one line per ten seconds, with how many were not written.
    static logx::Limiter limit(std::chrono::seconds(10));
    if (std::uint64_t held = 0; limit.Allow(held)) {
      if (held == 0) {
        logx::Warn("ipc: rejected unverified peer");
      } else {
        logx::Warn("ipc: rejected unverified peer ({} more since the last such line)", held);
      }
    }
    Response r;
    r.error = "unauthorized";
    WriteAll(fd, json::Encode(r) + "\n");
    // Drop what the peer sends (for a moment at most), so closing does not reset the connection
    // before it reads the answer.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int rounds = 0; rounds < 16; ++rounds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) break;
      if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
    return;
  }
  LineReader reader(fd, wake);
  std::string line;
  for (;;) {
    auto got = reader.Next(line);
    if (got != LineReader::Got::kLine) break;
    Request req;
    Response resp;
    if (auto st = json::DecodeInto(line, req); !st) {
      resp.error = "bad request: " + st.error().message();
    } else {
      try {
        resp = handler(req);
      } catch (const std::exception& e) {
        logx::Warn("ipc: handler panic: {}\n{}", e.what(), logx::Verbatim{StackTrace()});
        break;
      } catch (...) {
        logx::Warn("ipc: handler panic: {}\n{}", "unknown exception", logx::Verbatim{StackTrace()});
        break;
      }
    }
    if (!WriteAll(fd, json::Encode(resp) + "\n")) break;
  }
  ::close(fd);
}

}  // namespace

Listener::~Listener() {
  Close();
  std::lock_guard lk(mu_);
  CloseSocketLocked();
  for (int* fd : {&wake_read_, &wake_write_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Listener::CloseSocketLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Listener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  char one = 1;
  [[maybe_unused]] auto n = ::write(wake_write_, &one, 1);
  // While Serve runs the socket is its to close: it may be inside accept right now.
  if (!serving_) CloseSocketLocked();
}

Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Errorf("listen unix {}: path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A helper that answers there keeps its socket; only a file nobody answers on is replaced.
  if (int probe = CloexecSocket(AF_UNIX, SOCK_STREAM, 0); probe >= 0) {
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe);
    if (live) return Error(fmt::format("control socket {} is in use by a running helper", path));
  }
  ::unlink(path.c_str());
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && std::filesystem::create_directories(parent, ec)) ::chmod(parent.c_str(), 0755);
  int fd = CloexecSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Error::FromErrno(errno, "listen unix", path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno(e, "listen unix", path);
  }
  // Accepting never blocks: the loop waits in poll, where a Close can wake it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int wake[2];
  if (!CloexecPipe(wake)) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno(e, "listen unix", path);
  }
  ::chmod(path.c_str(), 0666);
  return std::unique_ptr<Listener>(new Listener(fd, wake[0], wake[1], path));
}

namespace {

// The connection threads of one Serve; finished ones are joined as new ones start.
class Connections {
 public:
  void Start(std::function<void()> fn) {
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({std::thread([fn = std::move(fn), done] {
                        ThreadSignalStack crash_stack;  // a fault handler runs even on overflow
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  void JoinAll() {
    for (auto& c : conns_) c.thread.join();
    conns_.clear();
  }

 private:
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::list<Conn> conns_;
};

// Waits until the listener has a connection (true) or is closed (false); a positive `pause` is
// waited out first.
bool WaitForPeer(int fd, int wake, std::chrono::milliseconds pause) {
  if (pause.count() > 0) {
    pollfd w{wake, POLLIN, 0};
    if (::poll(&w, 1, static_cast<int>(pause.count())) > 0) return false;
  }
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return true;  // let accept report it
    if (fds[1].revents != 0) return false;
    return true;
  }
}

constexpr auto kMinBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);

}  // namespace

tw::Status Serve(Listener& l, Handler handler, PeerCheck check) {
  {
    std::lock_guard lk(l.mu_);
    if (l.closed_) return Ok();
    l.serving_ = true;
  }
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  auto shared_check = std::make_shared<PeerCheck>(std::move(check));
  const int fd = l.fd_;
  const int wake = l.wake_read_;
  Connections conns;
  std::chrono::milliseconds backoff{0};
  int failures = 0;
  while (WaitForPeer(fd, wake, backoff)) {
    int c = CloexecAccept(fd);
    if (c < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      // Out of descriptors (or memory) the pending connection stays queued: waiting a little lets
      // other connections end before the next try instead of spinning on the same failure. Only
      // closing the listener ends the loop.
      if (failures++ == 0) logx::Warn("ipc: {}; retrying", Error::FromErrno(e, "accept unix", l.Path()));
      backoff = backoff.count() == 0 ? kMinBackoff : std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
      continue;
    }
    // Some systems hand the listener's O_NONBLOCK down to the connection; it reads blocking.
    ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) & ~O_NONBLOCK);
    if (failures > 0) logx::Warn("ipc: accepting again after {} failed attempts", failures);
    failures = 0;
    backoff = std::chrono::milliseconds(0);
    conns.Start([c, wake, shared_handler, shared_check] { ServeConn(c, wake, *shared_handler, *shared_check); });
  }
  // Closed: no new connections, then every connection ends (a request in progress is finished).
  {
    std::lock_guard lk(l.mu_);
    l.CloseSocketLocked();
  }
  conns.JoinAll();
  std::lock_guard lk(l.mu_);
  l.serving_ = false;
  return Ok();
}

Result<Response> Call(const std::string& path, const Request& req) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Errorf("connect helper: path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = CloexecSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Wrap(Error::FromErrno(errno, "socket"), "connect helper");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Wrap(Error::FromErrno(e, "dial unix", path), "connect helper");
  }
  // A helper that refuses the peer answers at once and closes, maybe before the request is written:
  // its answer is still read.
  bool wrote = WriteAll(fd, json::Encode(req) + "\n");
  int write_err = errno;
  LineReader reader(fd);
  std::string line;
  auto got = reader.Next(line);
  int err = reader.error();
  ::close(fd);
  if (got == LineReader::Got::kLine) return json::Decode<Response>(line);
  if (!wrote) return Error::FromErrno(write_err, "write unix", path);
  if (got == LineReader::Got::kError) return Error::FromErrno(err, "read unix", path);
  return Error("no response", make_error_code(Errc::kNoResponse));
}

}  // namespace tw::ipc
