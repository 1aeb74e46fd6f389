// Questions over TCP on loopback: real sockets against the server's TCP side.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "core/base/process.h"
#include "core/internal/dns/fakedns.h"
#include "core/internal/dns/testing/dns_messages.h"
#include "core/logx/logx.h"

namespace tw::dns {
namespace {

using testutil::Bytes;
using testutil::Query;
using namespace std::chrono_literals;

constexpr std::uint32_t kLane = INADDR_LOOPBACK;  // 127.0.0.1 is the lane phone
constexpr std::uint32_t kStranger = 0x7F000002;   // 127.0.0.2 and up are not

// A blocking TCP connection of the test's own, from a chosen loopback address, with a generous
// receive time limit.
class TcpClient {
 public:
  TcpClient(std::uint16_t port, std::uint32_t from = kLane) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~TcpClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  static Bytes Framed(const Bytes& msg) { return testutil::Framed(msg); }
  // One length-prefixed reply; nothing on the end of the stream, a reset or the time limit.
  std::optional<testutil::Reply> Receive() {
    std::uint8_t len[2];
    if (!ReadExactly(len, 2)) return std::nullopt;
    Bytes body(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (!ReadExactly(body.data(), body.size())) return std::nullopt;
    return testutil::ParseReply(body);
  }
  // Whether the server closed the connection (end of stream or reset) within the time limit.
  bool ClosedByServer() {
    std::uint8_t b;
    const ssize_t n = ::recv(fd_, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool ReadExactly(std::uint8_t* p, std::size_t n) { return testutil::ReadExactly(fd_, p, n); }
  int fd_;
  bool connected_ = false;
};

std::string AnswerOf(const std::optional<testutil::Reply>& r) {
  if (!r || r->answers.size() != 1) return "";
  std::istringstream in(r->answers[0]);
  std::string w, last;
  while (in >> w) last = w;
  return last;
}

class DnsOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([](std::string_view) {});
  }
  void TearDown() override {
    dns_.reset();
    loop_.Stop();
    logx::ResetSink();
  }
  void Serve(StreamLimits limits = {}) {
    dns_ = std::make_unique<FakeDNS>(loop_.Executor(), "127.0.0.1:0",
                                     PoolOptions{.is_lane = [](std::uint32_t a) { return a == kLane; }, .tcp = limits});
    auto st = dns_->Start();
    ASSERT_TRUE(st.Ok()) << st.error().message();
    port_ = dns_->LocalEndpoint()->port();
  }
  std::string Dig(std::vector<std::string> args) {
    std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", std::to_string(port_), "+tries=1", "+time=5", "+short"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = RunOutput(argv);
    EXPECT_TRUE(out.Ok()) << (out.Ok() ? "" : out.error().message());
    return out.Ok() ? *out : "";
  }
  // Polls until the server holds `n` connections.
  bool WaitForConnections(std::size_t n) {
    for (int i = 0; i < 1500; ++i) {
      if (dns_->StreamConnections() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testutil::LoopThread loop_;
  std::unique_ptr<FakeDNS> dns_;
  std::uint16_t port_ = 0;
};

TEST_F(DnsOverTcp, DigOverTcpGetsTheSameAddressesAsOverUdp) {
  Serve();
  EXPECT_EQ(Dig({"+tcp", "one.example"}), "198.18.0.2\n");
  EXPECT_EQ(Dig({"+notcp", "one.example"}), "198.18.0.2\n");
  EXPECT_EQ(Dig({"+notcp", "two.example"}), "198.18.0.3\n");
  EXPECT_EQ(Dig({"+tcp", "TWO.example"}), "198.18.0.3\n");
  EXPECT_EQ(Dig({"+tcp", "-x", "198.18.0.3"}), "two.example.\n");
  EXPECT_EQ(Dig({"+tcp", "printer"}), "");  // NXDOMAIN over TCP too
  // dig +tcp sends its question with EDNS and closes after one answer: nothing stays open.
  EXPECT_TRUE(WaitForConnections(0));
}

TEST_F(DnsOverTcp, PipelinedQuestionsAreAnsweredInOrderWhateverTheSegments) {
  Serve();
  TcpClient c(port_);
  ASSERT_TRUE(c.Connected());
  Bytes all;
  for (int i = 0; i < 20; ++i) {
    const Bytes f = TcpClient::Framed(Query(fmt::format("p{}.example", i), 1, 0x0100, static_cast<std::uint16_t>(i)));
    all.insert(all.end(), f.begin(), f.end());
  }
  // In pieces that split length prefixes and messages alike: one byte, three, then the rest.
  ASSERT_TRUE(c.Send(Bytes(all.begin(), all.begin() + 1)));
  std::this_thread::sleep_for(50ms);  // lets the lone byte arrive on its own; correctness does not depend on it
  ASSERT_TRUE(c.Send(Bytes(all.begin() + 1, all.begin() + 4)));
  ASSERT_TRUE(c.Send(Bytes(all.begin() + 4, all.end())));
  for (int i = 0; i < 20; ++i) {
    auto r = c.Receive();
    ASSERT_TRUE(r) << "reply " << i;
    EXPECT_EQ(r->id, i);
    EXPECT_EQ(AnswerOf(r), fmt::format("198.18.0.{}", 2 + i));
  }
  // The connection stays open for more.
  ASSERT_TRUE(c.Send(TcpClient::Framed(Query("p0.EXAMPLE", 1, 0x0100, 99))));
  auto again = c.Receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 99);
  EXPECT_EQ(AnswerOf(again), "198.18.0.2");
}

TEST_F(DnsOverTcp, BadFramingClosesTheConnectionUnanswered) {
  Serve({.max_message = 512});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes too_long = {0x02, 0x01};  // 513 bytes announced
  too_long.resize(2 + 513, 0);
  const Bytes response = TcpClient::Framed(Query("r.example", 1, 0x8100, 1));
  const Case cases[] = {
      {"a length past the bound", too_long},
      {"the largest length", {0xFF, 0xFF, 0, 1}},
      {"a zero length", {0, 0}},
      {"shorter than a header", TcpClient::Framed(Bytes(5, 0))},
      {"a response", response},
  };
  for (const auto& c : cases) {
    TcpClient client(port_);
    ASSERT_TRUE(client.Connected()) << c.what;
    ASSERT_TRUE(client.Send(c.bytes)) << c.what;
    EXPECT_TRUE(client.ClosedByServer()) << c.what;
  }
  // Serving goes on.
  TcpClient ok(port_);
  ASSERT_TRUE(ok.Send(TcpClient::Framed(Query("after.example", 1))));
  EXPECT_EQ(AnswerOf(ok.Receive()), "198.18.0.2");
  EXPECT_TRUE(WaitForConnections(1));
}

TEST_F(DnsOverTcp, IdleAndSlowConnectionsAreClosed) {
  Serve({.idle = 300ms});
  TcpClient idle(port_);
  TcpClient answered_then_idle(port_);
  TcpClient half_a_prefix(port_);
  TcpClient half_a_message(port_);
  ASSERT_TRUE(answered_then_idle.Send(TcpClient::Framed(Query("a.example", 1))));
  EXPECT_EQ(AnswerOf(answered_then_idle.Receive()), "198.18.0.2");
  ASSERT_TRUE(half_a_prefix.Send({0}));
  const Bytes framed = TcpClient::Framed(Query("b.example", 1));
  ASSERT_TRUE(half_a_message.Send(Bytes(framed.begin(), framed.begin() + 7)));
  for (TcpClient* c : {&idle, &answered_then_idle, &half_a_prefix, &half_a_message}) EXPECT_TRUE(c->ClosedByServer());
  EXPECT_TRUE(WaitForConnections(0));
  EXPECT_EQ(dns_->Hostname(std::string_view("198.18.0.3")), std::nullopt);  // the cut-off question took nothing
}

TEST_F(DnsOverTcp, ADeviceWithoutALaneCannotTakeTheConnectionsOfLanePhones) {
  Serve({.max_conns = 8, .stranger_conns = 3, .per_lane = 4, .per_stranger = 2});
  auto answered = [&](TcpClient& c, const std::string& name) {
    return c.Send(TcpClient::Framed(Query(name, 1))) && !AnswerOf(c.Receive()).empty();
  };
  std::vector<std::unique_ptr<TcpClient>> held;
  // One stranger: two connections, the third is closed at once.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<TcpClient>(port_, kStranger));
    ASSERT_TRUE(answered(*held.back(), fmt::format("s{}.example", i))) << i;
  }
  TcpClient third(port_, kStranger);
  EXPECT_TRUE(third.ClosedByServer());
  // A second stranger gets one: the strangers' part (three) is full then.
  held.push_back(std::make_unique<TcpClient>(port_, kStranger + 1));
  ASSERT_TRUE(answered(*held.back(), "t0.example"));
  TcpClient fourth(port_, kStranger + 2);
  EXPECT_TRUE(fourth.ClosedByServer());
  // The lane phone still has its own: four, then no more.
  std::vector<std::unique_ptr<TcpClient>> phone;
  for (int i = 0; i < 4; ++i) {
    phone.push_back(std::make_unique<TcpClient>(port_, kLane));
    EXPECT_TRUE(answered(*phone.back(), fmt::format("l{}.example", i))) << i;
  }
  TcpClient fifth(port_, kLane);
  EXPECT_TRUE(fifth.ClosedByServer());
  EXPECT_TRUE(WaitForConnections(7));
  // Room comes back when a connection ends.
  held.erase(held.begin());
  EXPECT_TRUE(WaitForConnections(6));
  TcpClient again(port_, kStranger);
  EXPECT_TRUE(answered(again, "s9.example"));
}

TEST_F(DnsOverTcp, ShutdownClosesEveryConnectionAndThePort) {
  Serve();
  TcpClient c(port_);
  ASSERT_TRUE(c.Send(TcpClient::Framed(Query("x.example", 1))));
  ASSERT_TRUE(c.Receive());
  dns_->Shutdown();
  EXPECT_TRUE(c.ClosedByServer());
  TcpClient late(port_);
  EXPECT_FALSE(late.Connected());
}

TEST(DnsStreamStart, ATakenTcpPortFailsTheStart) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  FakeDNS d(io.get_executor(), listen);
  auto st = d.Start();
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.error().message().rfind("dns: listen " + listen + ": bind tcp: Address already in use", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(d.LocalEndpoint().has_value());
  // The UDP port was given back.
  udp::socket u(io);
  boost::system::error_code ec;
  u.open(udp::v4(), ec);
  u.bind(udp::endpoint(asio::ip::address_v4::loopback(), taken.local_endpoint().port()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace tw::dns
