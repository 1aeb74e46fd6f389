// Exit checks through real proxies on loopback (microsocks, tinyproxy, scripted ones) against a
// local address-echo server whose answers each path chooses.
#include "core/internal/exitcheck/exitcheck.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/internal/proxy/testing/proxy_servers.h"

namespace tw::exitcheck {
namespace {

using namespace std::chrono_literals;
using proxy::testing::Daemon;
using proxy::testing::ScriptedServer;
using proxy::testing::TempDir;

// Covers the two sides of the 80-byte limit and two kinds of emptiness: an empty text reads "no
// answer", but a text ending in ": " leaves an empty tail, which is returned as it is. A colon
// without a space after it, as in host:port, does not split.
TEST(ExitCheckShorten, Table) {
  const std::string tail77(77, 'x');
  const std::string tail78(78, 'x');
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "no answer"},
      {"http://127.0.0.1:1/ip: unexpected answer", "unexpected answer"},
      {"Get \"https://echo.test\": proxy CONNECT failed: 407 Proxy Authentication Required",
       "407 Proxy Authentication Required"},
      {"no colon here", "no colon here"},
      {"host:port without a space", "host:port without a space"},
      {"a: b: c", "c"},
      {"a: " + tail77, tail77},                      // colon to end is 79 bytes: shortened
      {"a: " + tail78, "a: " + tail78},              // 80 bytes: kept whole
      {"a: " + tail78 + ": end", "end"},             // only the last colon counts
      {"ends with a colon: ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Shorten(c.in), c.want) << c.in;
}

// The mapped form counts in hexadecimal too: in ::ffff:cb00:7107, cb is 203, 00 is 0, 71 is 113
// and 07 is 7. The text must be trimmed beforehand, since a trailing space makes it false, and
// neither a zone nor a prefix length is accepted.
TEST(ExitCheckAnswer, IPv4Form) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", true},     {"::ffff:203.0.113.7", true}, {"::ffff:cb00:7107", true},
      {"0.0.0.0", true},         {"2001:db8::1", false},       {"::1", false},
      {"203.0.113.07", false},   {"203.0.113", false},         {"203.0.113.256", false},
      {"hello", false},          {"", false},                  {"203.0.113.7 ", false},
      {"fe80::1%eth0", false},   {"203.0.113.7/24", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasIPv4Form(c.text), c.want) << c.text;
}

// ---- a local address-echo service

// Answers by path; see answer(). Runs its own loop in a thread.
class EchoService {
 public:
  // Port 0 lets the system pick a free port, which Port reads back. The accept loop is spawned
  // before the thread starts, because run() returns at once when it has no work.
  EchoService() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop makes run() return although accepts and reads are still pending; the join then ensures
  // that no handler uses the members while they are destroyed.
  ~EchoService() {
    io_.stop();
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", Port(), path); }

  // Returns a copy under the lock, as the loop's thread may be adding a request at that moment.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // extra must be whole header lines, each with its own line end. When it is empty, the line end
  // after it closes the head.
  static std::string Reply(std::string_view status, std::string_view body, std::string_view extra = {}) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                       extra, body);
  }

  // nullopt: stay silent.
  awaitable<std::optional<std::string>> Answer(std::string path) {
    // The timers below run on the service's own loop, so a waiting path does not keep other
    // connections from being served.
    auto ex = co_await asio::this_coro::executor;
    if (path == "/ip") co_return Reply("200 OK", "203.0.113.7\n");
    if (path == "/mapped") co_return Reply("200 OK", " ::ffff:203.0.113.9\r\n");
    if (path == "/v6") co_return Reply("200 OK", "2001:db8::1");
    if (path == "/error") co_return Reply("500 Internal Server Error", "203.0.113.8");
    if (path == "/text") co_return Reply("200 OK", "hello");
    // The address inside the first 64 bytes, junk after them.
    if (path == "/long-ok") co_return Reply("200 OK", " 198.51.100.4" + std::string(51, ' ') + "junk junk junk");
    // The address straddles byte 64: only "1985" is left of it.
    if (path == "/long-cut") co_return Reply("200 OK", std::string(60, ' ') + "198.51.100.4");
    // Announces 100 bytes but sends 12; Serve then shuts down its sending side, so the client sees
    // the body end early.
    if (path == "/partial") co_return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n203.0.113.5\n";
    // The target is a name, not an address, which shows whether the dialer is asked for the name
    // as it stands.
    if (path == "/redirect") co_return Reply("302 Found", "", fmt::format("Location: http://localhost:{}/ip\r\n", Port()));
    if (path == "/slow") {
      asio::steady_timer t(ex, 300ms);
      co_await t.async_wait(kUseTuple);
      co_return Reply("200 OK", "203.0.113.7");
    }
    if (path == "/pair") {
      // Answers once two of these are waiting at the same time: checks that run one after another
      // get a 500 after the wait.
      ++pair_waiting_;
      asio::steady_timer t(ex, 10s);
      // The list holds pointers to timers on coroutine frames, so each entry must be erased before
      // its frame ends. All of this runs on the loop's one thread and needs no lock.
      pair_timers_.push_back(&t);
      if (pair_waiting_ >= 2) {
        // The second arrival wakes the first by cancelling its timer; cancelling its own, on which
        // nobody waits, has no effect.
        for (auto* p : pair_timers_) p->cancel();
      } else {
        co_await t.async_wait(kUseTuple);
      }
      std::erase(pair_timers_, &t);
      // The count is never lowered: a first request woken by the second reads 2 and succeeds,
      // while one whose 10 seconds ran out alone still reads 1 and gets the 500.
      bool paired = pair_waiting_ >= 2;
      co_return paired ? Reply("200 OK", "203.0.113.7") : Reply("500 Internal Server Error", "alone");
    }
    co_return std::nullopt;  // "/silent" and anything else
  }

  awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kUseTuple);
      // Any accept error ends the loop; connections already accepted go on by themselves.
      if (ec) co_return;
      auto sp = std::make_shared<tcp::socket>(std::move(s));
      open_.push_back(sp);
      asio::co_spawn(io_, Serve(sp), asio::detached);
    }
  }

  awaitable<void> Serve(std::shared_ptr<tcp::socket> s) {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf), "\r\n\r\n", kUseTuple);
    if (ec) co_return;
    // n counts the bytes up to and including the blank line; the buffer may hold more than that.
    auto head = buf.substr(0, n);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    // The path lies between the first two spaces. In "GET /ip HTTP/1.1" they are at 3 and 7, so 3
    // characters are taken from position 4.
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    auto path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    auto out = co_await Answer(path);
    // A silent path skips the write and goes straight to the read loop, so the client waits on an
    // open connection.
    if (out) {
      co_await asio::async_write(*s, asio::buffer(*out), kUseTuple);
      boost::system::error_code ignored;
      // Ends the answer while the socket can still be read, which is how the client learns that a
      // short body is over.
      s->shutdown(tcp::socket::shutdown_send, ignored);
    }
    // This coroutine holds the only owning reference to the socket. Returning early would close
    // it, and a silent path would look like a dropped connection instead of a slow one.
    char b[256];
    for (;;) {  // until the client closes
      auto [rec, rn] = co_await s->async_read_some(asio::buffer(b), kUseTuple);
      if (rec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<tcp::socket>> open_;
  int pair_waiting_ = 0;
  std::vector<asio::steady_timer*> pair_timers_;
  // Guards requests_ alone, the one member that both the test's thread and the loop's thread use
  // after the start-up.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Accepts TCP and never speaks: a TLS server that does not answer the handshake.
class MuteServer {
 public:
  MuteServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      // Keeping the accepted socket is the point: letting it go would close the connection, and
      // the handshake would fail at once instead of running into its time limit.
      if (!ec) held_.emplace(std::move(s));
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MuteServer() {
    // If no client ever came, the loop still waits in accept, so the acceptor is closed on the
    // loop's own thread; that ends the accept, and run() returns for the join. After a client was
    // accepted, run() has run out of work and returned, and the members' destructors close the
    // sockets.
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      if (held_) held_->close(ec);
    });
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> held_;
  std::thread thread_;
};

// An upstream whose dialer is built from `url` and notes every target it is asked for.
struct Recorded {
  std::shared_ptr<router::Upstream> upstream;
  // The list and its mutex are shared with the dialer's lambda, so they stay valid however the
  // struct is copied or moved and for as long as the dialer lives.
  std::shared_ptr<std::vector<std::string>> targets = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  std::vector<std::string> Seen() const {
    std::lock_guard lock(*mu);
    return *targets;
  }
};

// Builds the real dialer for the URL and wraps it in one that notes the address first. A URL that
// does not build fails the test, and the upstream comes back without a dialer.
Recorded RecordedUpstream(const std::string& phone, const std::string& url) {
  Recorded r;
  r.upstream = std::make_shared<router::Upstream>();
  r.upstream->phone_ip = phone;
  r.upstream->url = url;
  auto inner = proxy::Build(url);
  if (!inner) {
    ADD_FAILURE() << inner.error().message();
    return r;
  }
  r.upstream->dialer = std::make_shared<proxy::DialerFunc>(
      [inner = *inner, targets = r.targets, mu = r.mu](std::string network, std::string address,
                                                        Deadline deadline) -> awaitable<tw::Result<proxy::Conn>> {
        {
          // The inner scope releases the mutex before the dial. Held across the co_await, it would
          // block Seen for the whole dial, and the coroutine might resume on another thread than
          // the one that locked it.
          std::lock_guard lock(*mu);
          targets->push_back(address);
        }
        co_return co_await inner->DialContext(std::move(network), std::move(address), deadline);
      });
  return r;
}

// Runs a loop in a thread for as long as it lives; declared after the servers on that loop, so
// that it stops before they go.
struct Runner {
  // The work guard keeps run() from returning while the loop has nothing to do. The thread is the
  // last member, so the guard already exists when run() begins.
  explicit Runner(asio::io_context& io) : io(io), work(asio::make_work_guard(io)), thread([&io] { io.run(); }) {}
  ~Runner() {
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context& io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
};

const std::string k407 = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n";

// The two proxy daemons are started once for the whole suite, while each test gets an echo service
// of its own, so requests and paired waits do not carry over between tests.
class ExitCheckProxies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    socks = new Daemon();
    tiny = new Daemon();
    socks_port = Start(*socks, "microsocks", [](unsigned short p) {
      return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)};
    });
    tiny_port = Start(*tiny, "tinyproxy", [](unsigned short p) {
      // Written inside the callback because the port is known only there.
      auto conf = dir->Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                            "Allow 127.0.0.1\nLogLevel Critical\n",
                                                            p));
      return std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()};
    });
  }
  static void TearDownTestSuite() {
    // The daemons go before the directory, which holds tinyproxy's configuration.
    delete socks;
    delete tiny;
    delete dir;
  }

  template <typename MakeArgv>
  static unsigned short Start(Daemon& d, const std::string& prog, MakeArgv make_argv) {
    if (!proxy::testing::Installed(prog)) return 0;
    auto port = proxy::testing::StartDaemon(d, *dir, make_argv);
    return port ? *port : 0;
  }

  void SetUp() override {
    if (socks_port == 0) GTEST_SKIP() << "microsocks did not start (scripts/setup.sh installs it)";
    if (tiny_port == 0) GTEST_SKIP() << "tinyproxy did not start (scripts/setup.sh installs it)";
  }

  static std::string SocksURL() { return fmt::format("socks5://127.0.0.1:{}", socks_port); }
  static std::string HttpURL() { return fmt::format("http://127.0.0.1:{}", tiny_port); }

  static inline TempDir* dir = nullptr;
  static inline Daemon* socks = nullptr;
  static inline Daemon* tiny = nullptr;
  static inline unsigned short socks_port = 0;
  static inline unsigned short tiny_port = 0;

  EchoService echo_;
  // Has no thread by itself: a test that scripts a proxy on it must also create a Runner, after
  // the server.
  asio::io_context proxy_io_;  // the scripted proxies'
};

TEST_F(ExitCheckProxies, Answers) {
  enum class Via { kSocks, kHttp, kRefuses407 };
  struct Case {
    std::string name;
    Via via;
    std::vector<std::string> paths;  // the two services
    bool ok;
    std::string ip;
    std::string err;
    std::vector<std::string> targets;  // what the dialer is asked for; {} is the echo port
    std::int64_t min_latency_ms = 0;
  };
  // Echo services are asked in order, so the length of targets tells whether the second was
  // needed. For the 64-byte cut, /long-ok has one space, 12 characters of address and 51 spaces,
  // exactly 64 before the junk; /long-cut has 60 spaces, which leave room for just "198.", no
  // address.
  const std::vector<Case> cases = {
      {"first answers", Via::kSocks, {"/ip", "/error"}, true, "203.0.113.7", "", {"127.0.0.1:{}"}},
      {"first answers over CONNECT", Via::kHttp, {"/ip", "/error"}, true, "203.0.113.7", "", {"127.0.0.1:{}"}},
      {"first 500, second valid", Via::kHttp, {"/error", "/ip"}, true, "203.0.113.7", "", {"127.0.0.1:{}", "127.0.0.1:{}"}},
      {"IPv4-mapped answer", Via::kSocks, {"/mapped", "/error"}, true, "::ffff:203.0.113.9", "", {"127.0.0.1:{}"}},
      {"IPv6 answer", Via::kSocks, {"/v6", "/v6"}, false, "", "unexpected answer", {"127.0.0.1:{}", "127.0.0.1:{}"}},
      {"not an address", Via::kSocks, {"/text", "/text"}, false, "", "unexpected answer", {"127.0.0.1:{}", "127.0.0.1:{}"}},
      {"body cut after 64 bytes, address inside", Via::kSocks, {"/long-ok", "/error"}, true, "198.51.100.4", "", {"127.0.0.1:{}"}},
      {"body cut after 64 bytes, address across", Via::kSocks, {"/long-cut", "/long-cut"}, false, "", "unexpected answer",
       {"127.0.0.1:{}", "127.0.0.1:{}"}},
      {"body shorter than announced", Via::kHttp, {"/partial", "/error"}, true, "203.0.113.5", "", {"127.0.0.1:{}"}},
      {"redirect to a name", Via::kSocks, {"/redirect", "/error"}, true, "203.0.113.7", "", {"127.0.0.1:{}", "localhost:{}"}},
      {"latency measured", Via::kHttp, {"/slow", "/error"}, true, "203.0.113.7", "", {"127.0.0.1:{}"}, 300},
      {"407 on both", Via::kRefuses407, {"/ip", "/ip"}, false, "", "407 Proxy Authentication Required",
       {"127.0.0.1:{}", "127.0.0.1:{}"}},
  };
  ScriptedServer refusing(proxy_io_, {ScriptedServer::Step{"\r\n\r\n", 0, k407, /*close=*/true}});
  // Optional, so that the test can stop the loop before it reads what the server recorded.
  std::optional<Runner> run(std::in_place, proxy_io_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = c.via == Via::kSocks ? SocksURL() : c.via == Via::kHttp ? HttpURL() : "http://" + refusing.Address();
    auto rec = RecordedUpstream("192.168.1.50", url);
    Settings s;
    s.echo_urls = {echo_.Url(c.paths[0]), echo_.Url(c.paths[1])};
    CancelSignal cancel;
    // Taken on both sides of the call, so that the start time and latency in the result can be
    // checked against real bounds.
    auto before = Time::Now();
    auto r = Measure(*rec.upstream, s, cancel);
    auto after = Time::Now();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.ip, c.ip);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.url, url);
    EXPECT_FALSE(r.at < before || r.at > after);
    EXPECT_GE(r.latency_ms, c.min_latency_ms);
    // UnixMillis counts whole milliseconds, so the difference may come out up to one below the
    // time that really passed; the 1 allows for it.
    EXPECT_LE(r.latency_ms, after.UnixMillis() - before.UnixMillis() + 1);
    std::vector<std::string> want;
    // The patterns are data, not literals, and fmt checks literals at compile time, hence
    // runtime(). Each {} becomes the echo port, known only now.
    for (const auto& t : c.targets) want.push_back(fmt::format(fmt::runtime(t), echo_.Port()));
    // The dialer must have been asked for the echo service's own host, in order; for the redirect
    // that is first the address and then the name localhost.
    EXPECT_EQ(rec.Seen(), want);
  }
  // The refusing proxy saw a CONNECT for each service, nothing else.
  run.reset();
  const auto& connects = refusing.GetState().received;
  ASSERT_EQ(connects.size(), 2u);
  for (const auto& head : connects) EXPECT_TRUE(head.starts_with(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", echo_.Port()))) << head;
  // The echo service saw plain GETs of the service URLs, with the host of each URL.
  for (const auto& req : echo_.Requests()) {
    EXPECT_TRUE(req.starts_with("GET /")) << req;
    EXPECT_NE(req.find("\r\nHost: "), std::string::npos) << req;
  }
}

TEST_F(ExitCheckProxies, TimeLimits) {
  MuteServer mute;
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds request_timeout, tls_timeout;
    std::string err_prefix;
  };
  // Each case makes one limit short and leaves the other at least ten times longer, so the error
  // and the latency show which one fired. Only the start of the error is compared, as the request
  // timeout's text goes on with varying details.
  const std::vector<Case> cases = {
      {"request", echo_.Url("/silent"), 1000ms, 10000ms, "Operation timed out after "},
      {"TLS handshake", fmt::format("https://127.0.0.1:{}/", mute.Port()), 20000ms, 800ms, "TLS handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = RecordedUpstream("192.168.1.51", SocksURL());
    Settings s;
    s.echo_urls = {c.url};
    s.request_timeout = c.request_timeout;
    s.tls_timeout = c.tls_timeout;
    CancelSignal cancel;
    auto r = Measure(*rec.upstream, s, cancel);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    auto limit = std::min(c.request_timeout, c.tls_timeout).count();
    // For the TLS case the smaller limit is 800 ms, so the latency must be at least 750, with 50
    // ms of tolerance for timers, and below the other limit of 20000.
    EXPECT_GE(r.latency_ms, limit - 50);
    EXPECT_LT(r.latency_ms, std::max(c.request_timeout, c.tls_timeout).count());
  }
}

TEST_F(ExitCheckProxies, CancelEndsARunningCheck) {
  // A proxy that accepts and never answers the CONNECT.
  ScriptedServer silent(proxy_io_, {ScriptedServer::Step{"\r\n\r\n", 0, std::nullopt}});
  Runner run(proxy_io_);
  struct Case {
    std::string name;
    std::string proxy;
    std::string echo_path;
  };
  const std::vector<Case> cases = {
      {"while dialing", "http://" + silent.Address(), "/ip"},
      {"while waiting for the answer", SocksURL(), "/silent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = RecordedUpstream("192.168.1.52", c.proxy);
    Settings s;  // the default 20-second limits
    // Two services, so that a check which took the cancel for an ordinary failure and moved on to
    // the second would hang again and miss the 5-second bound.
    s.echo_urls = {echo_.Url(c.echo_path), echo_.Url(c.echo_path)};
    CancelSignal cancel;
    // Set by the checking thread and read by the test while that thread may still run, so it has
    // to be atomic; r itself is written before it.
    std::atomic<bool> done{false};
    Result r;
    std::thread t([&] {
      r = Measure(*rec.upstream, s, cancel);
      done = true;
    });
    std::this_thread::sleep_for(300ms);
    // Without this, a check that failed quickly by itself would leave the cancel untested.
    EXPECT_FALSE(done.load()) << "the check ended before it was cancelled: " << r.err;
    cancel.Cancel();
    // After the join r belongs to this thread alone and may be read.
    t.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "context canceled");
    // Far below the 20-second limits, so a timeout cannot pass for the cancel.
    EXPECT_LT(r.latency_ms, 5000) << "the cancel did not end the check";
  }
}

TEST_F(ExitCheckProxies, CheckAllRunsEveryUnblockedPhoneAtOnce) {
  auto a = RecordedUpstream("192.168.1.60", SocksURL());
  auto b = RecordedUpstream("192.168.1.61", HttpURL());
  auto blocked = std::make_shared<router::Upstream>();
  blocked->phone_ip = "192.168.1.62";
  blocked->url = SocksURL();
  // This upstream has no dialer either; it stands between the two others so that leaving it out
  // must not disturb their order.
  blocked->blocked = true;
  Settings s;
  // Checks run one after another would fail here: the first would wait 10 seconds alone and get a
  // 500.
  s.echo_urls = {echo_.Url("/pair")};  // answers only when both checks wait at the same time
  CancelSignal cancel;
  auto results = CheckAll({a.upstream, blocked, b.upstream}, s, cancel);
  ASSERT_EQ(results.size(), 2u);
  // Results keep the order of the input, whichever check finished first, with the blocked phone
  // left out instead of reported as a failure.
  EXPECT_EQ(results[0].first, "192.168.1.60");
  EXPECT_EQ(results[1].first, "192.168.1.61");
  for (const auto& [phone, r] : results) {
    EXPECT_TRUE(r.ok) << phone << ": " << r.err;
    EXPECT_EQ(r.ip, "203.0.113.7");
  }
  // With nobody to check the call returns an empty list; the echo path, which would now answer at
  // once, is never asked.
  EXPECT_TRUE(CheckAll({blocked}, s, cancel).empty());
}

}  // namespace
}  // namespace tw::exitcheck
