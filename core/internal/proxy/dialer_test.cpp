// The dialers against proxies on loopback: scripted ones of our own (exact bytes, odd answers,
// silence) and real proxy daemons started per test.
#include "core/internal/proxy/dialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal/proxy/dial_internal.h"
#include "core/internal/proxy/testing/proxy_servers.h"
#include "core/internal/proxy/url.h"

namespace tw::proxy {
namespace {

using namespace std::string_literals;
using testing::Daemon;
using testing::EchoServer;
using testing::ScriptedServer;
using testing::TempDir;
using Step = ScriptedServer::Step;

const std::string kOK = "HTTP/1.1 200 Connection established\r\n\r\n";

class ProxyDialer : public ::testing::Test {
 protected:
  // Dials `target` through the proxy at `url`.
  Result<Conn> Dial(const std::string& url, const std::string& target, Deadline deadline = kNoDeadline,
                    const std::string& network = "tcp") {
    auto d = Build(url);
    if (!d) return std::move(d).error();
    auto r = testing::Drive(io_, (*d)->DialContext(network, target, deadline));
    if (!r) return Error("dial did not finish");
    return std::move(*r);
  }

  std::string Echo(Result<Conn>& c, const std::string& msg) {
    if (!c) return "dial failed: " + c.error().message();
    auto r = testing::Drive(io_, testing::RoundTrip(*c, msg));
    return r ? *r : "round trip did not finish";
  }

  asio::io_context io_;
};

TEST_F(ProxyDialer, ConnectRequestBytes) {
  struct Case {
    std::string url;  // "{}" is the proxy's host:port
    std::string auth_line;
  };
  const std::vector<Case> cases = {
      {"http://{}", ""},
      {"https://{}", ""},  // still plain TCP: the request arrives in clear text
      {"HTTP://{}", ""},
      {"http://us%40er:p%3Ass%20w@{}", "Proxy-Authorization: Basic dXNAZXI6cDpzcyB3\r\n"},  // us@er:p:ss w
      {"http://user@{}", "Proxy-Authorization: Basic dXNlcjo=\r\n"},                        // user:
      {"http://user:@{}", "Proxy-Authorization: Basic dXNlcjo=\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ScriptedServer proxy(io_, {Step{"\r\n\r\n", 0, kOK}}, /*tunnel=*/true);
    auto url = fmt::format(fmt::runtime(c.url), proxy.Address());
    auto conn = Dial(url, "example.com:443");
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(Echo(conn, "ping"), "ping");
    ASSERT_EQ(proxy.GetState().received.size(), 1u);
    EXPECT_EQ(proxy.GetState().received[0], "CONNECT example.com:443 HTTP/1.1\r\n"
                                         "Host: example.com:443\r\n"
                                         "User-Agent: tarnwick/0.2.7\r\n" +
                                             c.auth_line + "\r\n");
  }
}

TEST_F(ProxyDialer, ConnectAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    bool close;            // the proxy hangs up after answering
    std::string error;     // empty: success
    std::string pending;   // bytes the caller must see first
  };
  const std::vector<Case> cases = {
      {"200 with target bytes in the same packet", "HTTP/1.1 200 OK\r\n\r\nHELLO", false, "", "HELLO"},
      {"200 without reason, HTTP/1.0, headers", "HTTP/1.0 200\r\nVia: x\r\n\r\n", false, "", ""},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false,
       "proxy CONNECT failed: 407 Proxy Authentication Required", ""},
      {"201", "HTTP/1.1 201 Created\r\n\r\n", false, "proxy CONNECT failed: 201 Created", ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, "proxy CONNECT failed: 204 No Content", ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false,
       "read CONNECT response: malformed HTTP response \"SSH-2.0-OpenSSH_9.2\"", ""},
      {"head too long", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(5000, 'a') + "\r\n\r\n", false,
       "read CONNECT response: response head exceeds 4096 bytes", ""},
      {"closed without answer", "", true, "read CONNECT response: EOF", ""},
      {"closed mid-answer", "HTTP/1.1 200 OK\r\n", true, "read CONNECT response: unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step step{"\r\n\r\n", 0, c.answer};
    step.close = c.close;
    ScriptedServer proxy(io_, {step}, /*tunnel=*/true);
    auto conn = Dial("http://" + proxy.Address(), "example.com:80");
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(Echo(conn, "ping"), c.pending + "ping");
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.error);
    if (!c.close) {
      // The dialer hangs up on a refusal instead of leaving the connection open.
      EXPECT_TRUE(testing::RunUntil(io_, [&] { return proxy.GetState().client_closed == 1; }));
    }
  }
}

TEST_F(ProxyDialer, FailuresBeforeTheExchange) {
  auto closed = testing::FreePort();
  struct Case {
    std::string url;
    std::string network;
    std::string target;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1", "tcp", "example.com:80", "dial http proxy: dial tcp: address 127.0.0.1: missing port in address"},
      {"http://[::1]", "tcp", "example.com:80", "dial http proxy: dial tcp: address [::1]: missing port in address"},
      {fmt::format("http://127.0.0.1:{}", closed), "tcp4", "example.com:80",
       fmt::format("dial http proxy: dial tcp 127.0.0.1:{}: connect: ", closed)},
      {"http://127.0.0.1:1", "udp", "example.com:80", "http proxy only supports tcp, got \"udp\""},
      {"http://127.0.0.1:1", "tcp", "example.com\r\nX-Injected: 1:80", "write CONNECT: invalid Host header \"example.com\\r\\nX-Injected: 1:80\""},
      {fmt::format("socks5://127.0.0.1:{}", closed), "tcp", "example.com:80",
       fmt::format("socks connect tcp 127.0.0.1:{0}->example.com:80: dial tcp 127.0.0.1:{0}: connect: ", closed)},
      {"socks5://127.0.0.1:1", "udp", "example.com:80",
       "socks connect udp 127.0.0.1:1->example.com:80: network not implemented"},
      {"socks5://127.0.0.1:1", "tcp", "example.com:0",
       "socks connect tcp 127.0.0.1:1->example.com:0: port number out of range 0"},
      {"socks5://127.0.0.1:1", "tcp", "example.com",
       "socks connect tcp 127.0.0.1:1->example.com: address example.com: missing port in address"},
      {"socks5://127.0.0.1:1", "tcp", std::string(256, 'a') + ":80", "FQDN too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.network + " " + c.target);
    auto conn = Dial(c.url, c.target, kNoDeadline, c.network);
    ASSERT_FALSE(conn);
    const auto& msg = conn.error().message();
    if (c.error_prefix == "FQDN too long") {
      EXPECT_TRUE(msg.ends_with(": FQDN too long")) << msg;
    } else {
      EXPECT_EQ(msg.substr(0, c.error_prefix.size()), c.error_prefix) << msg;
    }
  }
}

// The byte exchange of the SOCKS5 client against scripted servers.
TEST_F(ProxyDialer, Socks5Exchange) {
  const std::string k_greet = "\x05\x01\x00"s;
  const std::string k_greet_auth = "\x05\x02\x00\x02"s;
  const std::string k_to_example = "\x05\x01\x00\x03\x0b" "example.com" "\x00\x50"s;
  const std::string k_ok_domain = "\x05\x00\x00\x03\x04" "host" "\x00\x50"s;
  struct Case {
    std::string name;
    std::string userinfo;
    std::string target;
    std::vector<Step> script;
    std::vector<std::string> sent;  // what the server must have read, step by step
    std::string error;              // after "socks connect tcp <proxy>-><target>: "
    std::string pending;
  };
  const std::vector<Case> cases = {
      {"no auth, name sent unresolved, domain reply, extra bytes", "", "example.com:80",
       {{"", 3, "\x05\x00"s}, {"", k_to_example.size(), k_ok_domain + "EXTRA"}},
       {k_greet, k_to_example}, "", "EXTRA"},
      {"IPv4 literal", "", "127.0.0.1:443",
       {{"", 3, "\x05\x00"s}, {"", 10, "\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb"s}},
       {k_greet, "\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb"s}, "", ""},
      {"IPv6 literal, IPv6 reply", "", "[2001:db8::1]:443",
       {{"", 3, "\x05\x00"s},
        {"", 22, "\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x00"s}},
       {k_greet, "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s}, "", ""},
      {"username and decoded password", "us%3Aer:p%40ss@", "example.com:80",
       {{"", 4, "\x05\x02"s}, {"", 12, "\x01\x00"s}, {"", k_to_example.size(), k_ok_domain}},
       {k_greet_auth, "\x01\x05us:er\x04p@ss"s, k_to_example}, "", ""},
      {"credentials offered, none needed", "user:pass@", "example.com:80",
       {{"", 4, "\x05\x00"s}, {"", k_to_example.size(), k_ok_domain}}, {k_greet_auth, k_to_example}, "", ""},
      {"user name without password", "user@", "example.com:80",
       {{"", 4, "\x05\x02"s}, {"", 7, "\x01\x00"s}, {"", k_to_example.size(), k_ok_domain}},
       {k_greet_auth, "\x01\x04user\x00"s, k_to_example}, "", ""},
      {"auth refused", "user:wrong@", "example.com:80", {{"", 4, "\x05\x02"s}, {"", 12, "\x01\x01"s}},
       {k_greet_auth, "\x01\x04user\x05wrong"s}, "username/password authentication failed", ""},
      {"server wants a method we did not offer", "", "example.com:80", {{"", 3, "\x05\x02"s}}, {k_greet},
       "unsupported authentication method 2", ""},
      {"no acceptable method", "", "example.com:80", {{"", 3, "\x05\xff"s}}, {k_greet},
       "no acceptable authentication methods", ""},
      {"target refused", "", "example.com:80",
       {{"", 3, "\x05\x00"s}, {"", k_to_example.size(), "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s}},
       {k_greet, k_to_example}, "unknown error host unreachable", ""},
      {"not SOCKS", "", "example.com:80", {{"", 3, "HTTP/1.1 400 Bad Request\r\n\r\n"}}, {k_greet},
       "unexpected protocol version 72", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(io_, c.script, /*tunnel=*/true);
    auto conn = Dial("socks5://" + c.userinfo + proxy.Address(), c.target);
    EXPECT_EQ(proxy.GetState().received, c.sent);
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(Echo(conn, "ping"), c.pending + "ping");
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(),
                fmt::format("socks connect tcp {}->{}: {}", proxy.Address(), c.target, c.error));
    }
  }
}

// A listener whose accept queue is full: connects to it hang, as loopback drops further SYNs.
class FullListener {
 public:
  explicit FullListener(asio::io_context& io) : acceptor_(io), filler_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

// A dial stopped while it waits, at the TCP connect (a full listener) or for the proxy's answer (a
// proxy that accepts and never answers): the error names the step, carries the kind of the cause,
// and the connection to the proxy is closed.
TEST_F(ProxyDialer, StoppedWhileWaiting) {
  enum class How { kCancel, kDeadline, kConnectTimeout };
  struct Case {
    std::string scheme;
    bool at_connect;
    How how;
    std::string error;  // "{}" is the proxy's address
  };
  const std::vector<Case> cases = {
      {"http", true, How::kCancel, "dial http proxy: dial tcp {}: context canceled"},
      {"http", true, How::kDeadline, "dial http proxy: dial tcp {}: context deadline exceeded"},
      {"http", true, How::kConnectTimeout, "dial http proxy: dial tcp {}: i/o timeout"},
      {"http", false, How::kCancel, "read CONNECT response: read: context canceled"},
      {"http", false, How::kDeadline, "read CONNECT response: read: context deadline exceeded"},
      {"socks5", true, How::kCancel, "socks connect tcp {0}->example.com:80: dial tcp {0}: context canceled"},
      {"socks5", true, How::kDeadline, "socks connect tcp {0}->example.com:80: dial tcp {0}: context deadline exceeded"},
      {"socks5", false, How::kCancel, "socks connect tcp {}->example.com:80: read: context canceled"},
      {"socks5", false, How::kDeadline, "socks connect tcp {}->example.com:80: read: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} connect={} how={}", c.scheme, c.at_connect, static_cast<int>(c.how)));
    std::optional<FullListener> full;
    std::optional<ScriptedServer> silent;
    std::string address;
    if (c.at_connect) {
      full.emplace(io_);
      address = full->Address();
    } else {
      // Reads the request (CONNECT head, or the SOCKS5 greeting), then says nothing.
      silent.emplace(io_, std::vector<Step>{c.scheme == "http" ? Step{"\r\n\r\n", 0, std::nullopt}
                                                              : Step{"", 3, std::nullopt}});
      address = silent->Address();
    }
    auto u = ParseURL(c.scheme + "://" + address);
    ASSERT_TRUE(u);
    auto dialer = c.how == How::kConnectTimeout ? detail::NewHttpConnect(*u, std::chrono::milliseconds(200))
                                                : *Build(c.scheme + "://" + address);
    auto deadline = c.how == How::kDeadline ? Clock::now() + std::chrono::milliseconds(200) : kNoDeadline;

    asio::cancellation_signal sig;
    std::optional<Result<Conn>> out;
    auto run = [](awaitable<Result<Conn>> a, std::optional<Result<Conn>>& out) -> awaitable<void> {
      out.emplace(co_await std::move(a));
    };
    asio::co_spawn(io_, run(dialer->DialContext("tcp", "example.com:80", deadline), out),
                   asio::bind_cancellation_slot(sig.slot(), asio::detached));
    if (silent) {
      ASSERT_TRUE(testing::RunUntil(io_, [&] { return silent->GetState().received.size() == 1; }));
    } else {
      testing::RunUntil(io_, [] { return false; }, std::chrono::milliseconds(50));
    }
    if (c.how == How::kCancel) sig.emit(asio::cancellation_type::terminal);
    // Nothing else would end these dials: a dial that ignored the stop fails here.
    ASSERT_TRUE(testing::RunUntil(io_, [&] { return out.has_value(); }, std::chrono::seconds(10)));
    ASSERT_FALSE(*out);
    const auto& err = out->error();
    EXPECT_TRUE(err.Is(c.how == How::kCancel ? Errc::kCanceled : Errc::kDeadlineExceeded)) << err.message();
    EXPECT_EQ(err.message(), fmt::format(fmt::runtime(c.error), address));
    if (silent) {
      EXPECT_TRUE(testing::RunUntil(io_, [&] { return silent->GetState().client_closed == 1; }));
    }
  }
}

TEST_F(ProxyDialer, ExpiredBeforeStart) {
  auto d = Build("socks5://127.0.0.1:1");
  ASSERT_TRUE(d);
  auto past = testing::Drive(io_, (*d)->DialContext("tcp", "example.com:80", Clock::now() - std::chrono::seconds(1)));
  ASSERT_TRUE(past && !*past);
  EXPECT_TRUE(past->error().Is(Errc::kDeadlineExceeded)) << past->error().message();
}

// A proxy given by name: every address of the name is tried, so an IPv4-only listener is reached
// even when "localhost" lists ::1 first.
TEST_F(ProxyDialer, ProxyByName) {
  ScriptedServer proxy(io_, {Step{"\r\n\r\n", 0, kOK}}, /*tunnel=*/true);
  auto conn = Dial("http://localhost:" + std::to_string(proxy.Port()), "example.com:443");
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(Echo(conn, "ping"), "ping");

  auto direct = testing::Drive(io_, DialTCP("localhost:" + std::to_string(proxy.Port())));
  ASSERT_TRUE(direct && *direct) << (direct ? direct->error().message() : "");
}

// A proxy name whose lookup hangs holds up only the dials that need it; dials of one name share
// one lookup.
TEST_F(ProxyDialer, OneHangingLookupDoesNotHoldUpOthers) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> hang_lookups{0};
  detail::SetLookupForTesting([&](const std::string& host, const std::string& port)
                                  -> Result<std::vector<tcp::endpoint>> {
    auto ep = tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port)));
    if (host == "hang.test") {
      ++hang_lookups;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    return std::vector<tcp::endpoint>{ep};
  });
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string port = std::to_string(acceptor.local_endpoint().port());
  auto deadline = Clock::now() + 20s;
  std::vector<std::optional<Result<tcp::socket>>> got(3);
  auto dial = [&](std::string addr, std::size_t i) -> awaitable<void> {
    got[i].emplace(co_await DialTCP(addr, deadline));
    co_return;
  };
  asio::co_spawn(io_, dial("hang.test:" + port, 0), asio::detached);
  asio::co_spawn(io_, dial("hang.test:" + port, 1), asio::detached);
  asio::co_spawn(io_, dial("ok.test:" + port, 2), asio::detached);
  EXPECT_TRUE(testing::RunUntil(io_, [&] { return got[2].has_value(); }, 10s));
  ASSERT_TRUE(got[2]);
  EXPECT_TRUE(*got[2]) << got[2]->error().message();
  EXPECT_FALSE(got[0] || got[1]);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::RunUntil(io_, [&] { return got[0] && got[1]; }, 10s));
  for (std::size_t i : {0u, 1u}) {
    ASSERT_TRUE(got[i]);
    EXPECT_TRUE(*got[i]) << got[i]->error().message();
  }
  EXPECT_EQ(hang_lookups.load(), 1);
  detail::SetLookupForTesting({});
}

// ---- real proxy daemons

class ProxyDaemons : public ProxyDialer {
 protected:
  void SetUp() override {
    if (dir_.Path().empty()) GTEST_SKIP() << "no temporary directory";
  }

  // Starts `prog` (skipping the test when it is not installed) and returns its port.
  template <typename MakeArgv>
  unsigned short Start(Daemon& d, const std::string& prog, MakeArgv make_argv) {
    auto port = testing::StartDaemon(d, dir_, make_argv);
    if (!port) {
      ADD_FAILURE() << prog << " did not start; its output:\n" << ReadLog();
      return 0;
    }
    return *port;
  }

  std::string ReadLog() {
    std::ifstream in(dir_.Path() / "daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  struct Row {
    std::string url;     // "{}" is the proxy's port
    std::string target;  // "{}" is the echo server's port
    std::string error;   // empty: success; else a text the error must contain
  };

  void RunRows(unsigned short proxy_port, const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      auto url = fmt::format(fmt::runtime(r.url), proxy_port);
      auto target = fmt::format(fmt::runtime(r.target), echo_.Port());
      SCOPED_TRACE(url + " -> " + target);
      auto conn = Dial(url, target);
      if (r.error.empty()) {
        ASSERT_TRUE(conn) << conn.error().message();
        EXPECT_EQ(Echo(conn, "through the proxy"), "through the proxy");
      } else {
        ASSERT_FALSE(conn);
        EXPECT_NE(conn.error().message().find(r.error), std::string::npos) << conn.error().message();
        // No error text ever shows a password.
        EXPECT_EQ(conn.error().message().find("s3cret"), std::string::npos);
        EXPECT_EQ(conn.error().message().find("wrongpw"), std::string::npos);
      }
    }
  }

  TempDir dir_;
  EchoServer echo_{io_};
};

TEST_F(ProxyDaemons, Microsocks) {
  if (!testing::Installed("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh installs it)";
  Daemon open, locked;
  auto open_port = Start(open, "microsocks", [](unsigned short p) {
    return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)};
  });
  auto locked_port = Start(locked, "microsocks", [](unsigned short p) {
    return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p), "-u", "bob", "-P", "s3cret"};
  });
  ASSERT_TRUE(open_port && locked_port);
  RunRows(open_port, {
                         {"socks5://127.0.0.1:{}", "127.0.0.1:{}", ""},
                         {"socks5h://127.0.0.1:{}", "localhost:{}", ""},
                         {"SOCKS5://127.0.0.1:{}", "localhost:{}", ""},
                     });
  RunRows(locked_port, {
                           {"socks5://bob:s3cret@127.0.0.1:{}", "127.0.0.1:{}", ""},
                           {"socks5h://bob:s3cret@127.0.0.1:{}", "localhost:{}", ""},
                           {"socks5://bob:s3%63ret@127.0.0.1:{}", "localhost:{}", ""},  // %63 is 'c'
                           {"socks5://bob:wrongpw@127.0.0.1:{}", "localhost:{}",
                            "username/password authentication failed"},
                           {"socks5://127.0.0.1:{}", "localhost:{}", "no acceptable authentication methods"},
                       });
}

TEST_F(ProxyDaemons, Dante) {
  if (!testing::Installed("danted")) GTEST_SKIP() << "danted is not installed (scripts/setup.sh installs dante-server)";
  if (::geteuid() != 0) GTEST_SKIP() << "danted needs root for its privileged/unprivileged users";
  Daemon d;
  auto closed = testing::FreePort();
  auto port = Start(d, "danted", [&](unsigned short p) {
    auto conf = dir_.Write("danted.conf", fmt::format(R"(logoutput: stderr
internal: 127.0.0.1 port = {}
external: lo
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: ::/0 }}
)",
                                                     p));
    return std::vector<std::string>{"danted", "-f", conf.string(), "-p", (dir_.Path() / "danted.pid").string(), "-N", "1"};
  });
  ASSERT_TRUE(port);
  RunRows(port, {
                    {"socks5://127.0.0.1:{}", "127.0.0.1:{}", ""},
                    {"socks5://127.0.0.1:{}", "localhost:{}", ""},
                    {"socks5h://127.0.0.1:{}", "[::1]:{}", ""},
                    {"socks5://127.0.0.1:{}", "127.0.0.1:" + std::to_string(closed),
                     "->127.0.0.1:" + std::to_string(closed) + ": unknown error connection refused"},
                });
}

TEST_F(ProxyDaemons, Tinyproxy) {
  if (!testing::Installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  Daemon open, locked;
  auto config = [&](const std::string& name, const std::string& extra) {
    return [this, name, extra](unsigned short p) {
      auto conf = dir_.Write(name, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                              "Allow 127.0.0.1\nLogLevel Critical\n{}",
                                              p, extra));
      return std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()};
    };
  };
  auto open_port = Start(open, "tinyproxy", config("open.conf", ""));
  auto locked_port = Start(locked, "tinyproxy", config("locked.conf", "BasicAuth alice s3cret\n"));
  ASSERT_TRUE(open_port && locked_port);
  auto closed = testing::FreePort();
  RunRows(open_port, {
                         {"http://127.0.0.1:{}", "127.0.0.1:{}", ""},
                         {"https://127.0.0.1:{}", "localhost:{}", ""},
                         {"http://127.0.0.1:{}", "127.0.0.1:" + std::to_string(closed), "proxy CONNECT failed: 500 "},
                     });
  RunRows(locked_port, {
                           {"http://alice:s3cret@127.0.0.1:{}", "localhost:{}", ""},
                           {"http://127.0.0.1:{}", "localhost:{}",
                            "proxy CONNECT failed: 407 Proxy Authentication Required"},
                           // tinyproxy answers a wrong password with 401
                           {"http://alice:wrongpw@127.0.0.1:{}", "localhost:{}", "proxy CONNECT failed: 401 Unauthorized"},
                       });
}

TEST(ProxyBuild, Schemes) {
  struct Case {
    std::string url;
    std::string error;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", ""},
      {"HTTPS://proxy.example:8443", ""},
      {"socks5://u:p@127.0.0.1:1080", ""},
      {"Socks5h://127.0.0.1:1080", ""},
      {"ftp://127.0.0.1:21", "unsupported proxy scheme \"ftp\""},
      {"127.0.0.1:8080", "parse proxy url: parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
      {"http://user:s3cret@host:port", "parse proxy url: parse \"http://user:xxxxx@host:port\": invalid port after host"},
      {"socks5://:s3cret@127.0.0.1:1080", "socks5 dialer: invalid username/password"},
      {"socks5://bob:" + std::string(256, 'p') + "@127.0.0.1:1080", "socks5 dialer: invalid username/password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = Build(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(d) << d.error().message();
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tw::proxy
