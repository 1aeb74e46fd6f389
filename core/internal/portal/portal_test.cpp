// The portal over real HTTP on loopback: clients bind to 127.0.0.x so that each one is a phone
// of the route table.
#include "core/internal/portal/portal.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/base/process.h"
#include "core/logx/logx.h"

namespace tw::portal {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;

TEST(PortalShownProxy, OnlySchemeAndHost) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"socks5://alice:s3cret@127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"HTTP://bob:pw%40rd@proxy.example:3128/path?q=1", "http://proxy.example:3128"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://proxy.example", "https://proxy.example"},
      {"", "://"},
      {"http://[::1", "proxy"},
      {"http://user:s3cret@host:port", "proxy"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownProxy(c.url), c.want) << c.url;
}

// A portal serving on its own loop thread.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(l);
    });
    std::vector<config::Route> routes = {
        {"127.0.0.2", "socks5://alice:s3cret@127.0.0.1:1080", "Lane A", 1, false},
        {"127.0.0.3", "", "Blocked phone", 2, false},
        {"127.0.0.4", "http://bob:pa55@10.0.0.1:3128", "Paused", 3, true},
        {"127.0.0.6", "http://[::1", "Bad URL", 4, true},
    };
    auto table = router::Build(routes);
    ASSERT_TRUE(table) << table.error().message();
    rtr_ = std::make_shared<router::Router>(std::move(*table));
  }

  void TearDown() override {
    if (portal_) portal_->Shutdown();
    if (loop_.joinable()) loop_.join();
    portal_.reset();
    logx::ResetSink();
  }

  // Starts serving on 127.0.0.1 (port chosen by the system); false when it did not come up.
  bool Serve(std::string listen = "127.0.0.1:0") {
    portal_ = std::make_unique<Portal>(io_.get_executor(), rtr_, listen, settings_);
    asio::co_spawn(io_, portal_->Start(), [this](std::exception_ptr e, Status st) {
      if (e) st = Error("Start threw");
      finished_.set_value(std::move(st));
    });
    loop_ = std::thread([this] { io_.run(); });
    for (int i = 0; i < 200 && !portal_->LocalEndpoint(); ++i) std::this_thread::sleep_for(10ms);
    return portal_->LocalEndpoint().has_value();
  }

  // Start's result, waiting at most `wait`.
  std::optional<Status> Finished(std::chrono::milliseconds wait = 5000ms) {
    if (result_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  unsigned short Port() const { return portal_->LocalEndpoint()->port(); }

  // A client socket bound to `from` and connected to the portal.
  tcp::socket Connect(asio::io_context& cio, const std::string& from) {
    tcp::socket s(cio);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()));
    return s;
  }

  // A kept-alive connection from `from` that has had its answer to one status request.
  tcp::socket KeptAlive(asio::io_context& cio, const std::string& from) {
    auto s = Connect(cio, from);
    http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
    req.set(http::field::host, "portal.test");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200u) << from;
    return s;
  }

  http::response<http::string_body> Request(const std::string& from, http::verb method, const std::string& target) {
    asio::io_context cio;
    auto s = Connect(cio, from);
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "portal.test");
    req.set(http::field::connection, "close");
    if (method == http::verb::post) req.body() = "ignored";
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.skip(method == http::verb::head);
    http::read(s, buf, p);
    return p.release();
  }

  std::shared_ptr<router::Router> rtr_;
  PortalSettings settings_{"stun:127.0.0.1:3478", "http://[::1]:9/v6", "http://127.0.0.1:9/echo"};
  asio::io_context io_;
  std::unique_ptr<Portal> portal_;
  std::promise<Status> finished_;
  std::future<Status> result_ = finished_.get_future();
  std::thread loop_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(PortalTest, StatusByPeerAddress) {
  ASSERT_TRUE(Serve());
  struct Case {
    std::string from;
    http::verb method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", http::verb::get, "/api/status",
       R"({"phone_ip":"127.0.0.2","known":true,"label":"Lane A","proxy":"socks5://127.0.0.1:1080"})"},
      {"127.0.0.3", http::verb::get, "/api/status",
       R"({"phone_ip":"127.0.0.3","known":true,"label":"Blocked phone","proxy":"://"})"},
      {"127.0.0.4", http::verb::post, "/api/status?fresh=1",
       R"({"phone_ip":"127.0.0.4","known":true,"label":"Paused","proxy":"http://10.0.0.1:3128"})"},
      {"127.0.0.6", http::verb::get, "/api/status",
       R"({"phone_ip":"127.0.0.6","known":true,"label":"Bad URL","proxy":"proxy"})"},
      {"127.0.0.5", http::verb::get, "/api/status", R"({"phone_ip":"127.0.0.5","known":false,"label":"","proxy":""})"},
      {"127.0.0.1", http::verb::get, "/api/status", R"({"phone_ip":"127.0.0.1","known":false,"label":"","proxy":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto res = Request(c.from, c.method, c.target);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(res.body(), c.body + "\n");
    EXPECT_EQ(res.body().find("s3cret"), std::string::npos);
    EXPECT_EQ(res.body().find("alice"), std::string::npos);
  }
  // Routes swapped while serving are seen by the next request.
  auto table = router::Build({{"127.0.0.5", "http://127.0.0.1:3128", "Late", 5, false}});
  ASSERT_TRUE(table);
  rtr_->Set(std::move(*table));
  EXPECT_EQ(Request("127.0.0.5", http::verb::get, "/api/status").body(),
            R"({"phone_ip":"127.0.0.5","known":true,"label":"Late","proxy":"http://127.0.0.1:3128"})"
            "\n");
}

TEST_F(PortalTest, PageAndOtherPaths) {
  ASSERT_TRUE(Serve());
  struct Case {
    http::verb method;
    std::string target;
    http::status status;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/", http::status::ok, "text/html; charset=utf-8"},
      {http::verb::get, "/?utm=x", http::status::ok, "text/html; charset=utf-8"},
      {http::verb::head, "/", http::status::ok, "text/html; charset=utf-8"},
      {http::verb::get, "/index.html", http::status::moved_permanently, "text/plain; charset=utf-8"},
      {http::verb::get, "/missing.js", http::status::not_found, "text/plain; charset=utf-8"},
      {http::verb::get, "/api/status/", http::status::not_found, "text/plain; charset=utf-8"},
      {http::verb::get, "/api", http::status::not_found, "text/plain; charset=utf-8"},
  };
  std::string page = RenderPage(settings_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Request("127.0.0.2", c.method, c.target);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res[http::field::content_type], c.content_type);
    if (c.status == http::status::ok) {
      EXPECT_EQ(res[http::field::content_length], std::to_string(page.size()));
      EXPECT_EQ(res.body(), c.method == http::verb::head ? "" : page);
    }
    if (c.status == http::status::moved_permanently) {
      EXPECT_EQ(res[http::field::location], "./");
    }
    if (c.status == http::status::not_found) {
      EXPECT_EQ(res.body(), "404 page not found\n");
    }
  }
}

TEST_F(PortalTest, PageCarriesItsTextsAndSettings) {
  auto page = RenderPage(settings_);
  for (std::string_view text :
       {"<title>Tarnwick", "Phone health check", "This device", "On Tarnwick", "checking…", "Device",
        "Assigned proxy", "Exit &amp; leaks", "Exit IP", "WebRTC leak", "testing…", "IPv6", "Running checks…",
        "✓ This phone is clean and routed.", "⚠ Issues above — fix before using this phone.", "gateway unreachable",
        "not routed", "unassigned", "unavailable", "leaking", "clean", "n/a", "blocked", "reachable",
        R"("stun_server":"stun:127.0.0.1:3478")", R"("ipv6_test_url":"http://[::1]:9/v6")",
        R"("echo_url":"http://127.0.0.1:9/echo")"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(page.find("__TARNWICK_SETTINGS__"), std::string::npos);
  // Self-contained: nothing is loaded from elsewhere, and the default endpoints are gone.
  for (std::string_view text : {"<link", "src=", "@import", "url(", "stun.l.google.com", "api.ipify.org"}) {
    EXPECT_EQ(page.find(text), std::string::npos) << text;
  }
  // A setting cannot end the script element it is written into.
  auto hostile = RenderPage({"</script><script>alert(1)</script>", "", ""});
  EXPECT_EQ(hostile.find("</script><script>alert(1)"), std::string::npos);
}

TEST_F(PortalTest, HeaderBlockHasFiveSeconds) {
  ASSERT_TRUE(Serve());
  // One client trickles its header block, a byte a second; another idles between two requests on
  // one connection for longer than the header limit, which only counts while a header is read.
  auto trickle = std::async(std::launch::async, [this] {
    asio::io_context cio;
    auto s = Connect(cio, "127.0.0.2");
    std::string head = "GET /api/status HTTP/1.1\r\nHost: portal.test\r\nX-Slow: abcdefghij\r\n\r\n";
    auto start = Clock::now();
    for (char ch : head) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(&ch, 1), ec);
      if (ec) break;
      // Stops writing once the server has closed.
      s.non_blocking(true);
      char b;
      auto n = s.read_some(asio::buffer(&b, 1), ec);
      s.non_blocking(false);
      if (ec != asio::error::would_block || n > 0) break;
      std::this_thread::sleep_for(1s);
    }
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    return std::make_pair(Clock::now() - start, got);
  });
  auto idle = std::async(std::launch::async, [this] {
    asio::io_context cio;
    auto s = Connect(cio, "127.0.0.2");
    std::vector<unsigned> codes;
    beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
      if (i == 1) std::this_thread::sleep_for(6s);
      http::request<http::empty_body> req{http::verb::get, "/api/status", 11};
      req.set(http::field::host, "portal.test");
      boost::system::error_code ec;
      http::write(s, req, ec);
      http::response<http::string_body> res;
      http::read(s, buf, res, ec);
      codes.push_back(ec ? 0 : res.result_int());
    }
    return codes;
  });
  auto [took, got] = trickle.get();
  EXPECT_EQ(got, "") << "the server answered a header block that took too long";
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
  EXPECT_EQ(idle.get(), (std::vector<unsigned>{200, 200}));
}

// Reads until the server closes; what came before the close.
std::string ReadToClose(tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

TEST_F(PortalTest, StalledBodiesAndIdleConnectionsAreClosed) {
  settings_.limits.body = 300ms;
  settings_.limits.idle = 300ms;
  ASSERT_TRUE(Serve());
  asio::io_context cio;
  // A body announced and never sent.
  auto silent = Connect(cio, "127.0.0.2");
  asio::write(silent, asio::buffer(std::string("POST /api/status HTTP/1.1\r\nHost: portal.test\r\n"
                                               "Content-Length: 100\r\n\r\n")));
  // A kept-alive connection after one answer.
  auto kept = KeptAlive(cio, "127.0.0.3");

  auto start = Clock::now();
  EXPECT_EQ(ReadToClose(silent), "");
  EXPECT_EQ(ReadToClose(kept), "");
  EXPECT_LT(Clock::now() - start, 4s) << "the server kept stalled connections";
}

TEST_F(PortalTest, ConnectionsBeyondTheCapAreClosed) {
  settings_.limits.max_conns = 2;
  ASSERT_TRUE(Serve());
  asio::io_context cio;
  auto a = Connect(cio, "127.0.0.2");
  auto b = Connect(cio, "127.0.0.3");
  std::this_thread::sleep_for(200ms);  // both accepted
  auto over = Connect(cio, "127.0.0.4");
  EXPECT_EQ(ReadToClose(over), "");
  // A place that frees up is taken again.
  a.close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Request("127.0.0.2", http::verb::get, "/api/status").result_int(), 200u);
}

TEST_F(PortalTest, OneDeviceAtItsCapLeavesRoomForTheOthers) {
  settings_.limits.max_conns = 12;
  settings_.limits.per_source = 3;
  settings_.limits.unrouted = 5;
  // Long enough that a connection the server kept would outlast the test's bound below.
  settings_.limits.header = 30s;
  settings_.limits.idle = 30s;
  ASSERT_TRUE(Serve());
  asio::io_context cio;
  auto closed_at_once = [&](const std::string& from) {
    auto s = Connect(cio, from);
    const auto start = Clock::now();
    const bool empty = ReadToClose(s).empty();
    return empty && Clock::now() - start < 10s;
  };
  struct Hog {
    std::vector<std::pair<std::string, int>> hold;  // addresses and how many connections each holds
    std::string refused;                            // further connections are closed at once
    std::string still_served;                       // another device is answered all the same
  };
  const std::vector<Hog> hogs = {
      {{{"127.0.0.2", 3}}, "127.0.0.2", "127.0.0.3"},                         // a phone at its cap
      {{{"127.0.1.1", 3}, {"127.0.1.2", 2}}, "127.0.1.3", "127.0.0.4"},       // addresses without a route
  };
  std::vector<tcp::socket> held;
  for (const auto& h : hogs) {
    for (const auto& [from, n] : h.hold) {
      for (int i = 0; i < n; ++i) held.push_back(KeptAlive(cio, from));  // the server holds it
    }
    // It keeps trying, more times than there are places at all.
    for (std::size_t i = 0; i < settings_.limits.max_conns; ++i) {
      if (!closed_at_once(h.refused)) {
        ADD_FAILURE() << h.refused << ": connection " << i << " past its cap was kept";
        break;
      }
    }
    EXPECT_EQ(Request(h.still_served, http::verb::get, "/api/status").result_int(), 200u) << h.still_served;
  }
  // What a device gives back it may take again.
  held.front().close();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    try {
      if (Request("127.0.0.2", http::verb::get, "/api/status").result_int() == 200u) return;
    } catch (const std::exception&) {
      // closed: its place is not free yet
    }
  }
  ADD_FAILURE() << "127.0.0.2 was kept out after closing one of its connections";
}

TEST_F(PortalTest, ShutdownClosesListenerAndConnections) {
  ASSERT_TRUE(Serve());
  {
    std::lock_guard lock(log_mu_);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_TRUE(log_[0].ends_with(" INFO  portal: phone page on http://127.0.0.1:0\n")) << log_[0];
  }
  asio::io_context cio;
  auto open = Connect(cio, "127.0.0.2");  // idle, mid-way to its first request
  auto port = Port();
  std::thread([this] { portal_->Shutdown(); }).join();
  auto st = Finished();
  ASSERT_TRUE(st) << "Start did not return after Shutdown";
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(Errc::kCanceled)) << st->error().message();

  boost::system::error_code ec;
  char b;
  open.read_some(asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  tcp::socket again(cio);
  again.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  portal_->Shutdown();  // twice is fine
}

TEST_F(PortalTest, ShutdownBeforeStartNeverServes) {
  portal_ = std::make_unique<Portal>(io_.get_executor(), rtr_, "127.0.0.1:0", settings_);
  portal_->Shutdown();
  asio::co_spawn(io_, portal_->Start(), [this](std::exception_ptr, Status st) { finished_.set_value(std::move(st)); });
  loop_ = std::thread([this] { io_.run(); });
  auto st = Finished();
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(Errc::kCanceled));
  EXPECT_FALSE(portal_->LocalEndpoint());
  {
    std::lock_guard lock(log_mu_);
    EXPECT_TRUE(log_.empty());
  }

  // A portal dropped while its Start waits to run: the Start that runs later finds it shut down.
  asio::io_context later;
  auto dropped = std::make_unique<Portal>(later.get_executor(), rtr_, "127.0.0.1:0", settings_);
  std::optional<Status> st2;
  asio::co_spawn(later, dropped->Start(), [&](std::exception_ptr, Status s) { st2 = std::move(s); });
  dropped.reset();
  later.run_for(2s);
  ASSERT_TRUE(st2);
  EXPECT_TRUE(!*st2 && st2->error().Is(Errc::kCanceled));
}

TEST_F(PortalTest, ListenErrorsAreReturned) {
  asio::io_context busy_io;
  tcp::acceptor busy(busy_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto taken = fmt::format("127.0.0.1:{}", busy.local_endpoint().port());
  struct Case {
    std::string listen, message;
  };
  const std::vector<Case> cases = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    asio::io_context pio;
    Portal p(pio.get_executor(), rtr_, c.listen, settings_);
    std::optional<Status> st;
    asio::co_spawn(pio, p.Start(), [&](std::exception_ptr, Status s) { st = std::move(s); });
    pio.run_for(5s);
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    EXPECT_FALSE(st->error().Is(Errc::kCanceled));
    EXPECT_EQ(st->error().message(), c.message);
  }
}

TEST_F(PortalTest, ListensWhereTold) {
  struct Case {
    std::string listen;
    std::vector<std::string> addresses;  // any of these
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", {"127.0.0.1"}},
      {"localhost:0", {"127.0.0.1"}},
      {":0", {"::", "0.0.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    asio::io_context pio;
    Portal p(pio.get_executor(), rtr_, c.listen, settings_);
    std::optional<Status> st;
    asio::co_spawn(pio, p.Start(), [&](std::exception_ptr, Status s) { st = std::move(s); });
    for (int i = 0; i < 100 && !p.LocalEndpoint() && !st; ++i) pio.run_for(10ms);
    ASSERT_TRUE(p.LocalEndpoint());
    auto addr = p.LocalEndpoint()->address().to_string();
    EXPECT_NE(std::find(c.addresses.begin(), c.addresses.end(), addr), c.addresses.end()) << addr;
    p.Shutdown();
    pio.run_for(1s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(!*st && st->error().Is(Errc::kCanceled));
  }
}

// The page's script, run by node against stand-ins for the DOM, fetch, timers and WebRTC.
TEST(PortalPage, ScriptBehaviour) {
  std::string node;
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (::access(p, X_OK) == 0) {
      node = p;
      break;
    }
  }
  if (node.empty()) GTEST_SKIP() << "node is not installed; the page's script is not exercised";
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tw-portal-page-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto page_path = dir / "index.html";
  std::ofstream(page_path) << RenderPage({"stun:stun.test:3478", "http://[2001:db8::1]/v6", "http://echo.test/ip"});
  Command cmd;
  cmd.argv = {node, TW_PAGE_HARNESS, page_path.string()};
  cmd.timeout = 60s;
  auto out = tw::Run(cmd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_TRUE(out.Ok()) << (out.error ? out.error->message() : "") << "\n" << out.out << out.err;
  EXPECT_NE(out.out.find("all cases passed"), std::string::npos) << out.out << out.err;
}

}  // namespace
}  // namespace tw::portal
