// UDP through SOCKS5: an in-process relay of our own for exact bytes and bad datagrams, and real
// proxy daemons (dante relays UDP, microsocks refuses it) started per test.
#include "core/internal/proxy/udp_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <string>
#include <vector>

#include "core/internal/proxy/testing/proxy_servers.h"

namespace tw::proxy {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::Daemon;
using testing::TempDir;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string Port16(unsigned short p) { return {static_cast<char>(p >> 8), static_cast<char>(p & 0xff)}; }

// A SOCKS5 server that takes one UDP association without authentication and answers it with
// `reply` (by default: success, relay at 0.0.0.0 and its own UDP port). It records what reaches its
// relay socket and can send any bytes to the client's socket.
class FakeSocksUdp {
 public:
  explicit FakeSocksUdp(asio::io_context& io, std::optional<std::string> reply = std::nullopt,
                        const std::string& address = "127.0.0.1")
      : st_(std::make_shared<State>(io, asio::ip::make_address(address))) {
    // By default the relay is "any address" of the family, which means the proxy's own.
    std::string any = st_->acceptor.local_endpoint().address().is_v6() ? "\x04"s + std::string(16, '\0')
                                                                        : "\x01"s + std::string(4, '\0');
    st_->reply = reply ? *reply : "\x05\x00\x00"s + any + Port16(st_->relay.local_endpoint().port());
    asio::co_spawn(io, Serve(st_), asio::detached);
    asio::co_spawn(io, Relay(st_), asio::detached);
  }
  ~FakeSocksUdp() {
    boost::system::error_code ec;
    st_->acceptor.close(ec);
    st_->relay.close(ec);
    if (st_->control) st_->control->close(ec);
  }
  std::string Url() const {
    auto ep = st_->acceptor.local_endpoint();
    auto host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    return "socks5://" + host + ":" + std::to_string(ep.port());
  }
  bool Associated() const { return st_->client.has_value(); }
  // The address the request named; the client must send from it.
  udp::endpoint Client() const { return *st_->client; }
  void SendToClient(const std::string& datagram) {
    st_->relay.send_to(asio::buffer(datagram), *st_->client);
  }
  void CloseControl() {
    boost::system::error_code ec;
    st_->control->close(ec);
  }
  struct Datagram {
    udp::endpoint from;
    std::string bytes;
  };
  const std::vector<Datagram>& Received() const { return st_->received; }

 private:
  struct State {
    State(asio::io_context& io, const asio::ip::address& address)
        : acceptor(io, tcp::endpoint(address, 0)), relay(io, udp::endpoint(address, 0)) {}
    tcp::acceptor acceptor;
    udp::socket relay;
    std::string reply;
    std::optional<tcp::socket> control;
    std::optional<udp::endpoint> client;
    std::vector<Datagram> received;
  };

  static awaitable<void> Serve(std::shared_ptr<State> st) {
    auto [ec, s] = co_await st->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    st->control.emplace(std::move(s));
    auto& c = *st->control;
    std::array<std::uint8_t, 3> greeting;
    std::array<std::uint8_t, 4 + 16 + 2> request;  // DST is an address: the client's bound one
    if (std::get<0>(co_await asio::async_read(c, asio::buffer(greeting), kUseTuple))) co_return;
    if (std::get<0>(co_await asio::async_write(c, asio::buffer("\x05\x00"s), kUseTuple))) co_return;
    if (std::get<0>(co_await asio::async_read(c, asio::buffer(request.data(), 4), kUseTuple))) co_return;
    if (request[1] != 0x03 || (request[3] != 0x01 && request[3] != 0x04)) co_return;
    const std::size_t alen = request[3] == 0x01 ? 4 : 16;
    if (std::get<0>(co_await asio::async_read(c, asio::buffer(request.data() + 4, alen + 2), kUseTuple))) co_return;
    asio::ip::address ip;
    if (alen == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy_n(request.begin() + 4, 4, b.begin());
      ip = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy_n(request.begin() + 4, 16, b.begin());
      ip = asio::ip::address_v6(b);
    }
    if (std::get<0>(co_await asio::async_write(c, asio::buffer(st->reply), kUseTuple))) co_return;
    st->client = udp::endpoint(ip, static_cast<unsigned short>((request[4 + alen] << 8) | request[5 + alen]));
    std::array<char, 64> b;
    co_await c.async_read_some(asio::buffer(b), kUseTuple);  // held open until either side closes
  }

  static awaitable<void> Relay(std::shared_ptr<State> st) {
    std::array<char, 65536> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await st->relay.async_receive_from(asio::buffer(buf), from, kUseTuple);
      if (ec) co_return;
      st->received.push_back({from, std::string(buf.data(), n)});
    }
  }

  std::shared_ptr<State> st_;
};

class UdpRelayTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<UdpRelay>> Open(const std::string& url, Deadline deadline = kNoDeadline) {
    auto r = testing::Drive(io_, OpenUdpRelay(url, deadline));
    if (!r) return Error("open did not finish");
    return std::move(*r);
  }
  Status Send(UdpRelay& relay, const std::string& host, std::uint16_t port, const std::string& payload) {
    auto r = testing::Drive(io_, relay.SendTo(host, port, Bytes(payload)));
    if (!r) return Error("send did not finish");
    return std::move(*r);
  }
  // The next datagram as "host port payload", or "error: <message>".
  std::string Receive(UdpRelay& relay, std::size_t buf_size = 2048) {
    std::vector<std::uint8_t> buf(buf_size);
    auto r = testing::Drive(io_, relay.ReceiveFrom(buf));
    if (!r) return "receive did not finish";
    if (!*r) return "error: " + r->error().message();
    return fmt::format("{} {} {}", (*r)->host, (*r)->port,
                       std::string(reinterpret_cast<const char*>(buf.data()), (*r)->size));
  }
  // A ReceiveFrom left waiting; its result lands in `out`.
  void StartReceive(UdpRelay& relay, std::optional<Result<UdpFrom>>& out, asio::cancellation_slot slot = {}) {
    auto run = [](UdpRelay& r, std::vector<std::uint8_t>& buf, std::optional<Result<UdpFrom>>& out) -> awaitable<void> {
      out.emplace(co_await r.ReceiveFrom(buf));
    };
    asio::co_spawn(io_, run(relay, pending_buf_, out), asio::bind_cancellation_slot(slot, asio::detached));
  }

  asio::io_context io_;
  std::vector<std::uint8_t> pending_buf_ = std::vector<std::uint8_t>(2048);
};

// ---- an in-process relay

TEST_F(UdpRelayTest, DatagramsCarryTheRequestHeader) {
  FakeSocksUdp fake(io_);
  auto relay = Open(fake.Url());
  ASSERT_TRUE(relay) << relay.error().message();
  ASSERT_TRUE(fake.Associated());
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string payload;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", 9, "v4", "\x00\x00\x00\x01\xc0\x00\x02\x01\x00\x09"s},
      {"2001:db8::1", 443, "v6", "\x00\x00\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x01\xbb"s},
      {"example.test", 53, "name", "\x00\x00\x00\x03\x0c" "example.test" "\x00\x35"s},
      {std::string(255, 'n'), 1, std::string(3000, 'x'), "\x00\x00\x00\x03\xff"s + std::string(255, 'n') + "\x00\x01"s},
      {"192.0.2.1", 9, "", "\x00\x00\x00\x01\xc0\x00\x02\x01\x00\x09"s},
  };
  for (const auto& c : cases) {
    auto st = Send(**relay, c.host, c.port, c.payload);
    ASSERT_TRUE(st) << st.error().message();
  }
  ASSERT_TRUE(testing::RunUntil(io_, [&] { return fake.Received().size() == cases.size(); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].host.substr(0, 20));
    EXPECT_EQ(fake.Received()[i].bytes, cases[i].header + cases[i].payload);
    // Sent from the address the request named, as strict servers require.
    EXPECT_EQ(fake.Received()[i].from, fake.Client());
  }
  auto too_long = Send(**relay, std::string(256, 'n'), 1, "x");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(Errc::kInvalidArgument));
}

// An IPv6 proxy: the request names an IPv6 address and "::" as the relay means the proxy's own.
TEST_F(UdpRelayTest, ProxyOverIPv6) {
  boost::system::error_code ec;
  udp::socket probe(io_);
  probe.open(udp::v6(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  FakeSocksUdp fake(io_, std::nullopt, "::1");
  auto relay = Open(fake.Url());
  ASSERT_TRUE(relay) << relay.error().message();
  EXPECT_EQ(fake.Client().address(), asio::ip::make_address("::1"));
  ASSERT_TRUE(Send(**relay, "example.test", 443, "six"));
  ASSERT_TRUE(testing::RunUntil(io_, [&] { return !fake.Received().empty(); }));
  EXPECT_EQ(fake.Received()[0].from, fake.Client());
  fake.SendToClient("\x00\x00\x00\x01\xc0\x00\x02\x09\x01\xbb" "back"s);
  EXPECT_EQ(Receive(**relay), "192.0.2.9 443 back");
}

TEST_F(UdpRelayTest, BadDatagramsAreDroppedAndGoodOnesDelivered) {
  FakeSocksUdp fake(io_);
  auto relay = Open(fake.Url());
  ASSERT_TRUE(relay) << relay.error().message();
  const std::string v4 = "\x00\x00\x00\x01\xc0\x00\x02\x09\x0f\xa0"s;  // from 192.0.2.9:4000
  const std::string long_name = std::string(255, 'h');
  struct Case {
    std::string name;
    std::string datagram;
    std::size_t buf_size;
    std::string want;  // empty: dropped
  };
  const std::vector<Case> cases = {
      {"empty", "", 64, ""},
      {"shorter than any header", "\x00\x00\x00"s, 64, ""},
      {"address cut short", "\x00\x00\x00\x01\xc0\x00"s, 64, ""},
      {"unknown address type", "\x00\x00\x00\x02\xc0\x00\x02\x09\x0f\xa0hi"s, 64, ""},
      {"name longer than the datagram", "\x00\x00\x00\x03\xff" "abc"s, 64, ""},
      {"fragment", "\x00\x00\x01\x01\xc0\x00\x02\x09\x0f\xa0" "frag"s, 64, ""},
      {"payload larger than the buffer", v4 + std::string(65, 'p'), 64, ""},
      {"IPv4 sender", v4 + "ok", 64, "192.0.2.9 4000 ok"},
      {"payload exactly the buffer", v4 + std::string(64, 'e'), 64, "192.0.2.9 4000 " + std::string(64, 'e')},
      {"named sender", "\x00\x00\x00\x03\x09" "echo.test" "\x00\x07" "named"s, 64, "echo.test 7 named"},
      {"IPv6 sender", "\x00\x00\x00\x04"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x02\x00\x35" "six"s, 64,
       "2001:db8::2 53 six"},
      {"longest header, full buffer", "\x00\x00\x00\x03\xff"s + long_name + "\x00\x07"s + std::string(64, 'f'), 64,
       long_name + " 7 " + std::string(64, 'f')},
      {"payload past the header area", v4 + std::string(1000, 'a') + std::string(1000, 'b'), 2000,
       "192.0.2.9 4000 " + std::string(1000, 'a') + std::string(1000, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SendToClient(c.datagram);
    if (c.want.empty()) continue;
    // Everything sent before this good datagram was dropped, so it is the next one delivered.
    EXPECT_EQ(Receive(**relay, c.buf_size), c.want);
  }
}

TEST_F(UdpRelayTest, TheProxyClosingTheControlConnectionEndsTheAssociation) {
  FakeSocksUdp fake(io_);
  auto relay = Open(fake.Url());
  ASSERT_TRUE(relay) << relay.error().message();
  std::optional<Result<UdpFrom>> pending;
  StartReceive(**relay, pending);
  io_.poll();
  EXPECT_FALSE(pending);
  fake.CloseControl();
  ASSERT_TRUE(testing::RunUntil(io_, [&] { return pending.has_value(); }));
  ASSERT_FALSE(*pending);
  EXPECT_TRUE(pending->error().Is(Errc::kNoResponse)) << pending->error().message();
  EXPECT_FALSE((*relay)->Open());
  auto st = Send(**relay, "192.0.2.1", 9, "late");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Errc::kNoResponse));
  EXPECT_EQ(Receive(**relay), "error: socks5 udp association ended");
}

TEST_F(UdpRelayTest, CloseAndCancellationEndAPendingReceive) {
  FakeSocksUdp fake(io_);
  auto relay = Open(fake.Url());
  ASSERT_TRUE(relay) << relay.error().message();

  // A cancelled receive ends alone; the association carries on.
  asio::cancellation_signal cancel;
  std::optional<Result<UdpFrom>> cancelled;
  StartReceive(**relay, cancelled, cancel.slot());
  io_.poll();
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::RunUntil(io_, [&] { return cancelled.has_value(); }));
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(cancelled->error().Is(Errc::kCanceled)) << cancelled->error().message();
  EXPECT_TRUE((*relay)->Open());
  fake.SendToClient("\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x07" "still"s);
  EXPECT_EQ(Receive(**relay), "127.0.0.1 7 still");

  std::optional<Result<UdpFrom>> closed;
  StartReceive(**relay, closed);
  io_.poll();
  (*relay)->Close();
  ASSERT_TRUE(testing::RunUntil(io_, [&] { return closed.has_value(); }));
  ASSERT_FALSE(*closed);
  EXPECT_TRUE(closed->error().Is(Errc::kCanceled)) << closed->error().message();
  EXPECT_FALSE((*relay)->Open());
  EXPECT_FALSE(Send(**relay, "192.0.2.1", 9, "after close"));
}

TEST_F(UdpRelayTest, Replies) {
  const std::string zeros = "\x00\x00\x00\x00\x00\x00"s;
  struct Case {
    std::string name;
    std::string reply;
    Errc code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"command not supported", "\x05\x07\x00\x01"s + zeros, Errc::kRefused, "command not supported"},
      {"not allowed by ruleset", "\x05\x02\x00\x01"s + zeros, Errc::kRefused, "connection not allowed by ruleset"},
      {"not SOCKS5", "\x04\x5a\x00\x01"s + zeros, Errc::kProtocol, "unexpected protocol version 4"},
      {"unknown address type", "\x05\x00\x00\x07"s + zeros, Errc::kProtocol, "unknown address type 7"},
      {"relay named by host name", "\x05\x00\x00\x03\x05relay\x10\x00"s, Errc::kProtocol, "host name"},
      {"relay port 0", "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"s, Errc::kProtocol, "port 0"},
      {"IPv6 relay for an IPv4 client", "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x10\x00"s,
       Errc::kProtocol, "address family"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocksUdp fake(io_, c.reply);
    auto r = Open(fake.Url());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.code)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("socks5 udp associate 127.0.0.1:", 0), 0u) << r.error().message();
  }
  // Closed after the request without answering.
  testing::ScriptedServer silent(io_, {{"", 3, "\x05\x00"s}, {"", 10, ""s, /*close=*/true}});
  auto r = Open("socks5://" + silent.Address());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kNoResponse)) << r.error().message();
  // A refusal reads as "no UDP here" to a probe.
  FakeSocksUdp refusing(io_, "\x05\x07\x00\x01"s + zeros);
  auto probe = testing::Drive(io_, ProbeUdp(refusing.Url(), kNoDeadline));
  ASSERT_TRUE(probe && *probe) << (probe ? probe->error().message() : "probe did not finish");
  EXPECT_FALSE(**probe);
}

TEST_F(UdpRelayTest, UrlsAndUnreachableProxies) {
  // A listener that would record any connection: schemes that cannot carry UDP do no I/O at all.
  testing::ScriptedServer listener(io_, {{"", 1, std::nullopt}});
  auto port = std::to_string(listener.Port());
  auto closed = std::to_string(testing::FreePort());
  struct Case {
    std::string url;
    Deadline deadline;
    Errc code;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, kNoDeadline, Errc::kInvalidArgument},
      {"https://u:s3cret@127.0.0.1:" + port, kNoDeadline, Errc::kInvalidArgument},
      {"ftp://127.0.0.1:" + port, kNoDeadline, Errc::kInvalidArgument},
      {"socks5://[::1", kNoDeadline, Errc::kInvalidArgument},
      {"socks5://127.0.0.1:" + closed, kNoDeadline, Errc::kUnreachable},
      {"socks5h://u:s3cret@127.0.0.1:" + closed, kNoDeadline, Errc::kUnreachable},
      {"socks5://127.0.0.1:" + port, Clock::now() - 1s, Errc::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Open(c.url, c.deadline);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.code)) << r.error().message();
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  }
  io_.poll();
  EXPECT_TRUE(listener.GetState().received.empty());
}

TEST_F(UdpRelayTest, ProbeOfAProxyThatTakesTheAssociationButCarriesNothing) {
  FakeSocksUdp fake(io_);  // records datagrams, never answers them
  auto r = testing::Drive(io_, ProbeUdp(fake.Url(), Clock::now() + 2s, UdpEchoTarget{"127.0.0.1", 7}));
  ASSERT_TRUE(r && *r) << (r ? r->error().message() : "probe did not finish");
  EXPECT_FALSE(**r);
  EXPECT_FALSE(fake.Received().empty());
}

// ---- real proxy daemons

class UdpRelayDaemons : public UdpRelayTest {
 protected:
  void SetUp() override {
    if (dir_.Path().empty()) GTEST_SKIP() << "no temporary directory";
  }
  std::string ReadLog() {
    std::ifstream in(dir_.Path() / "daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  TempDir dir_;
  testing::UdpEchoServer echo_{io_, "::"};
};

TEST_F(UdpRelayDaemons, DanteWithUsernameCarriesDatagrams) {
  if (!testing::Installed("danted")) GTEST_SKIP() << "danted is not installed (scripts/setup.sh installs dante-server)";
  if (::geteuid() != 0) GTEST_SKIP() << "danted and a login of its own need root";
  testing::SystemUser user("tw-udp-" + std::to_string(::getpid()), "s3cret");
  ASSERT_TRUE(user.Ok()) << user.Failure();
  Daemon d;
  auto port = testing::StartDanteUdp(d, dir_, /*username_auth=*/true);
  ASSERT_TRUE(port) << "danted did not start; its output:\n" << ReadLog();
  auto proxy = fmt::format("127.0.0.1:{}", *port);
  auto url = fmt::format("socks5://{}:s3cret@{}", user.Name(), proxy);

  auto relay = Open(url);
  ASSERT_TRUE(relay) << relay.error().message() << "\n" << ReadLog();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "by literal"},
      {"localhost", "by name"},
      {"127.0.0.1", std::string(1400, 'm')},
      {"localhost", std::string(8000, 'L')},
  };
  for (const auto& [host, payload] : cases) {
    SCOPED_TRACE(host + " " + std::to_string(payload.size()));
    auto st = Send(**relay, host, echo_.Port(), payload);
    ASSERT_TRUE(st) << st.error().message();
    // The relay names the echo's address as it saw it.
    EXPECT_EQ(Receive(**relay, 9000), fmt::format("127.0.0.1 {} {}", echo_.Port(), payload));
  }
  (*relay)->Close();

  auto probe = testing::Drive(io_, ProbeUdp(url, Clock::now() + 30s, UdpEchoTarget{"localhost", echo_.Port()}));
  ASSERT_TRUE(probe && *probe) << (probe ? probe->error().message() : "probe did not finish");
  EXPECT_TRUE(**probe);

  struct Bad {
    std::string url;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {fmt::format("socks5://{}:wrongpw@{}", user.Name(), proxy), "username/password authentication failed"},
      {fmt::format("socks5h://{}", proxy), "no acceptable authentication methods"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.url);
    auto r = Open(b.url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Errc::kUnauthorized)) << r.error().message();
    EXPECT_NE(r.error().message().find(b.text), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("wrongpw"), std::string::npos);
    auto p = testing::Drive(io_, ProbeUdp(b.url, Clock::now() + 30s));
    ASSERT_TRUE(p);
    ASSERT_FALSE(*p);  // not "false": this proxy may well do UDP for the right login
    EXPECT_TRUE(p->error().Is(Errc::kUnauthorized));
  }
}

TEST_F(UdpRelayDaemons, MicrosocksRefusesUdp) {
  if (!testing::Installed("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh installs it)";
  Daemon d;
  auto port = testing::StartDaemon(d, dir_, [](unsigned short p) {
    return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)};
  });
  ASSERT_TRUE(port) << "microsocks did not start; its output:\n" << ReadLog();
  auto url = fmt::format("socks5://127.0.0.1:{}", *port);
  auto r = Open(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kRefused)) << r.error().message();
  auto probe = testing::Drive(io_, ProbeUdp(url, Clock::now() + 30s, UdpEchoTarget{"127.0.0.1", echo_.Port()}));
  ASSERT_TRUE(probe && *probe) << (probe ? probe->error().message() : "probe did not finish");
  EXPECT_FALSE(**probe);
}

}  // namespace
}  // namespace tw::proxy
