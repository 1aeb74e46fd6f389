// UDP through the engine with a relay of the test's: the test plays the phone on one end of the
// device and the proxy's relay on the other.
#include "core/internal/engine/udp_path.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/internal/engine/engine.h"
#include "core/internal/netstack/packet.h"
#include "core/internal/router/router.h"
#include "core/internal/engine/testing/run_loop.h"
#include "core/internal/tunnel/tunnel.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using netstack::Addr;

// SetUp puts this address and URL into both the router table and lanes_, so a started engine
// carries UDP unless a test changes one of the two.
constexpr const char* kPhone = "192.168.77.50";
constexpr const char* kUrl = "socks5://10.77.0.2:1080";

Addr V4(const std::string& s) { return Addr::V4(asio::ip::make_address_v4(s).to_uint()); }

// One datagram as the engine handed it to FakeRelay::SendTo; host is the text the engine chose,
// which the tests compare with the name behind a fake address.
struct Sent {
  std::string host;
  std::uint16_t port;
  std::string data;
};

// What the test sees of one relay; it outlives the relay, which the engine frees when it is done.
struct RelayState {
  explicit RelayState(asio::any_io_executor ex) : wake(ex) {}
  // Queues an answer and cancels the timer that a suspended ReceiveFrom waits on. With nobody
  // waiting the cancel does nothing, and the next ReceiveFrom finds the datagram in the inbox.
  void Deliver(const std::string& host, std::uint16_t port, const std::string& data) {
    inbox.emplace_back(proxy::UdpFrom{host, port, 0}, data);
    wake.cancel();
  }
  // The proxy ended the association.
  void End() {
    open = false;
    wake.cancel();
  }
  bool ClosedByUs() const { return closed_by_us; }

  std::vector<Sent> sent;
  // Used as a signal, not as a clock: ReceiveFrom sets it to the far future and waits, and Deliver
  // or End wakes it by cancelling.
  asio::steady_timer wake;
  std::deque<std::pair<proxy::UdpFrom, std::string>> inbox;
  // closed_by_us separates the two ways open can turn false: Close sets it, while a test calling
  // End directly leaves it false, as when the proxy hung up.
  bool open = true, closed_by_us = false;
};

// A relay whose datagrams the test reads and whose answers it delivers.
class FakeRelay final : public proxy::UdpRelay {
 public:
  explicit FakeRelay(std::shared_ptr<RelayState> st) : st_(std::move(st)) {}
  // Freeing the relay counts as closing it, so ClosedByUs turns true whether the engine calls
  // Close or just drops the object.
  ~FakeRelay() override { Close(); }
  awaitable<Status> SendTo(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> payload) override {
    if (!st_->open) co_return Error("association ended", make_error_code(Errc::kNoResponse));
    st_->sent.push_back(Sent{std::string(host), port, std::string(payload.begin(), payload.end())});
    co_return Ok();
  }
  awaitable<Result<proxy::UdpFrom>> ReceiveFrom(std::span<std::uint8_t> buf) override {
    // The coroutine keeps its own reference to the state, because the relay may be destroyed while
    // this call is suspended; after resuming it must not touch st_ through the object.
    auto st = st_;
    // Waking proves nothing by itself, so both conditions are tested again after each wait.
    while (st->open && st->inbox.empty()) {
      // Set anew on each round so that only a cancel can end the wait. Since expires_at also
      // cancels a pending wait on the timer, the fake is meant for one receiver at a time.
      st->wake.expires_at(Deadline::max());
      co_await st->wake.async_wait(kUseTuple);
    }
    // The end of the association wins over queued datagrams: whatever is still in the inbox is not
    // delivered. The error code tells the caller's own close (kCanceled) from the proxy's
    // (kNoResponse).
    if (!st->open) co_return Error("association ended", make_error_code(st->closed_by_us ? Errc::kCanceled : Errc::kNoResponse));
    auto [from, data] = std::move(st->inbox.front());
    st->inbox.pop_front();
    std::memcpy(buf.data(), data.data(), data.size());
    // Deliver queued the sender with size 0; the real length is filled in here.
    from.size = data.size();
    co_return from;
  }
  bool Open() const override { return st_->open; }
  void Close() override {
    // Makes Close repeatable, and keeps closed_by_us false when the proxy ended the association
    // first and the engine closes or frees the relay afterwards.
    if (!st_->open) return;
    st_->closed_by_us = true;
    st_->End();
  }

 private:
  std::shared_ptr<RelayState> st_;
};

// Engine, relays and test share the one thread that runs io_, so tests read all state without
// locks, but nothing moves unless RunUntil or Receive is running the loop. A datagram goes from
// SendUdp through the socket pair to the engine and ends in a RelayState's sent list; Deliver
// starts the way back, which ends in Receive.
class UdpPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // A datagram socket pair keeps packet boundaries, so one send is one IP packet, as on a tun
    // device.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    // Receive reads until recv reports that nothing is left; on a blocking socket that last read
    // would hang the loop.
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    phone_fd_ = fds[1];
    tunnel::Device::Created c;
    c.fd = fds[0];
    dev_ = tunnel::Device::Adopt(io_.get_executor(), c, "tun-test", 1500);
    rtr_ = std::make_shared<router::Router>();
    Route(kUrl);
    lanes_->Set(kPhone, kUrl, true);
  }

  // Stop only asks the engine to end, so the loop must run until the Run coroutine has finished;
  // freeing the engine earlier would leave that coroutine with a dangling object. eng_ is null
  // when the test never called Start.
  void TearDown() override {
    if (eng_) {
      eng_->Stop();
      RunUntil([&] { return done_; });
    }
    // The engine was given the device by reference, so it goes before the device is closed.
    eng_.reset();
    (void)dev_->Close();
    ::close(phone_fd_);
  }

  // Replaces the whole table with this single route. The dialer fails every TCP dial, as these
  // tests carry UDP alone.
  void Route(const std::string& url) {
    auto up = std::make_shared<router::Upstream>();
    up->phone_ip = kPhone;
    up->label = "test";
    up->url = url;
    up->dialer = std::make_shared<proxy::DialerFunc>(
        [](std::string, std::string, Deadline) -> awaitable<Result<proxy::Conn>> { co_return Error("no tcp here"); });
    rtr_->Set(router::Table{{kPhone, up}});
  }

  // Builds the engine on the fixture's device, router and lanes and starts its Run coroutine.
  // Limits and periods are parameters so that the idle tests can shrink them to milliseconds.
  void Start(UdpLimits limits = {}, std::chrono::milliseconds sweep = 1000ms,
             std::chrono::milliseconds activity_window = 600000ms) {
    EngineOptions o;
    o.activity_window = activity_window;
    o.udp.limits = limits;
    o.udp.sweep = sweep;
    // The engine shares the object lanes_ points to now. Changing its contents later reaches the
    // engine; pointing lanes_ at a new object does so only before Start.
    o.udp.lanes = lanes_;
    o.udp.open = [this](std::string url, Deadline) -> awaitable<Result<std::unique_ptr<proxy::UdpRelay>>> {
      // Noted before the hold and the refusal, so the list counts attempts, not successes.
      opened_urls_.push_back(url);
      // Polls on a short timer instead of blocking: the loop has to keep running for the test to
      // send more datagrams and then clear the flag.
      while (hold_open_) {
        asio::steady_timer t(io_, 5ms);
        co_await t.async_wait(kUseTuple);
      }
      if (refuse_) co_return Error("socks5: command not supported", make_error_code(Errc::kRefused));
      // The state is shared between relays_ and the relay, so the test can still inspect it after
      // the engine has freed the relay. relays_ is in order of opening.
      auto st = std::make_shared<RelayState>(io_.get_executor());
      relays_.push_back(st);
      co_return std::unique_ptr<proxy::UdpRelay>(std::make_unique<FakeRelay>(st));
    };
    // The resolver stands for the fake-address table. Names carry the trailing dot of DNS, while
    // the relay is expected to see "site.test" without it; addresses not singled out here all read
    // as site.test.
    auto e = Engine::New(io_.get_executor(), *dev_, rtr_,
                         [](std::string_view ip) -> std::optional<std::string> {
                           if (ip == "198.18.0.9") return std::nullopt;  // never handed out
                           if (ip == "198.18.0.4") return "localhost.";
                           return ip == "198.18.0.3" ? "other.test." : "site.test.";
                         },
                         std::move(o),
                         [this](std::string_view ip, int change) { in_use_[std::string(ip)] += change; });
    ASSERT_TRUE(e) << e.error().message();
    eng_ = std::move(*e);
    // The completion handler runs when Run ends, by an exception as well, so TearDown does not
    // wait in vain.
    asio::co_spawn(io_, eng_->Run(), [this](std::exception_ptr) { done_ = true; });
  }

  void SendUdp(std::uint16_t sport, const std::string& dst, std::uint16_t dport, const std::string& data) {
    SendUdpFrom(kPhone, sport, dst, dport, data);
  }
  void SendUdpFrom(const std::string& src, std::uint16_t sport, const std::string& dst, std::uint16_t dport,
                   const std::string& data) {
    // 28 bytes are the 20 of an IPv4 header without options and the 8 of the UDP header; "hello"
    // makes a 33-byte buffer. The payload goes in before FinishUdp because the UDP checksum covers
    // it.
    std::vector<std::uint8_t> buf(28 + data.size());
    std::memcpy(buf.data() + 28, data.data(), data.size());
    std::size_t n = netstack::FinishUdp(buf.data(), V4(src), V4(dst), sport, dport, data.size(), 1);
    ASSERT_EQ(::send(phone_fd_, buf.data(), n, 0), static_cast<ssize_t>(n));
  }

  // One packet as the phone got it. Ports and data are filled for UDP and the type and code for
  // ICMP; the other fields keep their zeros.
  struct Got {
    std::string src;
    std::uint8_t proto = 0;
    std::uint16_t sport = 0, dport = 0;
    std::string data;
    std::uint8_t icmp_type = 0, icmp_code = 0;
  };
  // Runs the loop until `n` packets reached the phone (or a few seconds passed).
  std::vector<Got> Receive(std::size_t n) {
    std::vector<Got> out;
    // Larger than the 65535 bytes an IPv4 packet can have, so nothing is cut short.
    std::vector<std::uint8_t> buf(70000);
    RunUntil([&] {
      // Takes everything queued on each poll, so the result may hold more than n packets, and
      // fewer if the time ran out; callers therefore check the size before indexing.
      for (;;) {
        ssize_t k = ::recv(phone_fd_, buf.data(), buf.size(), 0);
        if (k <= 0) break;
        auto ip = netstack::ParseIp({buf.data(), static_cast<std::size_t>(k)});
        // Packets that do not parse are skipped and not counted towards n, so a damaged answer
        // shows up as a missing one.
        if (!ip) continue;
        Got g{ip->src.ToString(), ip->proto};
        if (ip->proto == netstack::kProtoUDP) {
          auto d = netstack::ParseUdp(*ip);  // the checksum is checked
          if (!d) continue;
          g.sport = d->src_port;
          g.dport = d->dst_port;
          g.data.assign(d->payload.begin(), d->payload.end());
        } else if (ip->proto == netstack::kProtoICMP && ip->transport.size() >= 8) {
          // Type and code are the first two bytes of the ICMP header.
          g.icmp_type = ip->transport[0];
          g.icmp_code = ip->transport[1];
        }
        out.push_back(g);
      }
      return out.size() >= n;
    });
    return out;
  }

  // Returns false when the guard time passes first, so a test wraps it in ASSERT_TRUE wherever the
  // condition must come true.
  bool RunUntil(const std::function<bool()>& cond, Clock::duration guard = 10s) {
    return RunLoopUntil(io_, cond, guard);
  }

  // ICMP type 3 is destination unreachable, and its code 3 is port unreachable.
  static bool IsPortUnreachable(const Got& g) { return g.proto == netstack::kProtoICMP && g.icmp_type == 3 && g.icmp_code == 3; }

  // Declared first and so destroyed last: the device, the engine and the relays' timers below all
  // use its executor.
  asio::io_context io_;
  int phone_fd_ = -1;
  std::unique_ptr<tunnel::Device> dev_;
  std::shared_ptr<router::Router> rtr_;
  std::shared_ptr<UdpLanes> lanes_ = std::make_shared<UdpLanes>();
  std::unique_ptr<Engine> eng_;
  bool done_ = false;
  bool hold_open_ = false, refuse_ = false;
  std::vector<std::string> opened_urls_;
  std::vector<std::shared_ptr<RelayState>> relays_;
  // Sum of the +1 and -1 changes the engine reports for each fake address; 0 means that no flow
  // holds it any more.
  std::map<std::string, int> in_use_;
};

TEST_F(UdpPathTest, DatagramsGoByNameAndAnswersComeBackFromTheFakeAddress) {
  Start();
  SendUdp(40000, "198.18.0.2", 443, "hello");
  ASSERT_TRUE(RunUntil([&] { return !relays_.empty() && !relays_[0]->sent.empty(); }));
  EXPECT_EQ(opened_urls_, std::vector<std::string>{kUrl});
  EXPECT_EQ(relays_[0]->sent[0].host, "site.test");
  EXPECT_EQ(relays_[0]->sent[0].port, 443);
  EXPECT_EQ(relays_[0]->sent[0].data, "hello");
  EXPECT_EQ(in_use_["198.18.0.2"], 1);  // the address stays taken while the flow lives

  relays_[0]->Deliver("10.77.0.2", 443, "world");
  auto got = Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].proto, netstack::kProtoUDP);
  EXPECT_EQ(got[0].src, "198.18.0.2");
  EXPECT_EQ(got[0].sport, 443);
  EXPECT_EQ(got[0].dport, 40000);
  EXPECT_EQ(got[0].data, "world");

  // A second flow of the phone, to another port, shares the association.
  SendUdp(40001, "198.18.0.3", 3478, "stun");
  ASSERT_TRUE(RunUntil([&] { return relays_[0]->sent.size() == 2; }));
  EXPECT_EQ(relays_.size(), 1u);
  EXPECT_EQ(relays_[0]->sent[1].host, "other.test");
  relays_[0]->Deliver("10.77.0.7", 3478, "binding");
  relays_[0]->Deliver("10.77.0.2", 443, "again");
  got = Receive(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].src, "198.18.0.3");
  EXPECT_EQ(got[0].dport, 40001);
  EXPECT_EQ(got[1].src, "198.18.0.2");
  EXPECT_EQ(got[1].dport, 40000);
  auto counts = eng_->UdpCountsByPhone();
  EXPECT_EQ(counts[kPhone].flows, 2);
  EXPECT_EQ(counts[kPhone].dropped, 0);
}

TEST_F(UdpPathTest, DatagramsThatAreNotCarriedGetPortUnreachableAtOnce) {
  struct Case {
    std::string name;
    std::function<void()> set_up;
    std::string dst;
  };
  // Each entry changes one thing, or just the destination, against the set-up that carries
  // datagrams in the other tests.
  std::vector<Case> cases = {
      {"lane found refusing", [this] { lanes_->Set(kPhone, kUrl, false); }, "198.18.0.2"},
      {"lane not probed yet", [this] { lanes_ = std::make_shared<UdpLanes>(); }, "198.18.0.2"},
      {"probed through another proxy", [this] { Route("socks5://10.77.0.2:1081"); }, "198.18.0.2"},
      {"an HTTP proxy", [this] { Route("http://10.77.0.2:3128"); }, "198.18.0.2"},
      {"a fake address never handed out", [] {}, "198.18.0.9"},
      {"a name for the proxy host itself", [] {}, "198.18.0.4"},
      {"not a fake address", [] {}, "10.77.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp, so the first round tears down an unused device; the last
    // round's device is left to gtest's own TearDown.
    TearDown();
    // Left true from the round before, it would let the next TearDown free the engine without
    // waiting for Run to finish.
    done_ = false;
    relays_.clear();
    opened_urls_.clear();
    SetUp();
    // After SetUp, which would overwrite the change, and before Start, which hands lanes_ to the
    // engine.
    c.set_up();
    Start();
    SendUdp(40000, c.dst, 443, "hello");
    auto got = Receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(IsPortUnreachable(got[0]));
    // The refusal has to come from the address the phone wrote to, or the phone could not match it
    // to its socket.
    EXPECT_EQ(got[0].src, c.dst);
    EXPECT_TRUE(opened_urls_.empty());
    // Refused, as a connection would be: the phone was seen, and moved nothing.
    auto act = eng_->PhoneActivity();
    ASSERT_TRUE(act.contains(kPhone));
    EXPECT_EQ(act[kPhone].bytes_up + act[kPhone].bytes_down, 0);
  }
}

TEST_F(UdpPathTest, DatagramsWaitingForTheAssociationAreBounded) {
  hold_open_ = true;
  Start();
  // Ten datagrams of two bytes, d0 to d9, arrive while the open call hangs: the default limits
  // keep four of them and drop six.
  for (int i = 0; i < 10; ++i) SendUdp(40000, "198.18.0.2", 443, "d" + std::to_string(i));
  // Waiting for all six drops before releasing the open matters: once the association is up, late
  // datagrams would pass instead of being counted as dropped.
  ASSERT_TRUE(RunUntil([&] { return eng_->UdpCountsByPhone()[kPhone].dropped == 6; }));
  hold_open_ = false;
  ASSERT_TRUE(RunUntil([&] { return !relays_.empty() && relays_[0]->sent.size() == 4; }));
  // The oldest datagrams are the ones kept, and they leave in the order they came.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(relays_[0]->sent[static_cast<std::size_t>(i)].data, "d" + std::to_string(i));
  // Once open, datagrams go straight through.
  SendUdp(40000, "198.18.0.2", 443, "later");
  ASSERT_TRUE(RunUntil([&] { return relays_[0]->sent.size() == 5; }));
  // The dropped ones were never the phone's traffic.
  EXPECT_EQ(eng_->PhoneActivity().at(kPhone).bytes_up, 4 * 2 + 5);
}

TEST_F(UdpPathTest, AProxyThatRefusesTheAssociationSwitchesTheLaneToPortUnreachable) {
  refuse_ = true;
  Start();
  SendUdp(40000, "198.18.0.2", 443, "hello");
  // The engine writes the refusal into the lanes shared with the test, which is how the test
  // notices it.
  ASSERT_TRUE(RunUntil([&] { return !lanes_->Carries(kPhone, kUrl); }));
  SendUdp(40000, "198.18.0.2", 443, "again");
  auto got = Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(IsPortUnreachable(got[0]));
  // The second datagram was answered from the lane's state, without asking the proxy again.
  EXPECT_EQ(opened_urls_.size(), 1u);
  EXPECT_EQ(in_use_["198.18.0.2"], 0);
}

TEST_F(UdpPathTest, ALaneFoundRefusingLaterLosesItsAssociationAtOnce) {
  Start();
  SendUdp(40000, "198.18.0.2", 443, "hello");
  ASSERT_TRUE(RunUntil([&] { return !relays_.empty() && relays_[0]->sent.size() == 1; }));
  lanes_->Set(kPhone, kUrl, false);
  // The lanes are plain shared state; this call makes the engine look at them again for
  // associations already open.
  eng_->UdpChanged();
  ASSERT_TRUE(RunUntil([&] { return relays_[0]->ClosedByUs(); }));
  EXPECT_EQ(eng_->UdpCountsByPhone()[kPhone].flows, 0);
  SendUdp(40000, "198.18.0.2", 443, "again");
  auto got = Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(IsPortUnreachable(got[0]));
  // Found carrying again: the next datagram opens a new association.
  lanes_->Set(kPhone, kUrl, true);
  eng_->UdpChanged();
  SendUdp(40000, "198.18.0.2", 443, "back");
  ASSERT_TRUE(RunUntil([&] { return relays_.size() == 2 && relays_[1]->sent.size() == 1; }));
}

TEST_F(UdpPathTest, AnAssociationTheProxyEndsTakesItsFlowsAndTheNextDatagramOpensAnother) {
  Start();
  SendUdp(40000, "198.18.0.2", 443, "hello");
  ASSERT_TRUE(RunUntil([&] { return !relays_.empty() && relays_[0]->sent.size() == 1; }));
  // Ended by the proxy, not refused: the lane still carries, so the flow goes but the next
  // datagram may open a new association.
  relays_[0]->End();
  ASSERT_TRUE(RunUntil([&] { return eng_->UdpCountsByPhone()[kPhone].flows == 0; }));
  SendUdp(40000, "198.18.0.2", 443, "again");
  ASSERT_TRUE(RunUntil([&] { return relays_.size() == 2 && relays_[1]->sent.size() == 1; }));
  EXPECT_EQ(relays_[1]->sent[0].data, "again");
}

TEST_F(UdpPathTest, TwoFlowsToOnePortBothWaitingGetAssociationsOfTheirOwn) {
  Start();
  SendUdp(40000, "198.18.0.2", 443, "a");
  SendUdp(40001, "198.18.0.3", 443, "b");
  // Neither flow has had an answer yet, so an answer from port 443 on a shared association could
  // belong to either; hence two relays.
  ASSERT_TRUE(RunUntil([&] { return relays_.size() == 2 && relays_[0]->sent.size() == 1 && relays_[1]->sent.size() == 1; }));
  // Both answers come from one sender (two names of one server): each relay's is its own flow's.
  auto of_a = relays_[0]->sent[0].data == "a" ? relays_[0] : relays_[1];
  auto of_b = of_a == relays_[0] ? relays_[1] : relays_[0];
  of_b->Deliver("10.77.0.2", 443, "to b");
  of_a->Deliver("10.77.0.2", 443, "to a");
  auto got = Receive(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& g : got) {
    EXPECT_EQ(g.data, g.dport == 40000 ? "to a" : "to b");
    EXPECT_EQ(g.src, g.dport == 40000 ? "198.18.0.2" : "198.18.0.3");
  }
}

TEST_F(UdpPathTest, AnAnswerThatCouldBeEitherFlowsIsDroppedAndTheWaitingFlowMovesToAnAssociationOfItsOwn) {
  Start();
  SendUdp(40000, "198.18.0.2", 443, "a");
  ASSERT_TRUE(RunUntil([&] { return relays_.size() == 1 && relays_[0]->sent.size() == 1; }));
  relays_[0]->Deliver("10.77.0.2", 443, "to a");
  ASSERT_EQ(Receive(1).size(), 1u);
  // other.test joins the association (site.test knows its sender) but is served from the same
  // address: its answer cannot be told from site.test's.
  SendUdp(40001, "198.18.0.3", 443, "b");
  ASSERT_TRUE(RunUntil([&] { return relays_[0]->sent.size() == 2; }));
  relays_[0]->Deliver("10.77.0.2", 443, "a or b");
  // The ambiguous answer is counted as dropped, not handed to a guessed flow.
  ASSERT_TRUE(RunUntil([&] { return eng_->UdpCountsByPhone()[kPhone].dropped == 1; }));
  // Its next datagram goes through an association of its own, whose answers are its alone.
  SendUdp(40001, "198.18.0.3", 443, "b again");
  ASSERT_TRUE(RunUntil([&] { return relays_.size() == 2 && relays_[1]->sent.size() == 1; }));
  EXPECT_EQ(relays_[1]->sent[0].data, "b again");
  relays_[1]->Deliver("10.77.0.2", 443, "to b");
  relays_[0]->Deliver("10.77.0.2", 443, "to a again");
  auto got = Receive(2);
  ASSERT_EQ(got.size(), 2u);
  // The answers may arrive in either order, so each is checked by the phone port it came to.
  for (const auto& g : got) EXPECT_EQ(g.data, g.dport == 40000 ? "to a again" : "to b");
  EXPECT_EQ(eng_->UdpCountsByPhone()[kPhone].flows, 2);
}

TEST_F(UdpPathTest, TheAssociationClosesWhenItsLastFlowIdlesOut) {
  UdpLimits l;
  l.idle = 200ms;
  // Port 443 has an idle limit of its own. The flows here go to 443 and 53, so both limits have to
  // be short for the association to close.
  l.idle_443 = 200ms;
  Start(l, 20ms);
  SendUdp(40000, "198.18.0.2", 443, "a");
  SendUdp(40001, "198.18.0.3", 53, "b");
  ASSERT_TRUE(RunUntil([&] { return relays_.size() == 1 && relays_[0]->sent.size() == 2; }));
  EXPECT_EQ(in_use_["198.18.0.3"], 1);
  // Nothing is sent after the wait above, so both flows pass 200 ms of silence and a sweep, every
  // 20 ms, finds them.
  ASSERT_TRUE(RunUntil([&] { return relays_[0]->ClosedByUs(); }));
  EXPECT_EQ(eng_->UdpCountsByPhone()[kPhone].flows, 0);
  EXPECT_EQ(in_use_["198.18.0.2"], 0);
  EXPECT_EQ(in_use_["198.18.0.3"], 0);
}

// A phone that only speaks UDP (QUIC) is as busy as one that browses over TCP: its datagrams both
// ways are its bytes, make a rate and keep it seen, though no connection starts or ends.
TEST_F(UdpPathTest, CarriedDatagramsAreThePhonesTrafficAndKeepItSeen) {
  Start();
  SendUdp(40000, "198.18.0.2", 443, "hello");
  ASSERT_TRUE(RunUntil([&] { return !relays_.empty() && relays_[0]->sent.size() == 1; }));
  const Time opened = eng_->PhoneActivity().at(kPhone).last_seen;
  // up starts at the 5 bytes of "hello", and sent at that one datagram.
  std::int64_t up = 5, down = 0;
  std::size_t sent = 1;
  Activity during;
  // Datagrams of known sizes both ways, a few tens of milliseconds apart, until last seen moved on.
  const auto guard = Clock::now() + 60s;
  for (std::size_t i = 0;; ++i) {
    // The sizes vary so that a miscount cannot cancel out: 100, 137, 174 and so on, wrapping
    // within 100 to 1199. The answers run from 50 to 1249 in the same way.
    std::string d(100 + i * 37 % 1100, 'u');
    SendUdp(40000, "198.18.0.2", 443, d);
    up += static_cast<std::int64_t>(d.size());
    ++sent;
    ASSERT_TRUE(RunUntil([&] { return relays_[0]->sent.size() == sent; }));
    std::string a(50 + i * 53 % 1200, 'd');
    relays_[0]->Deliver("10.77.0.2", 443, a);
    auto got = Receive(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].data, a);
    down += static_cast<std::int64_t>(a.size());
    // The condition never holds, so this just runs the loop for 20 ms to space the datagrams out.
    RunUntil([] { return false; }, 20ms);
    during = eng_->PhoneActivity().at(kPhone);
    if (during.last_seen.UnixMillis() - opened.UnixMillis() >= 1000) break;
    ASSERT_LT(Clock::now(), guard) << "last seen stayed at the association's start";
  }
  Activity a = eng_->PhoneActivity().at(kPhone);
  EXPECT_EQ(a.bytes_up, up);
  EXPECT_EQ(a.bytes_down, down);
  EXPECT_EQ(a.conns, 0);
  // A whole second has passed with datagrams in it: the rate shows them.
  ASSERT_TRUE(RunUntil([&] {
    a = eng_->PhoneActivity().at(kPhone);
    return a.rate_up > 0 && a.rate_down > 0;
  })) << a.rate_up << " up, " << a.rate_down << " down";
  // Nothing moves any more: the rate comes down to zero, the totals stay.
  ASSERT_TRUE(RunUntil([&] {
    a = eng_->PhoneActivity().at(kPhone);
    return a.rate_up == 0 && a.rate_down == 0;
  }, 20s)) << a.rate_up << " up, " << a.rate_down << " down";
  EXPECT_EQ(a.bytes_up, up);
  EXPECT_EQ(a.bytes_down, down);
}

// The lane is removed while the phone's flows still carry (before the engine hears of it): the
// phone stays known, and counted, as long as its association is open, and is forgotten once its
// flows idled out, as one whose connections closed.
TEST_F(UdpPathTest, APhoneWhoseFlowsIdleOutIsForgottenLikeOneWhoseConnectionsClosed) {
  UdpLimits l;
  l.idle = 300ms;
  l.idle_443 = 300ms;
  // The 200 ms window is shorter than the 800 ms of traffic below, so the phone is kept by its
  // open association and not by the window.
  Start(l, 20ms, 200ms);
  SendUdp(40000, "198.18.0.2", 443, "hello");
  ASSERT_TRUE(RunUntil([&] { return !relays_.empty() && relays_[0]->sent.size() == 1; }));
  rtr_->Set(router::Table{});
  // Sources without a route, refused now and then, sweep the record meanwhile.
  int stranger = 1;
  auto refused_stranger = [&] {
    SendUdpFrom("10.9.9." + std::to_string(stranger++ % 200 + 1), 40000, "198.18.0.2", 443, "x");
  };
  std::int64_t up = 5, down = 0;
  bool kept = true;
  const auto start = Clock::now();
  // Runs well past the 300 ms idle limit; the steady datagrams keep the flow alive. sent starts at
  // 2 because "hello" was the first.
  for (std::size_t sent = 2; Clock::now() - start < 800ms; ++sent) {
    SendUdp(40000, "198.18.0.2", 443, "more");
    up += 4;
    ASSERT_TRUE(RunUntil([&] { return relays_[0]->sent.size() == sent; }));
    relays_[0]->Deliver("10.77.0.2", 443, "answer");
    ASSERT_EQ(Receive(1).size(), 1u);
    down += 6;
    refused_stranger();
    // Taken off the socket here, or the next round's Receive would return it in place of the
    // relay's answer.
    Receive(1);  // its ICMP answer
    // Carrying on past a lapse is what would write into a forgotten phone's counts.
    kept = kept && eng_->PhoneActivity().contains(kPhone);
  }
  EXPECT_TRUE(kept) << "forgotten while its association is open";
  auto a = eng_->PhoneActivity()[kPhone];
  EXPECT_EQ(a.bytes_up, up);
  EXPECT_EQ(a.bytes_down, down);
  ASSERT_TRUE(RunUntil([&] { return relays_[0]->ClosedByUs(); }));
  ASSERT_TRUE(RunUntil([&] {
    // The record is swept when a source is refused, so each poll sends another stranger; waiting
    // alone need not make the phone disappear.
    refused_stranger();
    Receive(1);
    return !eng_->PhoneActivity().contains(kPhone);
  })) << "still known with its flows gone";
}

TEST_F(UdpPathTest, StoppingClosesEveryAssociation) {
  Start();
  SendUdp(40000, "198.18.0.2", 443, "hello");
  ASSERT_TRUE(RunUntil([&] { return !relays_.empty() && relays_[0]->sent.size() == 1; }));
  eng_->Stop();
  // The association and the address are checked after Run has ended, when the engine has finished
  // its closing.
  ASSERT_TRUE(RunUntil([&] { return done_; }));
  EXPECT_TRUE(relays_[0]->ClosedByUs());
  EXPECT_EQ(in_use_["198.18.0.2"], 0);
}

}  // namespace
}  // namespace tw::engine
