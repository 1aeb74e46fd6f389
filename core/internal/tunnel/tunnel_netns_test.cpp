// Real TUN devices, inside a network namespace that each test creates and removes: the
// interface with its address, peer and fake-range route, unit numbers, a failing address step,
// and packets both ways between the kernel and the device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/base/process.h"
#include "core/logx/logx.h"
#include "core/internal/tunnel/tunnel.h"
#include "testing/netns.h"

namespace tw::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// An IPv4 packet around a payload of the given protocol.
Bytes Ipv4(std::uint8_t proto, const char* src, const char* dst, const Bytes& payload) {
  Bytes p(20);
  p[0] = 0x45;
  Put16(p, 2, static_cast<std::uint16_t>(20 + payload.size()));
  p[8] = 64;
  p[9] = proto;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  Put16(p, 10, Checksum(p.data(), 20));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

std::string DstOf(const Bytes& p) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &p[16], buf, sizeof buf);
  return buf;
}

template <typename T>
awaitable<void> Deliver(std::shared_ptr<std::promise<T>> p, awaitable<T> a) {
  p->set_value(co_await std::move(a));
}

class TunnelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace and TUN devices in it";
    // This thread now lives in the namespace: devices, sockets and the tools it starts.
    auto why = netns_.Enter("twtun");
    ASSERT_EQ(why, "");
    ns_ = netns_.Name();
    logx::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
    loop_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The loop first, so that no coroutine still uses a device when it goes.
    io_.stop();
    if (loop_.joinable()) loop_.join();
    devices_.clear();
    logx::ResetSink();
    netns_.Leave();
  }

  Device& OpenDevice(const std::string& name, const std::string& addr = "10.84.0.1", int mtu = 1400,
               DeviceOptions opts = {}) {
    SystemRunner runner;
    auto dev = tunnel::Open(io_.get_executor(), name, addr, "10.84.0.2", mtu, runner, PlatformCreator(opts));
    EXPECT_TRUE(dev.Ok()) << dev.error().message();
    if (!dev.Ok()) throw std::runtime_error("open failed");
    devices_.push_back(std::move(dev).value());
    return *devices_.back();
  }

  static std::string Show(std::vector<std::string> argv) {
    auto out = RunOutput(std::move(argv));
    return out.Ok() ? *out : "FAILED: " + out.error().message();
  }
  static bool Exists(const std::string& ifname) { return RunOutput({"ip", "link", "show", ifname}).Ok(); }

  // Plays `to` and answers one ping to it.
  void PingAndAnswer(Device& dev, const std::string& to);

  std::vector<std::string> Logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Reads packets on the loop until one goes to `dst`, the way the engine drains the device.
  Bytes ReadTo(Device& dev, const std::string& dst, std::size_t room = 2000) {
    auto p = std::make_shared<std::promise<Result<Bytes>>>();
    auto f = p->get_future();
    auto drain = [](Device& d, std::string want, std::size_t room) -> awaitable<Result<Bytes>> {
      Bytes buf(room);
      for (;;) {
        auto n = d.TryRead(buf);
        if (!n) co_return std::move(n).error();
        if (*n > buf.size()) co_return Error("read claims more than its buffer");
        if (*n == 0) {
          auto st = co_await d.WaitReadable();
          if (!st) co_return std::move(st).error();
          continue;
        }
        Bytes pkt(buf.begin(), buf.begin() + static_cast<long>(*n));
        if ((pkt[0] >> 4) == 4 && DstOf(pkt) == want) co_return pkt;  // others: IPv6 chatter
      }
    };
    asio::co_spawn(io_, Deliver(p, drain(dev, dst, room)), asio::detached);
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no packet to " << dst;
      (void)dev.Close();
      return {};
    }
    auto r = f.get();
    EXPECT_TRUE(r.Ok()) << r.error().message();
    return r.Ok() ? *r : Bytes{};
  }

  testbed::ThreadNetns netns_;
  std::string ns_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread loop_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TunnelNetns, TheInterfaceLivesExactlyAsLongAsTheDevice) {
  Device& dev = OpenDevice("utun");
  EXPECT_EQ(dev.Name(), "utun0");
  EXPECT_EQ(dev.MTU(), 1400);

  const std::string link = Show({"ip", "-o", "link", "show", "utun0"});
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(link.find("qlen 4096"), std::string::npos) << link;
  EXPECT_TRUE(dev.Offloads());
  EXPECT_EQ(dev.MaxPacket(), kMaxOffloadPacket);
  const std::string addr = Show({"ip", "-o", "-4", "addr", "show", "dev", "utun0"});
  EXPECT_NE(addr.find("inet 10.84.0.1 peer 10.84.0.2/32"), std::string::npos) << addr;
  const std::string route = Show({"ip", "route", "show", "198.18.0.0/15"});
  EXPECT_NE(route.find("198.18.0.0/15 dev utun0"), std::string::npos) << route;
  const std::string to_fake = Show({"ip", "route", "get", "198.18.0.2"});
  EXPECT_NE(to_fake.find("dev utun0"), std::string::npos) << to_fake;

  auto log = Logged();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("INFO  tun: opened utun0 (mtu 1400)"), std::string::npos) << log[0];

  ASSERT_TRUE(dev.Close().Ok());
  EXPECT_FALSE(Exists("utun0"));
  EXPECT_EQ(Show({"ip", "route", "show", "198.18.0.0/15"}), "");
}

TEST_F(TunnelNetns, UnitNumbersAndTheSecondRoute) {
  EXPECT_EQ(OpenDevice("utun").Name(), "utun0");
  EXPECT_EQ(OpenDevice("utun", "10.85.0.1").Name(), "utun1");
  EXPECT_EQ(OpenDevice("utun7", "10.86.0.1").Name(), "utun7");
  // The fake range was routed into utun0 already: the later route steps only warn.
  int warnings = 0;
  for (const auto& l : Logged()) {
    if (l.find("WARN  tun: add fake-ip route failed (non-fatal for skeleton): ip [route add 198.18.0.0/15 dev utun") !=
        std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(Exists("utun0") && Exists("utun1") && Exists("utun7"));
}

// The real tools, except that the address step fails the way `ip` does on a clash.
class AddressClash final : public Runner {
 public:
  ProcessOutput Run(const Command& cmd) override {
    if (cmd.argv.size() > 1 && cmd.argv[0] == "ip" && cmd.argv[1] == "addr") {
      ProcessOutput out;
      out.out = "Error: ipv4: Address already assigned.\n";
      out.exit_code = 2;
      out.error = Error("exit status 2");
      return out;
    }
    return SystemRunner().Run(cmd);
  }
};

TEST_F(TunnelNetns, AFailingAddressStepLeavesNothing) {
  auto invalid = tunnel::Open(io_.get_executor(), "utun", "999.1.1.1", "10.84.0.2", 1500);
  ASSERT_FALSE(invalid.Ok());
  EXPECT_EQ(invalid.error().message(), "configure tun utun0: invalid address \"999.1.1.1\"");
  EXPECT_FALSE(Exists("utun0"));

  AddressClash clash;
  auto refused = tunnel::Open(io_.get_executor(), "utun", "10.84.0.1", "10.84.0.2", 1500, clash);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.error().message(),
            "configure tun utun0: ip [addr add 10.84.0.1 peer 10.84.0.2 dev utun0]: exit status 2: Error: ipv4: Address "
            "already assigned.\n");
  EXPECT_FALSE(Exists("utun0"));

  auto bad_name = tunnel::Open(io_.get_executor(), "a-name-far-too-long-for-linux", "10.84.0.1", "10.84.0.2", 1500);
  ASSERT_FALSE(bad_name.Ok());
  EXPECT_EQ(bad_name.error().message().rfind("create tun \"a-name-far-too-long-for-linux\": ", 0), 0u)
      << bad_name.error().message();
  auto bad_mtu = tunnel::Open(io_.get_executor(), "utun", "10.84.0.1", "10.84.0.2", 70000);
  ASSERT_FALSE(bad_mtu.Ok());
  EXPECT_EQ(bad_mtu.error().message(), "create tun \"utun\": set mtu 70000: Invalid argument");
  EXPECT_FALSE(Exists("utun0"));
}

TEST_F(TunnelNetns, TheKernelsPacketIsReadAndOurReplyIsTakenIn) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "with offloads" : "without offloads");
    Device& dev = OpenDevice("utun", "10.84.0.1", 1400, {offload});
    EXPECT_EQ(dev.Offloads(), offload);
    PingAndAnswer(dev, "198.18.0.5");
    ASSERT_TRUE(dev.Close().Ok());  // and with it the fake-range route, for the next round
  }
}

void TunnelNetns::PingAndAnswer(Device& dev, const std::string& to) {
  // ping runs beside us; we play 198.18.0.5 and answer its echo request.
  auto ping = std::async(std::launch::async, [ns = ns_, to] {
    return RunOutput({"ip", "netns", "exec", ns, "ping", "-n", "-c", "1", "-W", "5", to});
  });
  Bytes req = ReadTo(dev, to);
  ASSERT_GE(req.size(), 28u);
  EXPECT_EQ(req[9], 1);   // ICMP
  EXPECT_EQ(req[20], 8);  // echo request
  const std::size_t ihl = (req[0] & 0xF) * 4u;

  Bytes reply = req;
  std::copy(req.begin() + 12, req.begin() + 16, reply.begin() + 16);
  std::copy(req.begin() + 16, req.begin() + 20, reply.begin() + 12);
  reply[ihl] = 0;  // echo reply
  Put16(reply, ihl + 2, 0);
  Put16(reply, ihl + 2, Checksum(&reply[ihl], reply.size() - ihl));
  Put16(reply, 10, 0);
  Put16(reply, 10, Checksum(reply.data(), ihl));
  ASSERT_TRUE(dev.TryWrite(reply).Ok());

  auto out = ping.get();
  ASSERT_TRUE(out.Ok()) << out.error().message();
  EXPECT_NE(out->find("1 received"), std::string::npos) << *out;
}

std::string SrcOf(const Bytes& p) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &p[12], buf, sizeof buf);
  return buf;
}

// Sends five datagrams into the fake range from each source (an address it adds to lo) and reads
// them back from the queues: source -> index of the one queue all of its datagrams arrived on.
std::map<std::string, int> QueueOfEach(const std::vector<std::string>& sources, const std::vector<Device*>& queues) {
  std::map<std::string, int> out;
  for (const auto& src : sources) {
    auto added = RunOutput({"ip", "addr", "replace", src + "/32", "dev", "lo"});
    EXPECT_TRUE(added.Ok()) << src;
  }
  EXPECT_TRUE(RunOutput({"ip", "link", "set", "lo", "up"}).Ok());
  for (const auto& src : sources) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << src;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "198.18.0.7", &to.sin_addr);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1) << src;
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::map<std::string, std::map<int, int>> seen;  // source -> queue -> datagrams
  for (std::size_t q = 0; q < queues.size(); ++q) {
    Bytes buf(2000);
    for (;;) {
      auto n = queues[q]->TryRead(buf);
      EXPECT_TRUE(n.Ok()) << n.error().message();
      if (!n.Ok() || *n == 0) break;
      if ((buf[0] >> 4) != 4 || buf[9] != 17) continue;  // IPv6 chatter and the like
      ++seen[SrcOf(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)))][static_cast<int>(q)];
    }
  }
  for (const auto& src : sources) {
    auto& where = seen[src];
    EXPECT_EQ(where.size(), 1u) << src << " arrived on more than one queue, or on none";
    if (where.empty()) continue;
    EXPECT_EQ(where.begin()->second, 5) << src;
    out[src] = where.begin()->first;
  }
  return out;
}

TEST_F(TunnelNetns, EachSourceKeepsToOneQueueAndNeighboursSpread) {
  DeviceOptions opts;
  opts.queues = 2;
  Device& dev = OpenDevice("utun", "10.84.0.1", 1400, opts);
  ASSERT_EQ(dev.SpareQueues(), 1u) << "no second queue: " << ::testing::PrintToString(Logged());
  auto second = dev.TakeQueue(io_.get_executor());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dev.TakeQueue(io_.get_executor()), nullptr);

  // Not placed: neighbouring addresses alternate, so a handful of phones spread over every queue.
  const std::vector<std::string> sources = {"10.99.0.2", "10.99.0.3", "10.99.0.4", "10.99.0.5"};
  auto queue = QueueOfEach(sources, {&dev, second.get()});
  ASSERT_EQ(queue.size(), sources.size());
  for (std::size_t i = 1; i < sources.size(); ++i) EXPECT_NE(queue[sources[i]], queue[sources[i - 1]]) << sources[i];
}

TEST_F(TunnelNetns, PlacedPhonesShareTheQueuesEvenlyAndKeepTheirs) {
  DeviceOptions opts;
  opts.queues = 2;
  Device& dev = OpenDevice("utun", "10.84.0.1", 1400, opts);
  auto second = dev.TakeQueue(io_.get_executor());
  ASSERT_NE(second, nullptr) << ::testing::PrintToString(Logged());
  const std::vector<Device*> queues = {&dev, second.get()};

  // Even addresses all: by address alone they would share one queue.
  dev.PlacePhones({"10.99.0.2", "10.99.0.4", "10.99.0.6", "10.99.0.8"});
  auto first = QueueOfEach({"10.99.0.2", "10.99.0.4", "10.99.0.6", "10.99.0.8", "10.99.0.10"}, queues);
  ASSERT_EQ(first.size(), 5u);
  int on_second = first["10.99.0.2"] + first["10.99.0.4"] + first["10.99.0.6"] + first["10.99.0.8"];
  EXPECT_EQ(on_second, 2) << "four phones on two queues";
  EXPECT_EQ(first["10.99.0.10"], 0) << "one not placed goes where its address says";
  // The device says where each placed phone's packets go, before any arrives.
  for (const char* p : {"10.99.0.2", "10.99.0.4", "10.99.0.6", "10.99.0.8"}) {
    EXPECT_EQ(dev.PlacedQueue(p), static_cast<std::size_t>(first[p])) << p;
  }
  EXPECT_EQ(dev.PlacedQueue("10.99.0.10"), std::nullopt) << "not placed: the kernel's choice";

  // A new list: both phones of one queue gone, two new. The ones placed before keep their queue,
  // also those gone from the list (their open connections live in its engine); the new ones go
  // where the listed phones are fewest: the emptied queue.
  std::vector<std::string> others;  // the two not on 10.99.0.2's queue
  for (const char* p : {"10.99.0.4", "10.99.0.6", "10.99.0.8"}) {
    if (first[p] != first["10.99.0.2"]) others.push_back(p);
  }
  ASSERT_EQ(others.size(), 2u);
  dev.PlacePhones({others[0], others[1], "10.99.0.10", "10.99.0.12"});
  auto again = QueueOfEach({"10.99.0.2", "10.99.0.4", "10.99.0.6", "10.99.0.8", "10.99.0.10", "10.99.0.12"}, queues);
  ASSERT_EQ(again.size(), 6u);
  for (const char* kept : {"10.99.0.2", "10.99.0.4", "10.99.0.6", "10.99.0.8"}) {
    EXPECT_EQ(again[kept], first[kept]) << kept;
  }
  EXPECT_EQ(again["10.99.0.10"], first["10.99.0.2"]);
  EXPECT_EQ(again["10.99.0.12"], first["10.99.0.2"]);
}

// The status names a phone's engine by its queue: the i-th queue taken must be the kernel's queue i.
TEST_F(TunnelNetns, QueuesAreTakenInTheKernelsOrder) {
  DeviceOptions opts;
  opts.queues = 3;
  Device& dev = OpenDevice("utun", "10.84.0.1", 1400, opts);
  auto second = dev.TakeQueue(io_.get_executor());
  auto third = dev.TakeQueue(io_.get_executor());
  ASSERT_NE(third, nullptr) << ::testing::PrintToString(Logged());
  const std::vector<std::string> phones = {"10.99.0.2", "10.99.0.4", "10.99.0.6"};
  dev.PlacePhones(phones);
  auto queue = QueueOfEach(phones, {&dev, second.get(), third.get()});
  ASSERT_EQ(queue.size(), 3u);
  std::set<int> used;
  for (const auto& p : phones) {
    EXPECT_EQ(dev.PlacedQueue(p), static_cast<std::size_t>(queue[p])) << p;
    used.insert(queue[p]);
  }
  EXPECT_EQ(used.size(), 3u) << "one phone per queue";
}

TEST_F(TunnelNetns, AskedForMoreQueuesThanTheKernelGivesItKeepsOneThatWorks) {
  DeviceOptions opts;
  opts.queues = 300;  // the kernel gives one device 256
  Device& dev = OpenDevice("utun", "10.84.0.1", 1400, opts);
  EXPECT_EQ(dev.SpareQueues(), 0u);
  bool said = false;
  for (const auto& l : Logged()) said = said || l.find("INFO  tun: one queue: ") != std::string::npos;
  EXPECT_TRUE(said) << ::testing::PrintToString(Logged());
  dev.PlacePhones({"10.99.0.2"});  // nothing to place on

  auto ping = std::async(std::launch::async, [ns = ns_] {
    return RunOutput({"ip", "netns", "exec", ns, "ping", "-n", "-c", "1", "-W", "1", "198.18.0.9"});
  });
  EXPECT_FALSE(ReadTo(dev, "198.18.0.9").empty());
  (void)ping.get();
}

TEST_F(TunnelNetns, APacketBiggerThanTheBufferComesBackCut) {
  Device& dev = OpenDevice("utun");
  auto ping = std::async(std::launch::async, [ns = ns_] {
    return RunOutput({"ip", "netns", "exec", ns, "ping", "-n", "-c", "1", "-W", "1", "-s", "1000", "198.18.0.9"});
  });
  // The engine sizes its buffer for the biggest packet; were it short, the kernel cuts the packet
  // and says so, rather than claiming more than the buffer holds.
  Bytes cut = ReadTo(dev, "198.18.0.9", 100);
  EXPECT_EQ(cut.size(), 100u);
  (void)ping.get();
}

TEST_F(TunnelNetns, ADatagramWeWriteReachesASocket) {
  Device& dev = OpenDevice("utun");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // in the namespace, like the device
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "10.84.0.1", &a.sin_addr);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen), 0);

  const std::string text = "from the fake range";
  Bytes udp(8);
  Put16(udp, 0, 5353);
  Put16(udp, 2, ntohs(a.sin_port));
  Put16(udp, 4, static_cast<std::uint16_t>(8 + text.size()));  // checksum 0: none, allowed over IPv4
  udp.insert(udp.end(), text.begin(), text.end());
  Bytes pkt = Ipv4(17, "198.18.0.7", "10.84.0.1", udp);
  Bytes framed(4, 0);  // room in front, as Write callers leave it
  framed.insert(framed.end(), pkt.begin(), pkt.end());
  std::vector<std::span<const std::uint8_t>> bufs = {framed};
  auto p = std::make_shared<std::promise<Result<std::size_t>>>();
  auto f = p->get_future();
  asio::co_spawn(io_, Deliver(p, dev.Write(bufs, 4)), asio::detached);
  auto n = f.get();
  ASSERT_TRUE(n.Ok()) << n.error().message();
  EXPECT_EQ(*n, 1u);

  char buf[256];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  ::close(fd);
  ASSERT_GT(got, 0) << "nothing arrived: " << std::strerror(errno);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), text);
  char src[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
  EXPECT_EQ(std::string(src), "198.18.0.7");
  EXPECT_EQ(ntohs(from.sin_port), 5353);
}

TEST_F(TunnelNetns, CloseEndsAWaitingRead) {
  Device& dev = OpenDevice("utun");
  Bytes storage(1600);
  std::vector<std::span<std::uint8_t>> bufs = {storage};
  std::vector<std::size_t> sizes(1);
  auto p = std::make_shared<std::promise<Result<std::size_t>>>();
  auto f = p->get_future();
  // Waits for a packet to an address nobody sends to; anything else would end the read early.
  auto wait_quiet = [](Device& d, std::span<std::span<std::uint8_t>> b, std::span<std::size_t> s)
      -> awaitable<Result<std::size_t>> {
    for (;;) {
      auto n = co_await d.Read(b, s, 4);
      if (!n) co_return n;
    }
  };
  asio::co_spawn(io_, Deliver(p, wait_quiet(dev, bufs, sizes)), asio::detached);
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(dev.Close().Ok());
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.error().message().find("device closed"), std::string::npos) << r.error().message();
  EXPECT_FALSE(Exists("utun0"));
}

}  // namespace
}  // namespace tw::tunnel
