#include "core/ipc/ipc.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/fd.h"
#include "core/base/task_group.h"
#include "core/logx/logx.h"
#include "core/ipc/peer.h"

namespace tw::ipc {

namespace {

constexpr std::pair<Command, std::string_view> kCommandNames[] = {
    {Command::kPing, "ping"},       {Command::kStart, "start"},     {Command::kStop, "stop"},
    {Command::kReload, "reload"},   {Command::kStatus, "status"},   {Command::kRestart, "restart"},
    {Command::kTelemetry, "telemetry"},
};

}  // namespace

std::string_view CommandName(Command c) {
  for (const auto& [command, name] : kCommandNames) {
    if (command == c) return name;
  }
  return {};
}

std::optional<Command> ParseCommand(std::string_view name) {
  for (const auto& [command, command_name] : kCommandNames) {
    if (command_name == name) return command;
  }
  return std::nullopt;
}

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
  // Reading ends early, like an end of stream, once `wake` (when given) becomes readable. The
  // buffer holds at most one line of `limit` bytes and its newline.
  explicit LineReader(int fd, int wake = -1, std::size_t limit = kMaxLine) : fd_(fd), wake_(wake), limit_(limit) {
    buf_.reserve(std::min<std::size_t>(limit_ + 1, 64 * 1024));
  }
  enum class Got { kLine, kEnd, kTooLong, kError };
  Got Next(std::string& line) {
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > limit_) return Got::kTooLong;
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::kLine;
      }
      scanned_ = buf_.size();
      if (buf_.size() > limit_) return Got::kTooLong;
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
      // Never more than the rest of a line and its newline: a peer cannot make the buffer grow.
      char tmp[16384];
      std::size_t room = limit_ + 2 - buf_.size();
      ssize_t n = ::recv(fd_, tmp, std::min(sizeof tmp, room), 0);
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
  std::size_t limit_;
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

constexpr std::size_t kMaxReasonBytes = 256;

// One answer line to a peer that is turned away, written without waiting; then the connection is
// closed. On Linux the answer stays readable even when the peer's request is dropped unread.
void Refuse(int fd, const std::string& error) {
  Response r;
  r.error = error;
  std::string line = json::Encode(r) + "\n";
  iovec iov{line.data(), line.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  (void)SendMsgNoSignal(fd, &msg, MSG_DONTWAIT);
  ::close(fd);
}

void LogRefused(const char* what) {
  // Any local process can connect: one line per ten seconds, with how many were not written.
  static logx::Limiter limit(std::chrono::seconds(10));
  if (std::uint64_t held = 0; limit.Allow(held)) {
    if (held == 0) {
      logx::Warn("ipc: {}", what);
    } else {
      logx::Warn("ipc: {} ({} more since the last such line)", what, held);
    }
  }
}

void ServeConn(int fd, int wake, const Handler& handler, std::size_t max_request) {
  LineReader reader(fd, wake, max_request);
  std::string line;
  for (;;) {
    auto got = reader.Next(line);
    if (got == LineReader::Got::kTooLong) {
      Response r;
      r.error = fmt::format("bad request: line longer than {} bytes", max_request);
      WriteAll(fd, json::Encode(r) + "\n");
      break;
    }
    if (got != LineReader::Got::kLine) break;
    Request req;
    Response resp;
    if (auto st = json::DecodeInto(line, req); !st) {
      // The reader's message can quote most of the line: the answer carries its start only.
      std::string why = st.error().message();
      if (why.size() > kMaxReasonBytes) why.resize(kMaxReasonBytes);
      resp.error = "bad request: " + why;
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

// The connection threads of one Serve, counted per peer uid.
class Connections {
 public:
  explicit Connections(const ServeLimits& limits)
      : limits_(limits), threads_(TaskGroup::Options{.start_thread = limits.start_thread}) {}

  // Takes a place for a connection of `uid`; false when the limits say no.
  bool Admit(std::uint32_t uid) {
    std::lock_guard lk(mu_);
    if (total_ >= limits_.max_connections) return false;
    if (uid != 0) {
      std::size_t others = limits_.max_connections - std::min(limits_.root_reserve, limits_.max_connections);
      if (total_ - per_uid_[0] >= others) return false;
      if (per_uid_[uid] >= limits_.max_per_uid) return false;
    }
    ++total_;
    ++per_uid_[uid];
    return true;
  }
  void Release(std::uint32_t uid) {
    std::lock_guard lk(mu_);
    --total_;
    if (--per_uid_[uid] == 0 && uid != 0) per_uid_.erase(uid);
  }

  // Runs fn on a thread of its own, then gives the place back; false (the place given back) when
  // no thread could be made.
  bool Start(std::uint32_t uid, std::function<void()> fn) {
    auto started = threads_.Spawn([this, uid, fn = std::move(fn)] {
      fn();
      Release(uid);
    });
    if (!started) Release(uid);
    return started.Ok();
  }
  void JoinAll() { threads_.Close(); }

 private:
  const ServeLimits& limits_;
  std::mutex mu_;  // the counts, released from connection threads
  std::size_t total_ = 0;
  std::map<std::uint32_t, std::size_t> per_uid_;
  TaskGroup threads_;  // last: joined before the counts go
};

// A uid no user has: peers the kernel says nothing about share its places.
constexpr std::uint32_t kUnknownUid = 0xFFFFFFFF;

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

tw::Status Serve(Listener& l, Handler handler, PeerCheck check, ServeLimits limits) {
  {
    std::lock_guard lk(l.mu_);
    if (l.closed_) return Ok();
    l.serving_ = true;
  }
  if (!limits.peer_uid) limits.peer_uid = PeerUid;
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  const int fd = l.fd_;
  const int wake = l.wake_read_;
  const std::size_t max_request = limits.max_request;
  Connections conns(limits);
  std::chrono::milliseconds backoff{0};
  int failures = 0;
  int thread_failures = 0;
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
    // Before the connection costs a thread: who it is, and whether it has room.
    if (check && !check(c)) {
      LogRefused("rejected unverified peer");
      Refuse(c, "unauthorized");
      continue;
    }
    std::uint32_t uid = limits.peer_uid(c).value_or(kUnknownUid);
    if (!conns.Admit(uid)) {
      LogRefused("too many connections; refused one");
      Refuse(c, "busy: too many connections");
      continue;
    }
    if (!conns.Start(uid, [c, wake, shared_handler, max_request] { ServeConn(c, wake, *shared_handler, max_request); })) {
      // Out of threads: this connection goes, the helper and every other connection stay.
      if (thread_failures++ == 0) logx::Warn("ipc: cannot start a thread for a connection; closing it");
      ::close(c);
      continue;
    }
    if (thread_failures > 0) logx::Warn("ipc: connection threads again after {} failed", thread_failures);
    thread_failures = 0;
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

bool CarriesSecret(const Request& req) {
  if (req.cloud && !req.cloud->token.empty()) return true;
  if (!req.config) return false;
  for (const auto& r : req.config->routes) {
    // scheme://user:password@host...: credentials sit before the first '/' of the authority.
    std::string_view url = r.proxy_url;
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return true;
  }
  return false;
}

Result<Response> Call(const std::string& path, const Request& req) { return Call(path, req, {}); }

namespace {

// Failures to reach the helper at all carry a code of their own, so callers need not read sentences.
Error Unreachable(Error cause) {
  std::string message = "connect helper: " + cause.message();
  return Error::Wrapped(std::move(message), std::move(cause), make_error_code(Errc::kUnreachable));
}

}  // namespace

Result<Response> Call(const std::string& path, const Request& req, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Error("connect helper: path too long", make_error_code(Errc::kUnreachable));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = CloexecSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return Unreachable(Error::FromErrno(errno, "socket"));
  if (timeout.count() > 0) {
    // On a Unix socket the send limit also bounds connect() to a helper whose backlog is full.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Unreachable(Error::FromErrno(e, "dial unix", path));
  }
  // Anyone may listen at a path they can write: a secret goes only to a helper that is root.
  if (CarriesSecret(req) && PeerUid(fd) != std::optional<std::uint32_t>(0)) {
    ::close(fd);
    return Error(fmt::format("the helper at {} is not running as root", path),
                 make_error_code(Errc::kUnauthorized));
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
  auto timed_out = [](int e) { return e == EAGAIN || e == EWOULDBLOCK; };
  if (!wrote && timed_out(write_err)) return Error(fmt::format("helper at {} did not take the request in time", path));
  if (!wrote) return Error::FromErrno(write_err, "write unix", path);
  if (got == LineReader::Got::kError && timed_out(err)) return Error(fmt::format("helper at {} did not answer in time", path));
  if (got == LineReader::Got::kError) return Error::FromErrno(err, "read unix", path);
  return Error("no response", make_error_code(Errc::kNoResponse));
}

}  // namespace tw::ipc
