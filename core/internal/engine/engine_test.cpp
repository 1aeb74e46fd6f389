// The engine on a device whose other end is this test: the test plays the phones, packet by
// packet, and the dialers are functions or local servers on loopback.
#include "core/internal/engine/engine.h"
#include "core/internal/engine/engine_set.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logx/logx.h"
#include "core/internal/netstack/packet.h"
#include "core/internal/router/router.h"
#include "core/internal/engine/testing/run_loop.h"
#include "core/internal/tunnel/tunnel.h"
#include "testing/sanitized.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using namespace netstack::tcpflag;
using netstack::Addr;

struct Seg {
  Addr src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0, wnd = 0;
  std::uint8_t flags = 0;
  std::string data;
};

Addr V4(const std::string& s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(s, ec);
  EXPECT_FALSE(ec) << s;
  return Addr::V4(a.to_uint());
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two queues: the second one is used only by the engine-set tests (the test steers).
    tunnel::Device::Created c;
    for (int q = 0; q < 2; ++q) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
      for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      phone_fds_[q] = fds[1];
      if (q == 0) c.fd = fds[0];
      else c.queues.push_back(fds[0]);
    }
    phone_fd_ = phone_fds_[0];
    dev_ = tunnel::Device::Adopt(io_.get_executor(), c, "tun-test", 1500);
    rtr_ = std::make_shared<router::Router>();
  }

  void TearDown() override {
    if (eng_) {
      eng_->Stop();
      RunUntil([&] { return done_; }, 10s);
    }
    if (set_) {
      set_->Stop();
      RunUntil([&] { return done_; }, 10s);
    }
    eng_.reset();
    set_.reset();
    (void)dev_->Close();
    for (int fd : phone_fds_) ::close(fd);
  }

  // Routes `phone` through `dial`.
  void Route(const std::string& phone, proxy::DialFunc dial, const std::string& url = "socks5://127.0.0.1:1") {
    auto up = std::make_shared<router::Upstream>();
    up->phone_ip = phone;
    up->label = "test";
    up->url = url;
    up->dialer = std::make_shared<proxy::DialerFunc>(std::move(dial));
    table_[phone] = up;
    rtr_->Set(table_);
  }

  void Start(EngineOptions o = {}, AddressUse use = {}) {
    auto e = Engine::New(io_.get_executor(), *dev_, rtr_, [](std::string_view) { return std::string("site.test"); },
                         std::move(o), std::move(use));
    ASSERT_TRUE(e) << e.error().message();
    eng_ = std::move(*e);
    asio::co_spawn(io_, eng_->Run(), [this](std::exception_ptr) { done_ = true; });
  }

  void StartSet(EngineOptions o = {}) {
    auto e = EngineSet::New(io_.get_executor(), *dev_, rtr_, [](std::string_view) { return std::string("site.test"); },
                            std::move(o));
    ASSERT_TRUE(e) << e.error().message();
    set_ = std::move(*e);
    asio::co_spawn(io_, set_->Run(), [this](std::exception_ptr) { done_ = true; });
  }

  // Which queue of the device the test plays the phones on.
  void UseQueue(int q) { phone_fd_ = phone_fds_[q]; }

  void Send(const std::string& phone, std::uint16_t sport, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
            const std::string& data = "", std::uint16_t wnd = 65535) {
    std::vector<std::uint8_t> buf(100 + data.size());
    netstack::TcpOut t{sport, 443, seq, ack, flags, wnd, static_cast<std::uint16_t>((flags & kSyn) ? 1400 : 0), -1};
    std::size_t off = 20 + netstack::TcpHeaderLen(t);
    std::memcpy(buf.data() + off, data.data(), data.size());
    std::size_t n = netstack::FinishTcp(buf.data(), V4(phone), V4("198.18.0.2"), t, data.size(), 1);
    ASSERT_EQ(::send(phone_fd_, buf.data(), n, 0), static_cast<ssize_t>(n));
  }

  // Runs the loop a little and returns what the engine sent to the phones.
  std::vector<Seg> Take(Clock::duration d = 50ms) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (io_.stopped()) io_.restart();
      io_.run_for(5ms);
    }
    std::vector<Seg> out;
    std::vector<std::uint8_t> buf(70000);
    for (;;) {
      ssize_t n = ::recv(phone_fd_, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      auto ip = netstack::ParseIp({buf.data(), static_cast<std::size_t>(n)});
      if (!ip || ip->proto != netstack::kProtoTCP) continue;
      auto t = netstack::ParseTcp(*ip);
      if (!t) continue;
      out.push_back(Seg{ip->src, ip->dst, t->src_port, t->dst_port, t->seq, t->ack, t->wnd, t->flags,
                        std::string(reinterpret_cast<const char*>(t->payload.data()), t->payload.size())});
    }
    return out;
  }

  // A complete handshake from phone:sport; returns the engine's SYN-ACK (or a reset).
  Seg Connect(const std::string& phone, std::uint16_t sport) {
    Send(phone, sport, kSyn, 1000, 0);
    // The answer comes at once; a slow sanitizer build on a busy machine may take longer.
    for (auto until = Clock::now() + 2s; Clock::now() < until;) {
      for (const auto& s : Take(5ms)) {
        if (s.dport != sport) continue;
        if (s.flags == (kSyn | kAck)) Send(phone, sport, kAck, 1001, s.seq + 1);
        return s;
      }
    }
    return Seg{};
  }

  bool RunUntil(const std::function<bool()>& cond, Clock::duration guard = 10s) {
    return RunLoopUntil(io_, cond, guard);
  }

  asio::io_context io_;
  int phone_fds_[2] = {-1, -1};
  int phone_fd_ = -1;
  std::unique_ptr<tunnel::Device> dev_;
  std::shared_ptr<router::Router> rtr_;
  router::Table table_;
  std::unique_ptr<Engine> eng_;
  std::unique_ptr<EngineSet> set_;
  bool done_ = false;
};

bool Has(const std::vector<Seg>& v, std::uint16_t dport, std::uint8_t flag) {
  for (const auto& s : v) {
    if (s.dport == dport && (s.flags & flag)) return true;
  }
  return false;
}

// The log lines that hold `needle`, while it lives.
class LogLines {
 public:
  explicit LogLines(std::string needle) : needle_(std::move(needle)) {
    logx::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      if (l.find(needle_) != std::string_view::npos) lines_.emplace_back(l);
    });
  }
  ~LogLines() { logx::ResetSink(); }
  std::vector<std::string> Get() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::string needle_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(EngineTest, DescriptorExhaustionDuringADialFailsOnlyThatDial) {
  if (testbed::kSanitized) GTEST_SKIP() << testbed::kNeedsFreeDescriptors;
  // A proxy that answers no SOCKS handshake: the dial can only fail, at connect time or later.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string proxy = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto pd = proxy::Build("socks5://" + proxy);
  ASSERT_TRUE(pd);
  std::shared_ptr<proxy::ContextDialer> real = *pd;
  bool starve = true;
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  Route("192.168.1.50", [&](std::string net, std::string addr, Deadline dl) -> awaitable<Result<proxy::Conn>> {
    if (!starve) co_return co_await real->DialContext(net, addr, dl);
    // No descriptor left for the socket: only for the dial's own first steps.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(::dup(0));
    ::close(static_cast<int>(low.rlim_cur));
    ::setrlimit(RLIMIT_NOFILE, &low);
    auto r = co_await real->DialContext(net, addr, dl);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    co_return r;
  });
  Start();
  Connect("192.168.1.50", 40001);
  std::vector<Seg> got;
  ASSERT_TRUE(RunUntil([&] {
    auto v = Take(5ms);
    got.insert(got.end(), v.begin(), v.end());
    return Has(got, 40001, kRst);
  })) << "the phone got no reset";
  auto errs = eng_->TakeDialErrors();
  ASSERT_EQ(errs.count("192.168.1.50"), 1u);
  EXPECT_EQ(errs["192.168.1.50"].count, 1);
  EXPECT_NE(errs["192.168.1.50"].last.find("Too many open files"), std::string::npos) << errs["192.168.1.50"].last;

  // The engine goes on: the next dial of the same phone reaches the proxy.
  starve = false;
  bool accepted = false;
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket) { accepted = !ec; });
  auto synack = Connect("192.168.1.50", 40002);
  EXPECT_EQ(synack.flags, kSyn | kAck);
  EXPECT_TRUE(RunUntil([&] { return accepted; }));
}

// A proxy that never answers: each dial waits for its deadline or its cancellation.
awaitable<Result<proxy::Conn>> Hang(std::string, std::string, Deadline dl) {
  asio::steady_timer t(co_await asio::this_coro::executor, dl);
  co_await t.async_wait(kUseTuple);
  co_return Error("hung");
}

// A dial runs on the engine's loop while it is idle and on the dial thread otherwise; from
// either place, a phone that leaves stops it at once and its connection is freed.
TEST_F(EngineTest, APhoneThatLeavesDuringADialStopsIt) {
  for (bool on_loop : {true, false}) {
    SCOPED_TRACE(on_loop ? "dial on the loop" : "dial on the dial thread");
    std::atomic<bool> started{false}, stopped{false};
    std::thread::id dialed_on;
    Route("192.168.1.50", [&](std::string, std::string, Deadline dl) -> awaitable<Result<proxy::Conn>> {
      dialed_on = std::this_thread::get_id();
      started = true;
      asio::steady_timer t(co_await asio::this_coro::executor, dl);
      auto [ec] = co_await t.async_wait(kUseTuple);
      stopped = ec == asio::error::operation_aborted;
      co_return Error("hung");
    });
    EngineOptions o;
    o.dial_on_idle_loop = on_loop;
    Start(o);
    ASSERT_EQ(Connect("192.168.1.50", 40001).flags, kSyn | kAck);
    ASSERT_TRUE(RunUntil([&] { return started.load(); })) << "no dial";
    EXPECT_EQ(dialed_on == std::this_thread::get_id(), on_loop);  // the loop runs on this thread
    Send("192.168.1.50", 40001, kRst, 1001, 0);
    // Well before the dial's 30 s deadline.
    EXPECT_TRUE(RunUntil([&] { return stopped.load() && eng_->LiveSplices() == 0; }, 5s));
    EXPECT_TRUE(eng_->TakeDialErrors().empty()) << "a phone that left is no failed dial";
    eng_->Stop();
    ASSERT_TRUE(RunUntil([&] { return done_; }));
    eng_.reset();
    done_ = false;
  }
}

// A dial goes to the dial thread only while the loop's thread keeps its core busy and two dials
// are already under way on the loop; otherwise it stays on the loop.
TEST_F(EngineTest, ADialLeavesTheLoopOnlyWhileTheLoopIsBusyWithOtherDials) {
  struct Case {
    bool busy;
    int before;  // dials already under way
    bool on_loop;
  } cases[] = {{false, 2, true}, {true, 1, true}, {true, 2, false}};
  std::uint16_t port = 40001;  // new ones for each case: the last one's resets may still wait
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.busy ? "busy loop, " : "idle loop, ") << c.before << " under way");
    std::mutex mu;
    std::vector<std::thread::id> dialed_on;
    Route("192.168.1.50", [&](std::string a, std::string b, Deadline dl) -> awaitable<Result<proxy::Conn>> {
      {
        std::lock_guard lk(mu);
        dialed_on.push_back(std::this_thread::get_id());
      }
      co_return co_await Hang(std::move(a), std::move(b), dl);
    });
    auto dials = [&] {
      std::lock_guard lk(mu);
      return dialed_on.size();
    };
    bool busy = false;
    EngineOptions o;
    o.thread_cpu = [&] { return busy ? Clock::now().time_since_epoch() : std::chrono::nanoseconds(0); };
    Start(o);
    for (int i = 0; i < c.before; ++i) ASSERT_EQ(Connect("192.168.1.50", port++).flags, kSyn | kAck);
    ASSERT_TRUE(RunUntil([&] { return dials() == static_cast<std::size_t>(c.before); }));
    // Busy from now on: the loop's thread has used all of its core since it started. The load
    // is read again at the next settle a window (20 ms) after the last reading.
    busy = c.busy;
    Take(30ms);
    ASSERT_EQ(Connect("192.168.1.50", port++).flags, kSyn | kAck);
    ASSERT_TRUE(RunUntil([&] { return dials() == static_cast<std::size_t>(c.before) + 1; }));
    std::lock_guard lk(mu);
    for (int i = 0; i < c.before; ++i) EXPECT_EQ(dialed_on[i], std::this_thread::get_id()) << "dial " << i;
    EXPECT_EQ(dialed_on.back() == std::this_thread::get_id(), c.on_loop);  // the loop runs on this thread
    eng_->Stop();
    ASSERT_TRUE(RunUntil([&] { return done_; }));
    eng_.reset();
    done_ = false;
  }
}

TEST_F(EngineTest, ConnectionCapsPerPhoneAndInAll) {
  Route("192.168.1.50", Hang);
  Route("192.168.1.51", Hang);
  EngineOptions o;
  o.max_conns_per_phone = 3;
  o.max_conns = 5;
  Start(o);
  for (std::uint16_t p = 1; p <= 3; ++p) EXPECT_EQ(Connect("192.168.1.50", p).flags, kSyn | kAck) << p;
  EXPECT_EQ(Connect("192.168.1.50", 4).flags, kRst | kAck);  // over this phone's cap
  for (std::uint16_t p = 1; p <= 2; ++p) EXPECT_EQ(Connect("192.168.1.51", p).flags, kSyn | kAck) << p;
  EXPECT_EQ(Connect("192.168.1.51", 3).flags, kRst | kAck);  // over the cap of all phones
  auto act = eng_->PhoneActivity();
  EXPECT_EQ(act["192.168.1.50"].over_limit, 1);
  EXPECT_EQ(act["192.168.1.51"].over_limit, 1);
  EXPECT_EQ(act["192.168.1.50"].conns, 3);

  // A connection that ends gives its place back.
  Send("192.168.1.50", 1, kRst, 1001, 0);
  Take();
  EXPECT_EQ(Connect("192.168.1.50", 5).flags, kSyn | kAck);
  Take();
  EXPECT_EQ(eng_->PhoneActivity()["192.168.1.50"].conns, 3);
}

TEST_F(EngineTest, ALanePhonesBurstOfHandshakesIsAnsweredAndWhatIsDroppedIsCountedAndLogged) {
  Route("192.168.1.50", Hang);
  LogLines log("SYNs");
  EngineOptions o;
  o.stack.max_in_flight_per_lane = 1000;
  o.syn_drop_log_interval = 300ms;
  Start(o);
  // 1010 SYNs, none of them completed: all are under way at once. Sent in batches that the
  // test's datagram socket holds.
  std::set<std::uint16_t> answered;
  auto take = [&] {
    for (const auto& s : Take(5ms)) {
      if (s.flags == (kSyn | kAck)) answered.insert(s.dport);
    }
  };
  for (std::uint16_t p = 1; p <= 1010; ++p) {
    Send("192.168.1.50", p, kSyn, 1000, 0);
    if (p % 100 == 0) take();
  }
  ASSERT_TRUE(RunUntil([&] {
    take();
    return answered.size() >= 1000 && eng_->Stats().syn_dropped >= 10;
  }));
  EXPECT_EQ(answered.size(), 1000u);
  EXPECT_EQ(eng_->Stats().syn_dropped, 10u);
  EXPECT_EQ(eng_->PhoneActivity()["192.168.1.50"].syn_dropped, 10);
  // A source without a route is refused with a reset, as ever, and drops nothing.
  EXPECT_EQ(Connect("192.168.1.77", 1).flags, kRst | kAck);
  EXPECT_EQ(eng_->PhoneActivity()["192.168.1.77"].syn_dropped, 0);
  // One line for the interval, with the count.
  ASSERT_TRUE(RunUntil([&] { return !log.Get().empty(); }));
  Take(400ms);
  auto lines = log.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("192.168.1.50 dropped 10 SYNs"), std::string::npos) << lines[0];
}

TEST_F(EngineTest, EnginesOfOneDeviceShareTheCapOfAllPhones) {
  Route("192.168.1.50", Hang);
  Route("192.168.1.51", Hang);
  EngineOptions o;
  o.max_conns_per_phone = 3;
  o.max_conns = 4;
  StartSet(o);
  ASSERT_EQ(set_->Size(), 2u);
  // Each phone on a queue of its own, answered on that queue by the engine behind it.
  UseQueue(0);
  for (std::uint16_t p = 1; p <= 3; ++p) EXPECT_EQ(Connect("192.168.1.50", p).flags, kSyn | kAck) << p;
  EXPECT_EQ(Connect("192.168.1.50", 4).flags, kRst | kAck);  // over this phone's cap
  UseQueue(1);
  EXPECT_EQ(Connect("192.168.1.51", 1).flags, kSyn | kAck);
  EXPECT_EQ(Connect("192.168.1.51", 2).flags, kRst | kAck);  // over the cap of all phones, in the other engine
  auto act = set_->PhoneActivity();
  EXPECT_EQ(act["192.168.1.50"].conns, 3);
  EXPECT_EQ(act["192.168.1.50"].over_limit, 1);
  EXPECT_EQ(act["192.168.1.51"].conns, 1);
  EXPECT_EQ(act["192.168.1.51"].over_limit, 1);
  // Each is shown on the engine that reads its queue.
  EXPECT_EQ(act["192.168.1.50"].engine, 0);
  EXPECT_EQ(act["192.168.1.51"].engine, 1);

  // A connection that ends in one engine gives its place back to the other.
  UseQueue(0);
  Send("192.168.1.50", 1, kRst, 1001, 0);
  Take();
  UseQueue(1);
  EXPECT_EQ(Connect("192.168.1.51", 3).flags, kSyn | kAck);
  std::size_t live = 0;
  set_->Visit([&](std::size_t, Engine& e) { live += e.LiveSplices(); });
  EXPECT_EQ(live, 4u);

  // Stop ends every engine: each phone's connections are reset on its own queue.
  set_->Stop();
  ASSERT_TRUE(RunUntil([&] { return done_; }));
  for (int q : {0, 1}) {
    UseQueue(q);
    EXPECT_TRUE(Has(Take(), q == 0 ? 2 : 1, kRst)) << "queue " << q;
  }
}

bool ResetTo(const std::vector<Seg>& v, const std::string& phone) {
  for (const auto& s : v) {
    if (s.dst == V4(phone) && (s.flags & kRst)) return true;
  }
  return false;
}

// A local upstream that takes one connection and keeps it: what the far side of a splice sees.
struct Upstream {
  explicit Upstream(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (!ec) sock.emplace(std::move(s));
    });
  }
  proxy::DialFunc Dial() {
    return [port = acceptor.local_endpoint().port()](std::string, std::string, Deadline dl)
               -> awaitable<Result<proxy::Conn>> {
      auto s = co_await proxy::DialTCP("127.0.0.1:" + std::to_string(port), dl);
      if (!s) co_return std::move(s).error();
      co_return proxy::Conn{std::move(*s), ""};
    };
  }
  // Whether the splice closed its side (a read ends at once).
  bool Closed() {
    if (!sock) return false;
    char c;
    boost::system::error_code ec;
    sock->non_blocking(true);
    sock->read_some(asio::buffer(&c, 1), ec);
    return ec && ec != asio::error::would_block;
  }
  tcp::acceptor acceptor;
  std::optional<tcp::socket> sock;
};

TEST_F(EngineTest, ARouteChangeResetsTheConnectionsOfPhonesWhoseRouteEndedAndNoOthers) {
  struct Case {
    std::string phone;
    const char* change;  // what the new table does to the phone's route
    bool reset;
  } cases[] = {{"192.168.1.50", "kept", false},       {"192.168.1.51", "removed", true},
               {"192.168.1.52", "blocked", true},     {"192.168.1.53", "other proxy", true},
               {"192.168.1.54", "other label", false}};
  std::vector<std::unique_ptr<Upstream>> ups;
  for (const auto& c : cases) {
    ups.push_back(std::make_unique<Upstream>(io_));
    Route(c.phone, ups.back()->Dial());
  }
  Start();
  std::map<std::string, std::uint32_t> next_seq;  // what each phone acknowledges
  for (const auto& c : cases) {
    auto sa = Connect(c.phone, 1);
    ASSERT_EQ(sa.flags, kSyn | kAck) << c.phone;
    next_seq[c.phone] = sa.seq + 1;
  }
  ASSERT_TRUE(RunUntil([&] {
    return std::all_of(ups.begin(), ups.end(), [](const auto& u) { return u->sock.has_value(); });
  })) << "not every phone's upstream was dialled";
  Take();

  router::Table next = table_;
  for (const auto& c : cases) {
    auto up = std::make_shared<router::Upstream>(*table_[c.phone]);
    std::string change = c.change;
    if (change == "removed") {
      next.erase(c.phone);
      continue;
    }
    if (change == "blocked") {
      up->blocked = true;
      up->dialer = nullptr;
    } else if (change == "other proxy") {
      up->url = "socks5://127.0.0.1:2";
    } else if (change == "other label") {
      up->label = "renamed";
      up->lane = 7;
    }
    next[c.phone] = up;
  }
  rtr_->Set(next);
  eng_->Reroute();
  auto out = Take(200ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].phone) + " " + cases[i].change);
    EXPECT_EQ(ResetTo(out, cases[i].phone), cases[i].reset);
    EXPECT_TRUE(RunUntil([&] { return ups[i]->Closed() == cases[i].reset; }, cases[i].reset ? 5s : 100ms))
        << "the upstream side " << (cases[i].reset ? "stayed open" : "was closed");
    EXPECT_EQ(eng_->PhoneActivity()[cases[i].phone].conns, cases[i].reset ? 0 : 1);
  }
  // The phones that stay are still spliced: their upstream's bytes reach them.
  for (std::size_t i : {0u, 4u}) {
    asio::write(*ups[i]->sock, asio::buffer(std::string("hi")));
    bool got = false;
    for (auto until = Clock::now() + 5s; !got && Clock::now() < until;) {
      for (const auto& s : Take(10ms)) got |= s.dst == V4(cases[i].phone) && s.data == "hi";
    }
    EXPECT_TRUE(got) << cases[i].phone;
  }
}

TEST_F(EngineTest, AHandshakeUnderWayWhenItsRouteEndsIsResetOnceDone) {
  Route("192.168.1.50", Hang);
  Start();
  Send("192.168.1.50", 1, kSyn, 1000, 0);
  auto sa = Take();
  ASSERT_EQ(sa.size(), 1u);
  ASSERT_EQ(sa[0].flags, kSyn | kAck);
  rtr_->Set({});
  eng_->Reroute();
  Take();
  Send("192.168.1.50", 1, kAck, 1001, sa[0].seq + 1);
  EXPECT_TRUE(ResetTo(Take(), "192.168.1.50"));
  EXPECT_TRUE(RunUntil([&] { return eng_->LiveSplices() == 0; }, 5s));
  EXPECT_EQ(eng_->PhoneActivity()["192.168.1.50"].conns, 0);
}

// The tests below run twice: with a calm loop, which writes to the device itself, and with a loop
// that looks busy, whose packets the writer thread takes.
class EngineWritersTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  EngineOptions Options() {
    EngineOptions o;
    if (GetParam()) {
      o.device_writer_cpus = 1;  // whatever the machine has
      o.thread_cpu = [] { return Clock::now().time_since_epoch(); };
    }
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Writers, EngineWritersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "writerThread" : "loopWrites"; });

TEST_P(EngineWritersTest, StopResetsEveryConnectionEvenMoreThanTheQueueHolds) {
  Route("192.168.1.50", Hang);
  Start(Options());
  // More connections than the stack's queue of outbound packets has places.
  constexpr std::uint16_t kConns = 1500;
  for (std::uint16_t first = 1; first <= kConns; first += 100) {
    for (std::uint16_t p = first; p < first + 100; ++p) Send("192.168.1.50", p, kSyn, 1000, 0);
    std::size_t acked = 0;
    for (auto until = Clock::now() + 10s; acked < 100 && Clock::now() < until;) {
      for (const auto& s : Take(5ms)) {
        if (s.flags != (kSyn | kAck)) continue;
        Send("192.168.1.50", s.dport, kAck, 1001, s.seq + 1);
        ++acked;
      }
    }
    ASSERT_EQ(acked, 100u) << "handshakes from port " << first;
  }
  ASSERT_TRUE(RunUntil([&] { return eng_->PhoneActivity()["192.168.1.50"].conns == kConns; }));
  Take();
  eng_->Stop();
  std::set<std::uint16_t> reset;
  for (auto until = Clock::now() + 20s; (!done_ || reset.size() < kConns) && Clock::now() < until;) {
    for (const auto& s : Take(5ms)) {
      if (s.flags & kRst) reset.insert(s.dport);
    }
  }
  EXPECT_TRUE(done_);
  EXPECT_EQ(reset.size(), kConns);
  EXPECT_EQ(eng_->Stats().dropped_out, 0u);
}

TEST_F(EngineTest, APhoneRetryingAgainstARefusingProxyMakesOneLogLineEachInterval) {
  Route("192.168.1.50", [](std::string, std::string, Deadline) -> awaitable<Result<proxy::Conn>> {
    co_return Error("connect: connection refused");
  });
  LogLines log(" dial ");
  EngineOptions o;
  o.dial_log_interval = 1s;
  Start(o);
  auto began = Clock::now();
  for (std::uint16_t p = 1; p <= 30; ++p) ASSERT_EQ(Connect("192.168.1.50", p).flags, kSyn | kAck) << p;
  ASSERT_TRUE(RunUntil([&] { return eng_->LiveSplices() == 0; }));
  auto failing = Clock::now() - began;
  // Every failure is written or counted once the last interval is over.
  auto counted = [&] {
    auto lines = log.Get();
    std::int64_t n = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto at = lines[i].find(" (");
      if (at != std::string::npos) n += std::stoll(lines[i].substr(at + 2));
    }
    return n;
  };
  ASSERT_TRUE(RunUntil([&] { return counted() == 29; }, 10s)) << counted();
  Take(1200ms);
  auto lines = log.Get();
  // The first failure at once, without a count; then one line per interval, with the count.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("netstack: 192.168.1.50 [test] dial site.test:443: connect: connection refused"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("times"), std::string::npos) << lines[0];
  EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(failing / 1s)) << "a line per failure";
  EXPECT_NE(lines.back().find("connection refused ("), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(" times in the last 1s)"), std::string::npos) << lines.back();
  EXPECT_EQ(counted(), 29);
  auto errs = eng_->TakeDialErrors();
  EXPECT_EQ(errs["192.168.1.50"].count, 30);
}

TEST_F(EngineTest, EachConnectionHoldsItsFakeAddressWhileItLives) {
  Route("192.168.1.50", Hang);
  std::vector<std::pair<std::string, int>> uses;
  Start({}, [&](std::string_view ip, int change) { uses.emplace_back(std::string(ip), change); });
  EXPECT_EQ(Connect("192.168.1.50", 1).flags, kSyn | kAck);
  EXPECT_EQ(Connect("10.9.9.1", 1).flags, kRst | kAck);  // refused: holds nothing
  Take();
  EXPECT_EQ(uses, (std::vector<std::pair<std::string, int>>{{"198.18.0.2", +1}}));
  Send("192.168.1.50", 1, kRst, 1001, 0);
  Take();
  EXPECT_EQ(uses, (std::vector<std::pair<std::string, int>>{{"198.18.0.2", +1}, {"198.18.0.2", -1}}));
}

TEST_F(EngineTest, UnknownSourcesAreForgottenAfterTheirWindow) {
  Route("192.168.1.50", Hang);
  EngineOptions o;
  o.activity_window = 300ms;
  Start(o);
  EXPECT_EQ(Connect("192.168.1.50", 1).flags, kSyn | kAck);
  Send("192.168.1.50", 1, kRst, 1001, 0);
  EXPECT_EQ(Connect("10.9.9.1", 1).flags, kRst | kAck);  // a source with no route
  auto act = eng_->PhoneActivity();
  EXPECT_TRUE(act.count("10.9.9.1"));
  Take(400ms);
  EXPECT_EQ(Connect("10.9.9.2", 1).flags, kRst | kAck);
  act = eng_->PhoneActivity();
  EXPECT_FALSE(act.count("10.9.9.1")) << "an expired unknown source is kept";
  EXPECT_TRUE(act.count("10.9.9.2"));
  EXPECT_TRUE(act.count("192.168.1.50")) << "a phone with a route is kept";
}

TEST_F(EngineTest, ZeroWindowPhoneStopsTheUpstreamReads) {
  // An upstream that sends as fast as it may, with small socket buffers on both sides so that
  // what the engine holds shows in what the server got to send.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  std::size_t sent = 0;
  std::optional<tcp::socket> server;
  std::string chunk(64 * 1024, 'd');
  std::function<void()> pump = [&] {
    server->async_write_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      sent += n;
      if (!ec) pump();
    });
  };
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
    ASSERT_FALSE(ec);
    server.emplace(std::move(s));
    server->set_option(asio::socket_base::send_buffer_size(16 * 1024));
    pump();
  });
  Route("192.168.1.50", [port](std::string, std::string, Deadline dl) -> awaitable<Result<proxy::Conn>> {
    auto s = co_await proxy::DialTCP("127.0.0.1:" + std::to_string(port), dl);
    if (!s) co_return std::move(s).error();
    s->set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    co_return proxy::Conn{std::move(*s), ""};
  });
  EngineOptions o;
  o.stack.snd_buffer = 128 * 1024;
  Start(o);
  Send("192.168.1.50", 1, kSyn, 1000, 0);
  auto s0 = Take(20ms);
  ASSERT_EQ(s0.size(), 1u);
  Send("192.168.1.50", 1, kAck, 1001, s0[0].seq + 1, "", 0);  // and the phone reads nothing
  ASSERT_TRUE(RunUntil([&] { return sent > 0; }));
  Take(1s);
  std::size_t stalled_at = sent;
  Take(500ms);
  EXPECT_EQ(sent, stalled_at) << "the upstream is still read";
  EXPECT_LE(eng_->BufferedBytes(), o.stack.snd_buffer + netstack::kChunkSize);
  // The send buffer, the sockets' buffers and little else: nowhere near what the server had.
  EXPECT_LT(sent, 4u * o.stack.snd_buffer);
  EXPECT_GE(sent, o.stack.snd_buffer);
}

// An upstream on loopback whose accepted connections the test holds, in the order they came.
struct HeldServer {
  explicit HeldServer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    Accept();
  }
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      conns.push_back(std::make_unique<tcp::socket>(std::move(s)));
      Accept();
    });
  }
  proxy::DialFunc Dial() {
    return [port = acceptor.local_endpoint().port()](std::string, std::string, Deadline dl) -> awaitable<Result<proxy::Conn>> {
      auto s = co_await proxy::DialTCP("127.0.0.1:" + std::to_string(port), dl);
      if (!s) co_return std::move(s).error();
      co_return proxy::Conn{std::move(*s), ""};
    };
  }
  tcp::acceptor acceptor;
  std::vector<std::unique_ptr<tcp::socket>> conns;
};

TEST_F(EngineTest, APhoneThatHalfClosedGetsAnAnswerThatComesLongAfterTheIdleBound) {
  HeldServer server(io_);
  Route("192.168.1.50", server.Dial());
  EngineOptions o;
  o.half_close_idle = 100ms;  // binds only a connection whose upstream ended first; the silence lasts 15 times it
  Start(o);
  auto syn_ack = Connect("192.168.1.50", 1);
  ASSERT_EQ(syn_ack.flags, kSyn | kAck);
  ASSERT_TRUE(RunUntil([&] { return server.conns.size() == 1; }));
  Send("192.168.1.50", 1, kAck | kPsh | kFin, 1001, syn_ack.seq + 1, "ask");
  // The request and its end reach the server.
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    char buf[64];
    boost::system::error_code ec;
    server.conns[0]->non_blocking(true);
    std::size_t n = server.conns[0]->read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    return ec == asio::error::eof;
  })) << got;
  EXPECT_EQ(got, "ask");
  auto quiet = Take(1500ms);
  EXPECT_FALSE(Has(quiet, 1, kRst)) << "cut while its upstream lives";
  EXPECT_EQ(eng_->LiveSplices(), 1u);

  // The answer comes, then the server's end: both reach the phone, which acknowledges them.
  boost::system::error_code wec;
  asio::write(*server.conns[0], asio::buffer(std::string("late answer")), wec);
  ASSERT_FALSE(wec) << wec.message();
  server.conns[0]->shutdown(tcp::socket::shutdown_send, wec);
  std::string answer;
  bool fin = false, reset = false;
  std::uint32_t next = syn_ack.seq + 1;
  RunUntil([&] {
    for (const auto& seg : Take(5ms)) {
      if (seg.dport != 1) continue;
      reset |= (seg.flags & kRst) != 0;
      if (seg.seq == next) {
        answer += seg.data;
        next += static_cast<std::uint32_t>(seg.data.size());
        if (seg.flags & kFin) {
          fin = true;
          ++next;
        }
      }
      Send("192.168.1.50", 1, kAck, 1001 + 3 + 1, next);
    }
    return fin || reset;
  });
  EXPECT_EQ(answer, "late answer");
  EXPECT_TRUE(fin);
  EXPECT_FALSE(reset);
  // Closed both ways without a reset: the splice is gone, the server sees no reset.
  EXPECT_TRUE(RunUntil([&] { return eng_->LiveSplices() == 0; }));
  EXPECT_EQ(eng_->PhoneActivity()["192.168.1.50"].conns, 0);
  char b;
  boost::system::error_code ec;
  server.conns[0]->non_blocking(false);
  server.conns[0]->read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST_F(EngineTest, OverTheBoundOfHalfClosedConnectionsTheOneIdleLongestIsResetFirst) {
  // Three connections half-close in turn; between the second and the third, the first one's
  // upstream sends 5 bytes, which the phone acknowledges or leaves in the engine's buffer.
  struct Case {
    const char* name;
    std::size_t max_count, max_bytes;
    bool ack_early;
    std::set<std::uint16_t> reset;  // phone ports
  };
  const Case cases[] = {
      {"count: the second, idle longest, goes", 2, 1 << 20, true, {2}},
      {"bytes: the idle one first, then the one that holds the bytes", 100, 4, false, {1, 2}},
      {"within both bounds nothing goes", 3, 1 << 20, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    done_ = false;
    SetUp();
    HeldServer server(io_);
    Route("192.168.1.50", server.Dial());
    EngineOptions o;
    o.max_half_closed = c.max_count;
    o.max_half_closed_bytes = c.max_bytes;
    Start(o);
    std::vector<std::uint32_t> isn(4);
    std::vector<Seg> seen;  // what the phone got from the third half-close on
    auto half_close = [&](std::uint16_t port) {
      auto syn_ack = Connect("192.168.1.50", port);
      ASSERT_EQ(syn_ack.flags, kSyn | kAck);
      isn[port] = syn_ack.seq + 1;
      ASSERT_TRUE(RunUntil([&] { return server.conns.size() == port; }));
      Send("192.168.1.50", port, kAck | kFin, 1001, isn[port]);
      for (auto& seg : Take(50ms)) seen.push_back(std::move(seg));
    };
    half_close(1);
    half_close(2);
    boost::system::error_code wec;
    asio::write(*server.conns[0], asio::buffer(std::string("early")), wec);
    ASSERT_FALSE(wec) << wec.message();
    bool got = false;
    RunUntil([&] {
      for (const auto& seg : Take(5ms)) got |= seg.dport == 1 && seg.data == "early";
      return got;
    });
    ASSERT_TRUE(got);
    if (c.ack_early) Send("192.168.1.50", 1, kAck, 1002, isn[1] + 5);
    Take(20ms);
    seen.clear();
    half_close(3);
    for (auto& seg : Take(200ms)) seen.push_back(std::move(seg));
    for (std::uint16_t port : {1, 2, 3}) {
      bool want = c.reset.count(port) != 0;
      EXPECT_EQ(Has(seen, port, kRst), want) << "phone port " << port;
      // The upstream of a reset one was reset too: it can no longer send.
      boost::system::error_code ec;
      server.conns[port - 1]->non_blocking(true);
      server.conns[port - 1]->write_some(asio::buffer(std::string("x")), ec);
      EXPECT_EQ(!!ec, want) << "upstream " << port << ": " << ec.message();
    }
    EXPECT_EQ(eng_->LiveSplices(), 3 - c.reset.size());
  }
}

}  // namespace
}  // namespace tw::engine

namespace tw::engine {
namespace {

// A phone streaming on one connection is not idle: bytes moved either way keep it seen, though
// no connection starts or ends meanwhile.
TEST_F(EngineTest, ALongTransferOnOneConnectionKeepsThePhoneSeen) {
  for (bool from_phone : {true, false}) {
    SCOPED_TRACE(from_phone ? "phone to upstream" : "upstream to phone");
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    std::optional<tcp::socket> server;
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) server.emplace(std::move(s));
    });
    Route("192.168.1.50", [port](std::string, std::string, Deadline dl) -> awaitable<Result<proxy::Conn>> {
      auto s = co_await proxy::DialTCP("127.0.0.1:" + std::to_string(port), dl);
      if (!s) co_return std::move(s).error();
      co_return proxy::Conn{std::move(*s), ""};
    });
    Start();
    const std::uint16_t sport = from_phone ? 41001 : 41002;
    auto synack = Connect("192.168.1.50", sport);
    ASSERT_EQ(synack.flags, kSyn | kAck);
    ASSERT_TRUE(RunUntil([&] { return server.has_value(); }));
    const Time opened = eng_->PhoneActivity().at("192.168.1.50").last_seen;

    // A little every few tens of milliseconds, for well over the second between reports.
    std::uint32_t seq = 1001;
    char sink[4096];
    const auto until = Clock::now() + 2500ms;
    while (Clock::now() < until) {
      if (from_phone) {
        Send("192.168.1.50", sport, kAck | kPsh, seq, synack.seq + 1, "streaming");
        seq += 9;
      } else {
        boost::system::error_code ec;
        asio::write(*server, asio::buffer(std::string("streaming")), ec);
        ASSERT_FALSE(ec);
      }
      Take(50ms);
      boost::system::error_code ec;
      server->non_blocking(true);
      server->read_some(asio::buffer(sink), ec);  // keeps the upstream's window open
    }
    const Activity a = eng_->PhoneActivity().at("192.168.1.50");
    EXPECT_EQ(a.conns, 1);
    EXPECT_GE(a.last_seen.UnixMillis() - opened.UnixMillis(), 1000) << "last seen stayed at the connection's start";

    eng_->Stop();
    RunUntil([&] { return done_; });
    eng_.reset();
    done_ = false;
  }
}

// Both outcomes of a phone's dials are kept: the failure for the health report, the success so
// that an older failed exit check no longer counts.
TEST_F(EngineTest, AFailedDialThenAGoodOneRecordsBoth) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  bool accepted = false;
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket) { accepted = !ec; });
  int dials = 0;
  Route(
      "192.168.1.50",
      [&](std::string, std::string, Deadline dl) -> awaitable<Result<proxy::Conn>> {
        if (dials++ == 0) co_return Error("proxy refused");
        auto s = co_await proxy::DialTCP("127.0.0.1:" + std::to_string(port), dl);
        if (!s) co_return std::move(s).error();
        co_return proxy::Conn{std::move(*s), ""};
      },
      "http://127.0.0.1:3128");
  Start();
  Connect("192.168.1.50", 42001);
  std::vector<Seg> got;
  ASSERT_TRUE(RunUntil([&] {
    auto v = Take(5ms);
    got.insert(got.end(), v.begin(), v.end());
    return Has(got, 42001, kRst);
  }));
  EXPECT_TRUE(eng_->PhoneActivity().at("192.168.1.50").last_good_dial.IsZero()) << "a failed dial is no good one";

  const Time before = Time::Now();
  Connect("192.168.1.50", 42002);
  ASSERT_TRUE(RunUntil([&] { return accepted && !eng_->PhoneActivity().at("192.168.1.50").last_good_dial.IsZero(); }));
  const Activity a = eng_->PhoneActivity().at("192.168.1.50");
  EXPECT_GE(a.last_good_dial.UnixMillis(), before.UnixMillis());
  EXPECT_EQ(a.good_dial_url, "http://127.0.0.1:3128");
  auto errs = eng_->TakeDialErrors();
  ASSERT_EQ(errs.count("192.168.1.50"), 1u);
  EXPECT_EQ(errs["192.168.1.50"].count, 1);
  EXPECT_EQ(errs["192.168.1.50"].last, "proxy refused");
}

// The bytes of a phone's connection are counted both ways, to the byte, with what the proxy's
// handshake brought along as the first bytes down; the rate shows while the transfer runs and
// falls to zero once it is over.
TEST_P(EngineWritersTest, APhonesBytesAreCountedBothWaysAndItsRateFallsToZeroAfter) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  std::optional<tcp::socket> server;
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket s) {
    if (!ec) server.emplace(std::move(s));
  });
  const std::string early = "HTTP/1.1 200 early bytes";  // read past the proxy's answer
  Route("192.168.1.50", [port, early](std::string, std::string, Deadline dl) -> awaitable<Result<proxy::Conn>> {
    auto s = co_await proxy::DialTCP("127.0.0.1:" + std::to_string(port), dl);
    if (!s) co_return std::move(s).error();
    co_return proxy::Conn{std::move(*s), early};
  });
  Route("192.168.1.51", Hang);  // a phone that only connects: nothing moved
  Start(Options());
  ASSERT_EQ(Connect("192.168.1.51", 2).flags, kSyn | kAck);
  auto synack = Connect("192.168.1.50", 1);
  ASSERT_EQ(synack.flags, kSyn | kAck);
  ASSERT_TRUE(RunUntil([&] { return server.has_value(); }));
  server->non_blocking(true);

  std::uint32_t snd = 1001, rcv = synack.seq + 1;
  std::size_t sent_up = 0, got_up = 0, sent_down = 0, got_down = 0;
  auto pump = [&] {
    for (const auto& seg : Take(20ms)) {
      if (seg.dport != 1 || seg.seq != rcv) continue;
      rcv += static_cast<std::uint32_t>(seg.data.size());
      got_down += seg.data.size();
    }
    Send("192.168.1.50", 1, kAck, snd, rcv);
    char sink[65536];
    boost::system::error_code ec;
    got_up += server->read_some(asio::buffer(sink), ec);
  };
  // Uneven pieces both ways for longer than the rate's whole seconds need to fill.
  Activity during;
  for (auto until = Clock::now() + 2500ms; Clock::now() < until;) {
    std::string up(700 + sent_up % 613, 'u');
    Send("192.168.1.50", 1, kAck | kPsh, snd, rcv, up);
    snd += static_cast<std::uint32_t>(up.size());
    sent_up += up.size();
    std::string down(3000 + sent_down % 1009, 'd');
    boost::system::error_code ec;
    asio::write(*server, asio::buffer(down), ec);
    ASSERT_FALSE(ec) << ec.message();
    sent_down += down.size();
    pump();
    during = eng_->PhoneActivity().at("192.168.1.50");
  }
  ASSERT_TRUE(RunUntil([&] {
    pump();
    return got_up == sent_up && got_down == sent_down + early.size();
  })) << got_up << " of " << sent_up << " up, " << got_down << " of " << sent_down + early.size() << " down";
  EXPECT_GT(during.rate_up, 0);
  EXPECT_GT(during.rate_down, during.rate_up) << "more went down than up";

  Activity a = eng_->PhoneActivity().at("192.168.1.50");
  EXPECT_EQ(a.bytes_up, static_cast<std::int64_t>(sent_up));
  EXPECT_EQ(a.bytes_down, static_cast<std::int64_t>(sent_down + early.size()));
  EXPECT_EQ(a.conns, 1);
  Activity idle = eng_->PhoneActivity().at("192.168.1.51");
  EXPECT_EQ(idle.bytes_up + idle.bytes_down + idle.rate_up + idle.rate_down, 0);

  // Nothing moves any more: the rate comes down to zero, the totals stay.
  ASSERT_TRUE(RunUntil([&] {
    Take(20ms);
    a = eng_->PhoneActivity().at("192.168.1.50");
    return a.rate_up == 0 && a.rate_down == 0;
  }, 20s)) << a.rate_up << " up, " << a.rate_down << " down";
  EXPECT_EQ(a.bytes_up, static_cast<std::int64_t>(sent_up));
  EXPECT_EQ(a.bytes_down, static_cast<std::int64_t>(sent_down + early.size()));

  // The totals outlive the connection: they are the session's.
  Send("192.168.1.50", 1, kRst, snd, 0);
  ASSERT_TRUE(RunUntil([&] { return eng_->PhoneActivity().at("192.168.1.50").conns == 0; }));
  EXPECT_EQ(eng_->PhoneActivity().at("192.168.1.50").bytes_up, static_cast<std::int64_t>(sent_up));
}

}  // namespace
}  // namespace tw::engine
