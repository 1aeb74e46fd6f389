// The server on loopback, asked by real DNS clients (dig, drill) and by raw datagrams.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base/process.h"
#include "core/internal/dns/fakedns.h"
#include "core/internal/dns/testing/dns_messages.h"
#include "core/logx/logx.h"

namespace tw::dns {
namespace {

std::vector<std::string> Words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Empty lines are left out, so the blank lines the tools print between sections need no handling
// by callers.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// A UDP socket of the test's own, with a receive time limit.
class RawClient {
 public:
  // `from`: the loopback address to send from (host order); 0 leaves it to the system.
  explicit RawClient(std::uint16_t port, std::uint32_t from = 0) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from != 0) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(from);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind " << std::hex << from;
    }
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~RawClient() { ::close(fd_); }
  void Send(const testutil::Bytes& b) {
    ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(b.size()));
  }
  std::optional<testutil::Bytes> Receive() {
    testutil::Bytes b(4096);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

class DnsServing : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
    // The test's own sockets (127.0.0.1) are a phone of the lane list.
    dns_ = std::make_unique<FakeDNS>(loop_.Executor(), "127.0.0.1:0",
                                     PoolOptions{.is_lane = [](std::uint32_t a) { return a == INADDR_LOOPBACK; }});
    auto st = dns_->Start();
    ASSERT_TRUE(st.Ok()) << st.error().message();
    port_ = dns_->LocalEndpoint()->port();
  }
  void TearDown() override {
    dns_.reset();
    loop_.Stop();
    logx::ResetSink();
  }

  std::string Dig(std::vector<std::string> args) {
    // One try only, so that a request left unanswered shows up as a failure and is not covered by
    // a retry.
    std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", std::to_string(port_), "+tries=1", "+time=2"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = RunOutput(argv);
    EXPECT_TRUE(out.Ok()) << (out.Ok() ? "" : out.error().message());
    return out.Ok() ? *out : "";
  }
  // The answer section as lines of words.
  std::vector<std::vector<std::string>> Answers(const std::string& name, const std::string& type = "A") {
    std::vector<std::vector<std::string>> out;
    for (const auto& l : LinesOf(Dig({"+noall", "+answer", name, type}))) out.push_back(Words(l));
    return out;
  }
  std::vector<std::string> Logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  testutil::LoopThread loop_;
  std::unique_ptr<FakeDNS> dns_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(DnsServing, DigGetsFakeAddressesInOrder) {
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"first.example", "198.18.0.2"},
      {"second.example", "198.18.0.3"},
      {"first.example", "198.18.0.2"},
      {"Mixed.Example", "198.18.0.4"},
      {"mixed.EXAMPLE", "198.18.0.4"},  // one name in any letter case, answered as asked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answers(c.name), (Rows{{std::string(c.name) + ".", "1", "IN", "A", c.want}})) << c.name;
  }
  EXPECT_EQ(dns_->Hostname(std::string_view("198.18.0.4")), "mixed.example.");
  EXPECT_EQ(dns_->Hostname(asio::ip::make_address_v4("198.18.0.3")), "second.example.");
  EXPECT_EQ(dns_->Hostname(std::string_view("198.18.0.5")), std::nullopt);

  auto log = Logged();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find(" INFO  dns: fake-ip server on 127.0.0.1:0 (198.18.0.0/15)\n"), std::string::npos) << log[0];
}

TEST_F(DnsServing, DrillSeesTheSameMap) {
  // Asked through dig first, so drill must be given the address already in the map. The entry
  // belongs to the name, not to the client program.
  Answers("shared.example");
  auto out = RunOutput({"drill", "-p", std::to_string(port_), "shared.example", "@127.0.0.1"});
  ASSERT_TRUE(out.Ok()) << out.error().message();
  // drill prints the whole reply, so the record is searched for among all its lines.
  bool found = false;
  for (const auto& l : LinesOf(*out)) {
    if (Words(l) == std::vector<std::string>{"shared.example.", "1", "IN", "A", "198.18.0.2"}) found = true;
  }
  EXPECT_TRUE(found) << *out;
}

TEST_F(DnsServing, OtherTypesAndFlagsAsDigSeesThem) {
  struct Case {
    std::vector<std::string> args;
    const char* header;  // the status and flags lines dig prints, in words
    const char* question;
  };
  const Case cases[] = {
      {{"+rec", "+nocdflag", "v6.example", "AAAA"},
       "status: NOERROR flags: qr rd ra; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1",
       ";v6.example. IN AAAA"},
      {{"+norec", "+cdflag", "svc.example", "HTTPS"},
       "status: NOERROR flags: qr ra cd; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1",
       ";svc.example. IN HTTPS"},
      {{"+norec", "+nocdflag", "plain.example", "A"},
       "status: NOERROR flags: qr ra; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1",
       ";plain.example. IN A"},
      {{"+rec", "+cdflag", "both.example", "A"},
       "status: NOERROR flags: qr rd ra cd; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1",
       ";both.example. IN A"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"+noall", "+comments", "+question"});
    const std::string out = Dig(args);
    std::string status, flags, question;
    for (const auto& l : LinesOf(out)) {
      auto at = l.find("status: ");
      if (at != std::string::npos) status = l.substr(at, l.find(',', at) - at);
      at = l.find("flags: ");
      if (at != std::string::npos && flags.empty()) flags = l.substr(at);
      if (l.rfind(";", 0) == 0 && l.rfind(";;", 0) != 0) question = l;
    }
    auto joined = [](const std::vector<std::string>& w) {
      std::string s;
      for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
      return s;
    };
    EXPECT_EQ(joined(Words(status + " " + flags)), c.header) << out;
    EXPECT_EQ(joined(Words(question)), c.question) << out;
  }
}

TEST_F(DnsServing, RawDatagrams) {
  RawClient c(port_);
  // 0x8100 is QR and RD, which makes this a response.
  c.Send(testutil::Query("resp.example", 1, 0x8100, 1));    // a response: dropped
  c.Send(testutil::Query("upd.example", 1, 5 << 11, 2));    // UPDATE: NOTIMP
  c.Send(testutil::Header(3, 0x0100, 0, 0, 0, 0));          // no question: FORMERR
  c.Send(testutil::Bytes{1, 2, 3});                         // not even a header: dropped
  c.Send(testutil::Query("ok.example", 1, 0x0100, 4));

  struct Want {
    std::uint16_t id;
    int rcode;
  };
  // The requests are answered in the order they were sent, so a reply to the response with ID 1
  // would arrive first and fail the ID check. One to the three-byte datagram would come before ID
  // 4.
  for (const Want w : {Want{2, 4}, Want{3, 1}, Want{4, 0}}) {
    auto b = c.Receive();
    ASSERT_TRUE(b.has_value()) << "no reply for id " << w.id;
    auto r = testutil::ParseReply(*b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, w.id);
    EXPECT_EQ(r->rcode, w.rcode) << "id " << w.id;
  }
}

TEST_F(DnsServing, RequestsInFlightFromSeveralAskersEachGetTheirOwnReply) {
  // Windows of requests from four sockets at once, so that one wake-up takes requests of several
  // askers; some are dropped, some have a shape only ldns answers (a record in the additional
  // section), the rest are plain.
  constexpr int kAskers = 4, kWindow = 32, kRounds = 3;
  std::vector<std::unique_ptr<RawClient>> askers;
  for (int a = 0; a < kAskers; ++a) askers.push_back(std::make_unique<RawClient>(port_));
  for (int round = 0; round < kRounds; ++round) {
    std::map<std::uint16_t, std::string> want[kAskers];  // ID -> the name the reply's address stands for
    for (int i = 0; i < kWindow; ++i) {
      for (int a = 0; a < kAskers; ++a) {
        const auto id = static_cast<std::uint16_t>((a << 12) | (round << 8) | i);
        const bool odd = i % 5 == 0, dropped = i % 8 == 7;
        const std::string name = fmt::format("{}{}-{}-{}.example", odd ? "odd" : "q", a, round, i);
        auto req = testutil::Query(name, 1, dropped ? 0x8100 : 0x0100, id);
        if (odd) {
          req[11] = 1;
          testutil::Record(req);
        }
        askers[a]->Send(req);
        if (!dropped) want[a][id] = name + ".";
      }
    }
    for (int a = 0; a < kAskers; ++a) {
      std::map<std::uint16_t, std::string> got;
      while (got.size() < want[a].size()) {
        auto b = askers[a]->Receive();
        ASSERT_TRUE(b.has_value()) << "asker " << a << " round " << round << ": " << got.size() << " replies";
        auto r = testutil::ParseReply(*b);
        ASSERT_TRUE(r.has_value() && r->answers.size() == 1);
        const auto fields = Words(r->answers[0]);
        got[r->id] = dns_->Hostname(std::string_view(fields.back())).value_or("?");
      }
      EXPECT_EQ(got, want[a]) << "asker " << a << " round " << round;
    }
  }
}

TEST_F(DnsServing, ALanePhoneStillGetsNewNamesAfterAManyAddressFiller) {
  // A range of 8190 addresses, so that the filler below could use it all up many times over.
  FakeDNS dns(loop_.Executor(), "127.0.0.1:0",
              PoolOptions{.range_size = 8192, .is_lane = [](std::uint32_t a) { return a == INADDR_LOOPBACK; }});
  ASSERT_TRUE(dns.Start().Ok());
  const std::uint16_t port = dns.LocalEndpoint()->port();
  const std::uint64_t bucket = 8190 / 32;
  // A device on the LAN sends from two hundred addresses, a hundred new names from each, which is
  // within every one's allowance: only the strangers' shared bucket stops it.
  constexpr std::uint32_t kSources = 200, kNamesEach = 100;
  std::uint64_t given = 0, refused = 0;
  for (std::uint32_t src = 0; src < kSources; ++src) {
    RawClient filler(port, 0x7F010000 + src);  // 127.1.0.0 onwards; the phone is 127.0.0.1
    for (std::uint32_t i = 0; i < kNamesEach; ++i) {
      filler.Send(testutil::Query(fmt::format("f{}-{}.flood.test", src, i), 1, 0x0100, static_cast<std::uint16_t>(i)));
    }
    for (std::uint32_t i = 0; i < kNamesEach; ++i) {
      auto b = filler.Receive();
      if (!b) break;
      auto r = testutil::ParseReply(*b);
      ASSERT_TRUE(r.has_value());
      if (r->rcode == 0 && r->answers.size() == 1) ++given;
      if (r->rcode == 5 && r->answers.empty()) ++refused;  // REFUSED
    }
  }
  // Exact on a quiet machine; a reply lost on a loaded one must not fail the test.
  EXPECT_LE(given, bucket);
  EXPECT_GE(refused, (kSources * kNamesEach - bucket) * 9 / 10) << "each refusal is answered, not dropped";
  EXPECT_GE(dns.Refused().limited, refused);

  // The phone of the lane list asks for new names as a browsing phone does, a page at a time.
  RawClient phone(port);
  for (int page = 0; page < 10; ++page) {
    std::map<std::uint16_t, std::string> want;
    for (int i = 0; i < 50; ++i) {
      const auto id = static_cast<std::uint16_t>(page * 100 + i);
      want[id] = fmt::format("p{}-{}.example.", page, i);
      phone.Send(testutil::Query(want[id], 1, 0x0100, id));
    }
    for (std::size_t got = 0; got < want.size(); ++got) {
      auto b = phone.Receive();
      ASSERT_TRUE(b.has_value()) << "page " << page << ": " << got << " replies";
      auto r = testutil::ParseReply(*b);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->rcode, 0) << "page " << page << " id " << r->id;
      ASSERT_EQ(r->answers.size(), 1u);
      EXPECT_EQ(dns.Hostname(std::string_view(Words(r->answers[0]).back())), want[r->id]);
    }
  }
}

TEST_F(DnsServing, ShutdownClosesTheSocket) {
  EXPECT_EQ(Answers("before.example").size(), 1u);
  dns_->Shutdown();
  dns_->Shutdown();  // again: nothing happens
  // The port is free again.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds at once because Shutdown closes the socket before it returns and does not leave that
  // to the serving task.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  EXPECT_EQ(dns_->Hostname(std::string_view("198.18.0.2")), "before.example.");  // the map outlives serving
}

TEST(DnsStart, ListenProblemsAreReported) {
  asio::io_context io;
  // Holds its port for the whole test, so the first case is sure to find it in use.
  udp::socket taken(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string in_use = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string listen;
    std::string cause;  // part of the message after "dns: listen <listen>: "
  };
  const Case cases[] = {
      {in_use, "bind: Address already in use"},
      {"192.0.2.1:53", "bind: Cannot assign requested address"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:port-that-is-no-service", "lookup"},
      {"[::1]:53", "lookup [::1]"},
  };
  for (const auto& c : cases) {
    FakeDNS d(io.get_executor(), c.listen);
    auto st = d.Start();
    ASSERT_FALSE(st.Ok()) << c.listen;
    const std::string prefix = "dns: listen " + c.listen + ": ";
    EXPECT_EQ(st.error().message().rfind(prefix, 0), 0u) << st.error().message();
    // The search starts after the prefix, so text from the listen address itself cannot pass for
    // the cause.
    EXPECT_NE(st.error().message().find(c.cause, prefix.size()), std::string::npos) << st.error().message();
    ASSERT_NE(st.error().Cause(), nullptr);
    // A failed Start publishes no server, so there is no endpoint to report.
    EXPECT_FALSE(d.LocalEndpoint().has_value());
  }
}

}  // namespace
}  // namespace tw::dns
