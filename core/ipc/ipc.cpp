#include "core/ipc/ipc.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/internal/logx/logx.h"
#include "core/ipc/peer.h"

namespace tw::ipc {

namespace {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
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
  explicit LineReader(int fd) : fd_(fd) { buf_.reserve(64 * 1024); }
  enum class Got { line, end, too_long, error };
  Got Next(std::string& line) {
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl > kMaxLine) return Got::too_long;
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLine) return Got::too_long;
      if (eof_) {
        if (buf_.empty()) return Got::end;
        line.swap(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Got::line;
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return Got::error;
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

void ServeConn(int fd, const Handler& handler, const PeerCheck& check) {
  if (check && !check(fd)) {
    logx::Warn("ipc: rejected unverified peer");
    Response r;
    r.error = "unauthorized";
    WriteAll(fd, json::Encode(r) + "\n");
    // Drop what the peer already sent, so closing does not reset the connection before it reads
    // the answer.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
    return;
  }
  LineReader reader(fd);
  std::string line;
  for (;;) {
    auto got = reader.Next(line);
    if (got != LineReader::Got::line) break;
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

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  ::unlink(path.c_str());
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && std::filesystem::create_directories(parent, ec)) ::chmod(parent.c_str(), 0755);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Errorf("listen unix {}: path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "listen unix", path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno(e, "listen unix", path);
  }
  ::chmod(path.c_str(), 0666);
  return std::unique_ptr<Listener>(new Listener(fd, path));
}

tw::Status Serve(Listener& l, Handler handler, PeerCheck check) {
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  auto shared_check = std::make_shared<PeerCheck>(std::move(check));
  for (;;) {
    int fd = ::accept4(l.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Error::FromErrno(errno, "accept unix", l.Path());
    }
    std::thread([fd, shared_handler, shared_check] { ServeConn(fd, *shared_handler, *shared_check); }).detach();
  }
}

Result<Response> Call(const std::string& path, const Request& req) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Errorf("connect helper: path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Wrap(Error::FromErrno(errno, "socket"), "connect helper");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Wrap(Error::FromErrno(e, "dial unix", path), "connect helper");
  }
  if (!WriteAll(fd, json::Encode(req) + "\n")) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno(e, "write unix", path);
  }
  LineReader reader(fd);
  std::string line;
  auto got = reader.Next(line);
  int err = reader.error();
  ::close(fd);
  if (got == LineReader::Got::line) return json::Decode<Response>(line);
  if (got == LineReader::Got::error) return Error::FromErrno(err, "read unix", path);
  return Error("no response", make_error_code(Errc::no_response));
}

}  // namespace tw::ipc
