// The tunnel without root: the system commands of both platforms as recorded argument lists,
// Open's rules, and the device's reads and writes over a datagram socket pair that stands in for
// the kernel.
#include "core/internal/tunnel/tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/logx/logx.h"

namespace tw::tunnel {
namespace {

using Argv = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

const Bytes kV4 = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 84, 0, 2, 198, 18, 0, 2};
// Just the first 8 bytes of an IPv6 header. That is enough here, as what sets it apart from kV4 is
// the version nibble 6 in the first byte.
const Bytes kV6 = {0x60, 0, 0, 0, 0, 0, 17, 64};

class TunnelLogged : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::SetSink([this](std::string_view l) {
      // Cuts up to and including the first space, where the time of day ends. In a line without a
      // space, find gives npos, and npos + 1 wraps to 0, so nothing is cut.
      l.remove_prefix(l.find(' ') + 1);
      while (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      lines_.emplace_back(l);
    });
  }
  // The sink holds a pointer to this fixture, so it has to go before the fixture does; a later log
  // line would otherwise write into a destroyed vector.
  void TearDown() override { logx::ResetSink(); }
  std::vector<std::string> lines_;  // without the time of day and the line end
};

// Drops the fatal flags, so that the planned steps compare directly with the argument lists a
// RecordingRunner collects.
std::vector<Argv> Argvs(const std::vector<Step>& steps) {
  std::vector<Argv> out;
  for (const auto& s : steps) out.push_back(s.argv);
  return out;
}

TEST(TunnelCommands, ArgumentListsPerPlatform) {
  struct Case {
    Platform platform;
    std::vector<Argv> want;
    // Runs parallel to want: fatal[i] tells whether a failure of want[i] ends Configure. The route
    // step is the one that may fail on both platforms.
    std::vector<bool> fatal;
  };
  const Case cases[] = {
      {Platform::kDarwin,
       {{"ifconfig", "utun4", "inet", "10.84.0.1", "10.84.0.2", "up"},
        {"route", "-q", "-n", "add", "-inet", "198.18.0.0/15", "-interface", "utun4"}},
       {true, false}},
      {Platform::kLinux,
       {{"ip", "addr", "add", "10.84.0.1", "peer", "10.84.0.2", "dev", "utun4"},
        {"ip", "link", "set", "dev", "utun4", "txqueuelen", "4096", "up"},
        {"ip", "route", "add", "198.18.0.0/15", "dev", "utun4"}},
       {true, true, false}},
  };
  for (const auto& c : cases) {
    const auto steps = ConfigureSteps(c.platform, "utun4", "10.84.0.1", "10.84.0.2");
    EXPECT_EQ(Argvs(steps), c.want);
    std::vector<bool> fatal;
    for (const auto& s : steps) fatal.push_back(s.fatal);
    EXPECT_EQ(fatal, c.fatal);

    // The same list again, now through Configure. With no Expect set, the recorded commands
    // succeed, so this also proves that Configure runs the full list in order.
    RecordingRunner r;
    ASSERT_TRUE(Configure(r, c.platform, "utun4", "10.84.0.1", "10.84.0.2").Ok());
    EXPECT_EQ(r.Commands(), c.want);
  }
}

TEST_F(TunnelLogged, FailingStepsPerPlatform) {
  struct Case {
    Platform platform;
    // Matched as the beginning of the argument list: {"ip", "addr"} hits "ip addr add ..." and
    // leaves "ip link" and "ip route" to succeed.
    Argv fail;  // the command that exits 1
    std::string out;
    std::string error;          // empty: Configure succeeds
    // Shows where Configure stopped. On Linux a failing address step gives 1, a failing link step
    // 2, and a failing route step 3 with success, since the route is last and not fatal.
    std::size_t commands_run;
    std::string warning;        // the WARN line, if any
  };
  const Case cases[] = {
      {Platform::kDarwin, {"ifconfig"}, "ifconfig: ioctl (SIOCAIFADDR): File exists\n",
       "ifconfig [utun4 inet 10.84.0.1 10.84.0.2 up]: exit status 1: ifconfig: ioctl (SIOCAIFADDR): File exists\n", 1,
       ""},
      {Platform::kDarwin, {"route"}, "route: writing to routing socket: File exists\n", "", 2,
       "WARN  tun: add fake-ip route failed (non-fatal for skeleton): route [-q -n add -inet 198.18.0.0/15 -interface "
       "utun4]: exit status 1: route: writing to routing socket: File exists"},
      {Platform::kLinux, {"ip", "addr"}, "Error: ipv4: Address already assigned.\n",
       "ip [addr add 10.84.0.1 peer 10.84.0.2 dev utun4]: exit status 1: Error: ipv4: Address already assigned.\n", 1,
       ""},
      {Platform::kLinux, {"ip", "link"}, "", "ip [link set dev utun4 txqueuelen 4096 up]: exit status 1: ", 2, ""},
      {Platform::kLinux, {"ip", "route"}, "RTNETLINK answers: File exists\n", "", 3,
       "WARN  tun: add fake-ip route failed (non-fatal for skeleton): ip [route add 198.18.0.0/15 dev utun4]: exit "
       "status 1: RTNETLINK answers: File exists"},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so a warning left by the Darwin route case would otherwise show
    // up in the cases after it.
    lines_.clear();
    RecordingRunner r;
    r.Expect(c.fail, {c.out, 1});
    auto st = Configure(r, c.platform, "utun4", "10.84.0.1", "10.84.0.2");
    if (c.error.empty()) {
      EXPECT_TRUE(st.Ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.Ok());
      EXPECT_EQ(st.error().message(), c.error);
      // The message joins command, status and tool output into one text. The bare exit status must
      // stay reachable as the cause, for callers that want it without parsing.
      ASSERT_NE(st.error().Cause(), nullptr);
      EXPECT_EQ(st.error().Cause()->message(), "exit status 1");
    }
    EXPECT_EQ(r.Commands().size(), c.commands_run) << c.fail[0];
    if (c.warning.empty()) {
      EXPECT_TRUE(lines_.empty());
    } else {
      EXPECT_EQ(lines_, std::vector<std::string>{c.warning});
    }
  }
}

TEST(TunnelCommands, OnlyPlainAddressesReachTheTools) {
  const std::pair<std::string, std::string> cases[] = {
      {"-alias", "10.84.0.2"}, {"10.84.0.1", "delete"},   {"10.84.0.1 up", "10.84.0.2"},
      {"", "10.84.0.2"},       {"10.84.0.1", "::1"},      {"10.84.0.256", "10.84.0.2"},
  };
  for (const auto& [addr, peer] : cases) {
    for (auto p : {Platform::kLinux, Platform::kDarwin}) {
      RecordingRunner r;
      auto st = Configure(r, p, "utun4", addr, peer);
      ASSERT_FALSE(st.Ok()) << addr << " " << peer;
      EXPECT_EQ(st.error().message().rfind("invalid address \"", 0), 0u) << st.error().message();
      // The check of both addresses comes before the first command. Were the peer checked later, a
      // bad one could leave the interface half configured.
      EXPECT_TRUE(r.Commands().empty());
    }
  }
}

TEST(TunnelNames, UtunUnits) {
  // The unit is the number in the name plus one, because 0 means that the system picks: "utun"
  // gives 0, "utun0" gives 1, "utun12" gives 13. Leading zeros are accepted, so "utun007" gives 8,
  // and 99999999999 is refused because it does not fit 32 bits.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"utun", 0}, {"utun0", 1}, {"utun12", 13}, {"utun007", 8},
      {"tun0", std::nullopt}, {"utunx", std::nullopt}, {"utun-1", std::nullopt}, {"utun1a", std::nullopt},
      {"", std::nullopt}, {"utun99999999999", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    auto u = UtunUnit(name);
    if (want) {
      ASSERT_TRUE(u.Ok()) << name;
      EXPECT_EQ(*u, *want) << name;
    } else {
      ASSERT_FALSE(u.Ok()) << name;
      EXPECT_EQ(u.error().message(), "interface name must be utun[0-9]*");
    }
  }
}

TEST(TunnelNames, UtunFamilies) {
  // The numbers are Darwin's AF_INET (2) and AF_INET6 (30), written out because AF_INET6 has
  // another value on Linux, where this test runs too. The version nibble of the first byte
  // decides; a nibble of 5 or an empty packet has no family.
  EXPECT_EQ(UtunFamily(kV4), 2u);
  EXPECT_EQ(UtunFamily(kV6), 30u);
  EXPECT_EQ(UtunFamily(Bytes{0x50}), std::nullopt);
  EXPECT_EQ(UtunFamily(Bytes{}), std::nullopt);
}

TEST(VirtioNetHdr, EncodesAndDecodesTheKernelsBytes) {
  struct Case {
    const char* name;
    Offload o;
    Bytes wire;  // little-endian fields
  };
  // TCP over IPv4 without options: the headers take 20 + 20 = 40 bytes, the checksummed part
  // starts after the IP header at 20, and the TCP checksum sits 16 bytes into it. For IPv6 the IP
  // header is 40 bytes, hence 60 and 40 below.
  Offload tso4;
  tso4.gso = Gso::kTcpV4;
  tso4.gso_size = 1460;
  tso4.hdr_len = 40;
  tso4.needs_csum = true;
  tso4.csum_start = 20;
  tso4.csum_offset = 16;
  Offload tso6 = tso4;
  tso6.gso = Gso::kTcpV6;
  tso6.gso_size = 1440;
  tso6.hdr_len = 60;
  tso6.csum_start = 40;
  Offload csum_only = tso4;
  csum_only.gso = Gso::kNone;
  csum_only.gso_size = 0;
  Offload valid;
  valid.csum_valid = true;
  Offload ecn = tso4;
  ecn.ecn = true;
  // Wire order: one byte of flags, one of GSO type, then four 16-bit fields: header length,
  // segment size, checksum start, checksum offset. A size of 1460 is 0x05b4 and so travels as b4
  // 05. Flag 1 asks for a checksum, flag 2 says it was verified, and 0x80 in the type marks ECN:
  // 0x81 is TCPv4 with ECN.
  const Case cases[] = {
      {"plain", Offload{}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"tso4", tso4, {1, 1, 40, 0, 0xb4, 0x05, 20, 0, 16, 0}},
      {"tso6", tso6, {1, 4, 60, 0, 0xa0, 0x05, 40, 0, 16, 0}},
      {"checksum only", csum_only, {1, 0, 40, 0, 0, 0, 20, 0, 16, 0}},
      {"checked by the kernel", valid, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ecn", ecn, {1, 0x81, 40, 0, 0xb4, 0x05, 20, 0, 16, 0}},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, kVirtioNetHdrLen> out{};
    EncodeVirtioNetHdr(c.o, out);
    EXPECT_EQ(Bytes(out.begin(), out.end()), c.wire) << c.name;
    EXPECT_EQ(DecodeVirtioNetHdr(std::span<const std::uint8_t, kVirtioNetHdrLen>(c.wire.data(), kVirtioNetHdrLen)),
              c.o)
        << c.name;
  }
  // What we never asked for is named so that a reader can drop it: UDP, UDP_L4.
  for (std::uint8_t type : {3, 5, 0x83}) {
    Bytes wire = {0, type, 0, 0, 0, 0, 0, 0, 0, 0};
    // 0x83 is type 3 with the ECN bit set. The bit has to be masked off before the type is judged,
    // and what remains is still not one of the TCP types.
    EXPECT_EQ(DecodeVirtioNetHdr(std::span<const std::uint8_t, kVirtioNetHdrLen>(wire.data(), kVirtioNetHdrLen)).gso,
              Gso::kOther)
        << int(type);
  }
  // Both flags excuse a reader from verifying: with needs_csum the checksum field is not complete
  // yet, and with csum_valid it has been checked already. A header with neither flag leaves the
  // check to the reader.
  EXPECT_TRUE(csum_only.SkipCsumCheck());
  EXPECT_TRUE(valid.SkipCsumCheck());
  EXPECT_FALSE(Offload{}.SkipCsumCheck());
}

// A datagram socket pair: our end becomes the device, the test keeps the kernel's end.
struct Pair {
  Pair() {
    int sv[2];
    // Datagram sockets keep packet boundaries as a TUN device does, one send being one receive.
    // Non-blocking mode makes an empty or full queue return at once, which TryRead, TryWrite and
    // Receive depend on.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    ours = sv[0];
    kernel = sv[1];
  }
  // Closes just the kernel's end. The other descriptor passes to the Device built from it, and
  // closing it here too could hit an unrelated descriptor that has since been given the same
  // number.
  ~Pair() { ::close(kernel); }
  void Send(const Bytes& b) const { ASSERT_EQ(::send(kernel, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
  std::optional<Bytes> Receive() const {
    Bytes b(65536);
    ssize_t n = ::recv(kernel, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  bool PeerClosed() const {
    // A send to a socket pair whose other end is closed fails with ECONNREFUSED. If the device is
    // still open, this one byte lands in its queue instead, so call it when no more reads are to
    // be checked.
    std::uint8_t x = 0x45;
    return ::send(kernel, &x, 1, 0) < 0 && errno == ECONNREFUSED;
  }
  int ours = -1;
  int kernel = -1;
};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TunnelOpen : public TunnelLogged {
 protected:
  // A creator that hands out our end of pair_ and notes in asked_ what Open requested. The
  // descriptor changes owner on the call, so one fixture can serve one successful Open.
  Creator Fake(std::optional<std::string> name, std::optional<int> mtu) {
    return [this, name, mtu](const std::string& requested, int requested_mtu) -> Result<Device::Created> {
      asked_ = {requested, requested_mtu};
      return Device::Created{pair_.ours, false, name, mtu, 8};
    };
  }
  asio::io_context io_;
  Pair pair_;
  std::pair<std::string, int> asked_;
};

TEST_F(TunnelOpen, NameAndMtuFromTheSystemOrAsRequested) {
  struct Case {
    std::optional<std::string> name;
    std::optional<int> mtu;
    std::string want_name;
    int want_mtu;
  };
  // An absent name or MTU, an empty name and an MTU of 0 all count as "the system did not say",
  // and the requested value stands. The two fall back separately, as the last case shows.
  const Case cases[] = {
      {"utun7", 1400, "utun7", 1400},
      {std::nullopt, std::nullopt, "utun", 1500},
      {"", 0, "utun", 1500},
      {"utun3", std::nullopt, "utun3", 1500},
  };
  for (const auto& c : cases) {
    lines_.clear();
    // A fresh pair per case, since the device takes over the descriptor and closes it when the
    // case ends.
    Pair pair;
    RecordingRunner r;
    auto dev = Open(io_.get_executor(), "utun", "10.84.0.1", "10.84.0.2", 1500, r,
                    [&](const std::string&, int) -> Result<Device::Created> {
                      return Device::Created{pair.ours, false, c.name, c.mtu, 8};
                    });
    ASSERT_TRUE(dev.Ok()) << dev.error().message();
    EXPECT_EQ((*dev)->Name(), c.want_name);
    EXPECT_EQ((*dev)->MTU(), c.want_mtu);
    EXPECT_EQ((*dev)->BatchSize(), 8u);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0], "INFO  tun: opened " + c.want_name + " (mtu " + std::to_string(c.want_mtu) + ")");
    ASSERT_FALSE(r.Commands().empty());
    EXPECT_EQ(r.Commands()[0].back(), c.want_name);  // later commands use the given name
  }
}

TEST_F(TunnelOpen, CreateFailure) {
  RecordingRunner r;
  auto dev = Open(io_.get_executor(), "ut\"un", "10.84.0.1", "10.84.0.2", 1500, r,
                  [](const std::string&, int) -> Result<Device::Created> {
                    return Error::FromErrno(EPERM, "ioctl TUNSETIFF");
                  });
  ASSERT_FALSE(dev.Ok());
  // The name is quoted with its own quote mark escaped, so the message stays unambiguous. Wrapping
  // must also keep the errno, which the next check reads back as a std::errc.
  EXPECT_EQ(dev.error().message(), "create tun \"ut\\\"un\": ioctl TUNSETIFF: Operation not permitted");
  EXPECT_TRUE(dev.error().Is(std::errc::operation_not_permitted));
  EXPECT_TRUE(r.Commands().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(TunnelOpen, ConfigureFailureClosesTheDevice) {
  RecordingRunner r;
  r.Expect({"ifconfig"}, {"ifconfig: SIOCAIFADDR: Invalid argument\n", 1});
  auto dev = Open(io_.get_executor(), "utun", "10.84.0.1", "10.84.0.2", 1500, r, Fake("utun9", 1500),
                  Platform::kDarwin);
  ASSERT_FALSE(dev.Ok());
  // The error carries the name the system gave, utun9, while asked_ holds the requested utun. The
  // creator's answer is therefore already in use when the steps are built.
  EXPECT_EQ(dev.error().message(),
            "configure tun utun9: ifconfig [utun9 inet 10.84.0.1 10.84.0.2 up]: exit status 1: ifconfig: SIOCAIFADDR: "
            "Invalid argument\n");
  EXPECT_EQ(asked_, (std::pair<std::string, int>{"utun", 1500}));
  EXPECT_TRUE(pair_.PeerClosed());
}

template <typename T>
awaitable<void> Deliver(std::shared_ptr<std::promise<T>> p, awaitable<T> a) {
  // The shared pointer keeps the promise alive in the coroutine's frame, however long the awaited
  // operation takes and whatever the spawning function has left behind.
  p->set_value(co_await std::move(a));
}

// Our results have no empty state, so they come back through a promise rather than use_future.
template <typename T>
std::future<T> Spawn(asio::io_context& io, awaitable<T> a) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  // This merely queues the coroutine. It advances when some thread runs the io_context, so waiting
  // on the future without one would hang.
  asio::co_spawn(io, Deliver(p, std::move(a)), asio::detached);
  return f;
}

class TunnelIo : public ::testing::Test {
 protected:
  std::unique_ptr<Device> Adopt(bool af_header, std::size_t batch = 8) {
    return Device::Adopt(io_.get_executor(), Device::Created{pair_.ours, af_header, "utun5", 1500, batch}, "utun5",
                         1500);
  }
  template <typename T>
  T Run(awaitable<T> a) {
    auto f = Spawn(io_, std::move(a));
    // An io_context that ran out of work stays stopped, and a second run() would return at once
    // with the future unset. Restarting first lets one test call Run several times.
    io_.restart();
    io_.run();
    return f.get();
  }
  asio::io_context io_;
  Pair pair_;
};

TEST_F(TunnelIo, TryReadAndTryWriteMovePlainPackets) {
  auto dev = Adopt(false);
  Bytes buf(2000);
  auto n = dev->TryRead(buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 0u);  // nothing pending

  pair_.Send(kV4);
  n = dev->TryRead(buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)), kV4);

  ASSERT_TRUE(dev->TryWrite(kV6).Ok());
  EXPECT_EQ(pair_.Receive(), kV6);
}

TEST_F(TunnelIo, OffloadsTravelInAVirtioHeaderOnlyWhenTheDeviceHasThem) {
  Offload tso;
  tso.gso = Gso::kTcpV4;
  tso.gso_size = 1460;
  tso.hdr_len = 40;
  tso.needs_csum = true;
  tso.csum_start = 20;
  tso.csum_offset = 16;
  const Bytes tso_wire = {1, 1, 40, 0, 0xb4, 0x05, 20, 0, 16, 0};
  for (bool vnet : {false, true}) {
    Pair pair;
    auto dev = Device::Adopt(io_.get_executor(), Device::Created{pair.ours, false, "utun5", 1500, 8, vnet}, "utun5",
                             1500);
    EXPECT_EQ(dev->Offloads(), vnet);
    EXPECT_EQ(dev->MaxPacket(), vnet ? kMaxOffloadPacket : 1500u);
    // Empty when offloads are off, so both rounds go through the same steps and differ just in the
    // 10 bytes in front of the packet.
    const Bytes hdr = vnet ? tso_wire : Bytes{};

    // In: the header is taken off and read.
    pair.Send(Cat(hdr, kV4));
    Bytes buf(2000);
    Offload got;
    got.csum_valid = true;  // overwritten
    auto n = dev->TryRead(buf, &got);
    ASSERT_TRUE(n.Ok()) << vnet;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)), kV4) << vnet;
    EXPECT_EQ(got, vnet ? tso : Offload{}) << vnet;

    // Out: plain packets go everywhere, with a zero header where one is due.
    ASSERT_TRUE(dev->TryWrite(kV4).Ok());
    EXPECT_EQ(pair.Receive(), Cat(vnet ? Bytes(kVirtioNetHdrLen, 0) : Bytes{}, kV4)) << vnet;
    auto st = dev->TryWrite(kV4, tso);
    if (vnet) {
      ASSERT_TRUE(st.Ok()) << st.error().message();
      EXPECT_EQ(pair.Receive(), Cat(tso_wire, kV4));
    } else {
      ASSERT_FALSE(st.Ok());
      EXPECT_TRUE(st.error().Is(Errc::kInvalidArgument));
      EXPECT_EQ(st.error().message(), "write utun5: offloads are off");
    }

    // The batch forms carry them too.
    pair.Send(Cat(hdr, kV6));
    std::vector<Bytes> storage(2, Bytes(1600));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(2);
    std::vector<Offload> offs(2);
    auto r = Run(dev->Read(bufs, sizes, 4, offs));
    ASSERT_TRUE(r.Ok()) << r.error().message();
    ASSERT_EQ(*r, 1u);
    EXPECT_EQ(sizes[0], kV6.size());
    EXPECT_EQ(offs[0], vnet ? tso : Offload{});
    if (vnet) {
      // The 4 bytes in front are the offset passed to Write below. They are skipped, and the
      // virtio header appears in their place on the wire.
      Bytes framed = Cat(Bytes(4), kV4);
      std::vector<std::span<const std::uint8_t>> out = {framed};
      std::vector<Offload> out_offs = {tso};
      auto w = Run(dev->Write(out, 4, out_offs));
      ASSERT_TRUE(w.Ok()) << w.error().message();
      EXPECT_EQ(pair.Receive(), Cat(tso_wire, kV4));
    }
  }
}

TEST_F(TunnelIo, TheUtunHeaderIsAddedAndStripped) {
  auto dev = Adopt(true);
  // The header is the address family in 4 bytes, big-endian: 2 for IPv4 and, further down, 30 for
  // IPv6. A packet starting with 0x10 has version 1 and thus no family to put there, so it is
  // refused.
  pair_.Send(Cat({0, 0, 0, 2}, kV4));
  Bytes buf(2000);
  auto n = dev->TryRead(buf);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(*n)), kV4);

  ASSERT_TRUE(dev->TryWrite(kV4).Ok());
  EXPECT_EQ(pair_.Receive(), Cat({0, 0, 0, 2}, kV4));
  ASSERT_TRUE(dev->TryWrite(kV6).Ok());
  EXPECT_EQ(pair_.Receive(), Cat({0, 0, 0, 30}, kV6));
  auto bad = dev->TryWrite(Bytes{0x10, 0, 0});
  ASSERT_FALSE(bad.Ok());
  EXPECT_TRUE(bad.error().Is(Errc::kInvalidArgument));
}

TEST_F(TunnelIo, ReadTakesWhatIsPendingUpToTheBatch) {
  struct Case {
    bool af_header;
    std::size_t batch;
    std::size_t want;
  };
  // Three packets are pending and there are four buffers, so the batch size sets the limit: 8
  // gives 3, 2 gives 2, 1 gives 1.
  for (const Case c : {Case{false, 8, 3}, Case{false, 2, 2}, Case{true, 1, 1}}) {
    Pair pair;
    auto dev = Device::Adopt(io_.get_executor(), Device::Created{pair.ours, c.af_header, "utun5", 1500, c.batch},
                             "utun5", 1500);
    const Bytes hdr = c.af_header ? Bytes{0, 0, 0, 2} : Bytes{};
    for (std::uint8_t i = 0; i < 3; ++i) {
      Bytes p = kV4;
      // Numbers the packets in their last byte, which shows at storage[i][16 + 19] that they came
      // out in the order they went in.
      p[19] = i;
      pair.Send(Cat(hdr, p));
    }
    std::vector<Bytes> storage(4, Bytes(1600, 0xEE));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(4);
    auto got = Run(dev->Read(bufs, sizes, 16));
    ASSERT_TRUE(got.Ok()) << got.error().message();
    ASSERT_EQ(*got, c.want);
    for (std::size_t i = 0; i < *got; ++i) {
      EXPECT_EQ(sizes[i], kV4.size());
      EXPECT_EQ(storage[i][15], 0xEE) << "bytes before the offset stay";
      EXPECT_EQ(storage[i][16], 0x45);
      EXPECT_EQ(storage[i][16 + 19], i);
    }
  }
}

TEST_F(TunnelIo, WriteSkipsTheOffsetAndRejectsASmallOne) {
  auto dev = Adopt(false);
  Bytes a = Cat(Bytes(16, 0xAA), kV4);
  Bytes b = Cat(Bytes(16, 0xBB), kV6);
  std::vector<std::span<const std::uint8_t>> bufs = {a, b};
  auto n = Run(dev->Write(bufs, 16));
  ASSERT_TRUE(n.Ok()) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(pair_.Receive(), kV4);
  EXPECT_EQ(pair_.Receive(), kV6);

  // The offset has to leave at least 4 bytes, the room a utun header needs, even on a device
  // without that header: 4 is accepted in other tests, 3 is not.
  auto small = Run(dev->Write(bufs, 3));
  ASSERT_FALSE(small.Ok());
  EXPECT_TRUE(small.error().Is(Errc::kInvalidArgument));
  std::vector<std::size_t> sizes(2);
  std::vector<std::span<std::uint8_t>> rbufs = {std::span<std::uint8_t>(a)};
  // Nothing is pending here, so the refusal must come before any wait; otherwise Run would block
  // for good.
  auto r = Run(dev->Read(rbufs, sizes, 0));
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.error().Is(Errc::kInvalidArgument));
}

TEST_F(TunnelIo, AFullDeviceSaysExhaustedAndWriteWaitsForRoom) {
  auto dev = Adopt(false);
  int queued = 0;
  for (;; ++queued) {
    auto st = dev->TryWrite(kV4);
    if (!st.Ok()) {
      EXPECT_TRUE(st.error().Is(Errc::kExhausted)) << st.error().message();
      break;
    }
    // Ends the loop if the queue never fills: after 1 << 20 (1048576) accepted packets the test
    // fails instead of spinning on.
    ASSERT_LT(queued, 1 << 20);
  }
  // The kernel side drains a little later; Write then goes through.
  std::thread drain([&] {
    // Gives Write time to meet the full queue first. Draining at once could let it through without
    // the wait this test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < queued; ++i) pair_.Receive();
  });
  Bytes p = Cat(Bytes(4), kV6);
  std::vector<std::span<const std::uint8_t>> bufs = {p};
  auto n = Run(dev->Write(bufs, 4));
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the whole program.
  drain.join();
  ASSERT_TRUE(n.Ok()) << n.error().message();
  EXPECT_EQ(*n, 1u);
}

TEST_F(TunnelIo, CloseEndsAWaitingReadFromAnotherThread) {
  auto dev = Adopt(false);
  // Without this guard run() could find no work and return before the read is spawned, and the
  // read would then never start.
  auto guard = asio::make_work_guard(io_);
  std::thread loop([&] { io_.run(); });
  Bytes storage(1600);
  std::vector<std::span<std::uint8_t>> bufs = {storage};
  std::vector<std::size_t> sizes(1);
  auto f = Spawn(io_, dev->Read(bufs, sizes, 4));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // waiting

  ASSERT_TRUE(dev->Close().Ok());
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.Ok());
  // The operation in the message is the one that was interrupted: the read was waiting for data,
  // hence "wait". A TryRead after the close says "read" instead.
  EXPECT_EQ(r.error().message(), "wait utun5: device closed");
  guard.reset();
  // The loop thread must be gone before Run below, because an io_context may not be restarted
  // while another thread is still in run().
  loop.join();

  EXPECT_TRUE(dev->Close().Ok());  // again: nothing to do
  EXPECT_TRUE(pair_.PeerClosed());
  Bytes buf(100);
  auto again = dev->TryRead(buf);
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.error().message(), "read utun5: device closed");
  EXPECT_FALSE(dev->TryWrite(kV4).Ok());
  auto w = Run(dev->WaitReadable());
  EXPECT_FALSE(w.Ok());
}

}  // namespace
}  // namespace tw::tunnel
