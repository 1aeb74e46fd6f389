// Test helpers for the dialers: proxy daemons started per test, in-process servers on loopback and
// a way to drive a coroutine to its end on a test's io_context.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/asio.h"
#include "core/base/process.h"
#include "core/internal/proxy/dialer.h"

namespace tw::proxy::testing {

using namespace std::chrono_literals;

// Drives `a` on `io` until it finishes; gives up after `guard` (a hang is a failure, not a wait).
template <typename T>
std::optional<T> Drive(asio::io_context& io, awaitable<T> a, asio::cancellation_slot slot = {},
                       std::chrono::seconds guard = 60s) {
  std::optional<T> out;
  bool done = false;
  auto run = [](awaitable<T> a, std::optional<T>& out) -> awaitable<void> { out.emplace(co_await std::move(a)); };
  asio::co_spawn(io, run(std::move(a), out), asio::bind_cancellation_slot(slot, [&](std::exception_ptr e) {
                   done = true;
                   if (e) ADD_FAILURE() << "coroutine threw";
                 }));
  auto until = Clock::now() + guard;
  while (!done && Clock::now() < until) {
    if (io.stopped()) io.restart();  // a loop that ran out of work stays stopped until restarted
    io.run_one_for(100ms);
  }
  if (!done) ADD_FAILURE() << "coroutine did not finish";
  return out;
}

// Runs the loop until `cond` holds (or the guard runs out).
template <typename Cond>
bool RunUntil(asio::io_context& io, Cond cond, Clock::duration guard = 30s) {
  auto until = Clock::now() + guard;
  while (!cond() && Clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_one_for(20ms);
  }
  return cond();
}

// The path of an installed program, or empty.
inline std::string Which(const std::string& prog) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/", "/bin/", "/sbin/"}) {
    auto path = std::string(dir) + prog;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}
inline bool Installed(const std::string& prog) { return !Which(prog).empty(); }

// A free TCP port on loopback at the time of asking.
inline unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool Listening(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-proxy-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path Write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A daemon started by the test and ended (by its pid) when the object goes.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  // Starts argv (argv[0] an installed program) with output to `log` and waits until it accepts
  // on `port`. The daemon dies with the test process, even when that crashes.
  bool Start(const std::vector<std::string>& argv, unsigned short port, const std::filesystem::path& log) {
    auto path = Which(argv.at(0));
    if (path.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(path.c_str(), args.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid_ < 0) return false;
    for (int i = 0; i < 200; ++i) {
      // Exited (its port was taken, say) is checked first, so that another program's listener on
      // the same port is not taken for ours.
      if (Exited()) return false;
      if (Listening(port)) {
        std::this_thread::sleep_for(20ms);
        return !Exited();
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  bool Exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Starts a proxy daemon on a free port, trying a few ports in case another test took one.
template <typename MakeArgv>
std::optional<unsigned short> StartDaemon(Daemon& d, const TempDir& dir, MakeArgv make_argv) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreePort();
    if (d.Start(make_argv(port), port, dir.Path() / "daemon.log")) return port;
    d.Stop();
  }
  return std::nullopt;
}

// Echoes every byte back; listens on [::] (IPv4 too), so "localhost" works whichever family wins.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io) : acceptor_(std::make_shared<tcp::acceptor>(io)) {
    acceptor_->open(tcp::v6());
    acceptor_->set_option(asio::ip::v6_only(false));
    acceptor_->bind(tcp::endpoint(tcp::v6(), 0));
    acceptor_->listen();
    asio::co_spawn(io, AcceptLoop(acceptor_), asio::detached);
  }
  ~EchoServer() {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  unsigned short Port() const { return acceptor_->local_endpoint().port(); }

 private:
  static awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(a->get_executor(), Echo(std::move(s)), asio::detached);
    }
  }
  static awaitable<void> Echo(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), kUseTuple);
      if (wec) co_return;
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// A proxy that follows a script: for each step it reads (until a terminator, or a number of bytes),
// records what it read, then writes the step's answer. After the script: `tunnel` echoes what
// follows; otherwise it waits for the client to close. A step without answer models a proxy that
// accepts and never answers.
class ScriptedServer {
 public:
  struct Step {
    std::string until;  // read until this terminator...
    std::size_t bytes = 0;  // ...or this many bytes
    std::optional<std::string> answer;  // nothing: stay silent from here on
    bool close = false;  // close the connection after the answer
  };

  struct State {
    State(asio::io_context& io, std::vector<Step> script, bool tunnel)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script(std::move(script)),
          tunnel(tunnel) {}
    tcp::acceptor acceptor;
    std::vector<Step> script;
    bool tunnel;
    std::vector<std::string> received;  // what each step read, over all connections
    int client_closed = 0;  // connections the client closed while the server waited
    std::vector<std::weak_ptr<tcp::socket>> open;
  };

  ScriptedServer(asio::io_context& io, std::vector<Step> script, bool tunnel = false)
      : st_(std::make_shared<State>(io, std::move(script), tunnel)) {
    asio::co_spawn(io, AcceptLoop(st_), asio::detached);
  }
  ~ScriptedServer() {
    boost::system::error_code ec;
    st_->acceptor.close(ec);
    for (auto& s : st_->open) {
      if (auto p = s.lock()) p->close(ec);
    }
  }
  unsigned short Port() const { return st_->acceptor.local_endpoint().port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  const State& GetState() const { return *st_; }

 private:
  static awaitable<void> AcceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, s] = co_await st->acceptor.async_accept(kUseTuple);
      if (ec) co_return;
      auto sp = std::make_shared<tcp::socket>(std::move(s));
      st->open.push_back(sp);
      asio::co_spawn(st->acceptor.get_executor(), Serve(st, sp), asio::detached);
    }
  }

  static awaitable<void> Serve(std::shared_ptr<State> st, std::shared_ptr<tcp::socket> s) {
    std::string buf;
    for (const auto& step : st->script) {
      std::size_t n = step.bytes;
      boost::system::error_code ec;
      if (!step.until.empty()) {
        std::tie(ec, n) = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf), step.until, kUseTuple);
      } else if (buf.size() < step.bytes) {
        std::size_t more = 0;
        std::tie(ec, more) = co_await asio::async_read(*s, asio::dynamic_buffer(buf),
                                                       asio::transfer_exactly(step.bytes - buf.size()), kUseTuple);
      }
      if (ec) co_return;
      st->received.push_back(buf.substr(0, n));
      buf.erase(0, n);
      if (!step.answer) {
        co_await WaitClose(st, *s);
        co_return;
      }
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(*step.answer), kUseTuple);
      if (wec) co_return;
      if (step.close) {
        s->close(ec);
        co_return;
      }
    }
    if (st->tunnel) {
      char b[4096];
      for (;;) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(b), kUseTuple);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) ++st->client_closed;
        if (ec) co_return;
        auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(b, n), kUseTuple);
        if (wec) co_return;
      }
    }
    co_await WaitClose(st, *s);
  }

  static awaitable<void> WaitClose(std::shared_ptr<State> st, tcp::socket& s) {
    char b[512];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kUseTuple);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) ++st->client_closed;
      if (ec) co_return;
    }
  }

  std::shared_ptr<State> st_;
};

// A system account with a password, for proxies that check user names against the system (dante's
// "socksmethod: username"); removed when the object goes. Needs root.
class SystemUser {
 public:
  SystemUser(std::string name, const std::string& password) : name_(std::move(name)) {
    (void)tw::Run(tw::Command{{"userdel", name_}});  // left over from a crashed run
    auto added = tw::Run(tw::Command{{"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name_}});
    if (!added.Ok()) {
      error_ = "useradd: " + added.err;
      return;
    }
    auto set = tw::Run(tw::Command{{"chpasswd"}, name_ + ":" + password + "\n"});
    if (!set.Ok()) error_ = "chpasswd: " + set.err;
  }
  ~SystemUser() { (void)tw::Run(tw::Command{{"userdel", name_}}); }
  SystemUser(const SystemUser&) = delete;
  SystemUser& operator=(const SystemUser&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Name() const { return name_; }
  const std::string& Failure() const { return error_; }

 private:
  std::string name_;
  std::string error_;
};

// danted (needs root) on 127.0.0.1 with UDP ASSOCIATE allowed for loopback clients; with
// `username_auth`, clients must log in as a system user (see SystemUser). It relays from
// `external`. Returns its TCP port, or nullopt when it did not start (its output is in
// dir/daemon.log).
inline std::optional<unsigned short> StartDanteUdp(Daemon& d, const TempDir& dir, bool username_auth,
                                                   const std::string& external = "127.0.0.1") {
  return StartDaemon(d, dir, [&](unsigned short p) {
    auto conf = dir.Write("danted-udp.conf", "logoutput: stderr\n"
                                             "internal: 127.0.0.1 port = " + std::to_string(p) + "\n"
                                             "external: " + external + "\n"
                                             "clientmethod: none\n"
                                             "socksmethod: " + std::string(username_auth ? "username" : "none") + "\n"
                                             "user.privileged: root\n"
                                             "user.unprivileged: nobody\n"
                                             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                             "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n"
                                             "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n");
    return std::vector<std::string>{"danted", "-f", conf.string(), "-p", (dir.Path() / "danted.pid").string(), "-N", "1"};
  });
}

// Sends every datagram back to its sender; counts what it echoed. Listens on `address` ("::"
// takes IPv4 too) on the loop it is given, so a benchmark can give it a thread of its own.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(asio::io_context& io, const std::string& address = "127.0.0.1", unsigned short port = 0)
      : st_(std::make_shared<State>(io)) {
    auto ip = asio::ip::make_address(address);
    udp::endpoint ep(ip, port);
    st_->sock.open(ep.protocol());
    if (ip.is_v6()) st_->sock.set_option(asio::ip::v6_only(false));
    st_->sock.bind(ep);
    asio::co_spawn(io, Loop(st_), asio::detached);
  }
  ~UdpEchoServer() {
    boost::system::error_code ec;
    st_->sock.close(ec);
  }
  unsigned short Port() const { return st_->sock.local_endpoint().port(); }
  std::uint64_t Echoed() const { return st_->echoed.load(); }

 private:
  struct State {
    explicit State(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    std::atomic<std::uint64_t> echoed{0};
  };
  static awaitable<void> Loop(std::shared_ptr<State> st) {
    std::array<char, 65536> buf;
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await st->sock.async_receive_from(asio::buffer(buf), from, kUseTuple);
      if (ec == asio::error::operation_aborted || !st->sock.is_open()) co_return;
      if (ec) continue;  // a port-unreachable from an earlier sender
      auto [wec, wn] = co_await st->sock.async_send_to(asio::buffer(buf.data(), n), from, kUseTuple);
      if (!wec) ++st->echoed;
    }
  }
  std::shared_ptr<State> st_;
};

// Writes `msg` through a dialled connection and reads its echo back.
// Returns the pending bytes followed by the echo.
inline awaitable<std::string> RoundTrip(Conn& c, std::string msg) {
  std::string got = std::move(c.pending);
  auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(msg), kUseTuple);
  if (wec) co_return "write: " + wec.message();
  std::string echo(msg.size(), '\0');
  auto [rec, rn] = co_await asio::async_read(c.socket, asio::buffer(echo), kUseTuple);
  if (rec) co_return "read: " + rec.message();
  co_return got + echo;
}

}  // namespace tw::proxy::testing
