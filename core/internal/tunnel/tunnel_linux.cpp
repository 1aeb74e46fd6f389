// Linux: a TUN interface from /dev/net/tun without packet information, so reads and writes are
// bare IP packets, each behind a virtio_net_hdr when the kernel takes our offloads. "utun" asks
// the kernel for the next free "utun%d".
#include <fcntl.h>
#include <net/if.h>
#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/internal/logx/logx.h"
#include "core/internal/tunnel/tunnel.h"

namespace tw::tunnel {

namespace {

constexpr std::size_t kBatch = 32;  // reads are one packet each; a batch only saves wake-ups

// Opens the device; with `offload` the kernel hands over and takes TCP super-segments with
// partial checksums. An error of kind Errc::kProtocol means only the offloads were refused.
Result<int> OpenTun(const std::string& pattern, bool offload, bool multi_queue, std::string& actual) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", "/dev/net/tun");
  auto fail = [&](int err, std::string_view op, bool offload_step = false) -> Error {
    ::close(fd);
    Error e = Error::FromErrno(err, op);
    if (offload_step) return Error::Wrapped(e.message(), e, make_error_code(Errc::kProtocol));
    return e;
  };

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) | (multi_queue ? IFF_MULTI_QUEUE : 0);
  std::memcpy(ifr.ifr_name, pattern.c_str(), pattern.size() + 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return fail(errno, "ioctl TUNSETIFF", offload && errno == EINVAL);
  actual.assign(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));  // the name the kernel chose
  if (!offload) return fd;

  int hdr = static_cast<int>(kVirtioNetHdrLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) return fail(errno, "ioctl TUNSETVNETHDRSZ", true);
  int le = 1;  // the header's fields little-endian on every host, as offload.cpp writes them
  if (::ioctl(fd, TUNSETVNETLE, &le) != 0) return fail(errno, "ioctl TUNSETVNETLE", true);
  unsigned long features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, features) != 0) return fail(errno, "ioctl TUNSETOFFLOAD", true);
  return fd;
}

// The kernel's queue choice for a packet headed to the device (tun_select_queue): the program's
// answer modulo the number of queues. It answers the source address (for IPv6 its last 32 bits),
// so a phone's packets always go to one queue and consecutive addresses spread over all of them.
// A packet too short to hold it ends the program with 0: queue 0.
Result<int> LoadSteering() {
  auto insn = [](std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
  };
  const bpf_insn prog[] = {
      insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0),  // packet loads read the skb in r6
      insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0),                     // r0 = version nibble
      insn(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 4),
      insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 2, 6),
      insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 12),  // IPv4 source
      insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
      insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 20),  // IPv6 source, last word
      insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
  };
  static const char kLicense[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<std::uintptr_t>(prog);
  attr.insn_cnt = sizeof prog / sizeof prog[0];
  attr.license = reinterpret_cast<std::uintptr_t>(kLicense);
  int fd = static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
  if (fd < 0) return Error::FromErrno(errno, "load steering program");
  return fd;
}

// Adds `want` - 1 queues to the device behind `fd` and steers packets among them by source.
// Anything short of that leaves the device with its one queue: without steering by source, a
// phone's connections would be split among engines that know nothing of each other.
std::vector<int> AddQueues(int fd, const std::string& name, bool offload, std::size_t want) {
  std::vector<int> queues;
  auto give_up = [&](const Error& e) {
    logx::Info("tun: one queue: {}", e.message());
    for (int q : queues) ::close(q);
    queues.clear();
  };
  for (std::size_t i = 1; i < want; ++i) {
    std::string actual;
    auto q = OpenTun(name, offload, true, actual);
    if (!q) {
      give_up(q.error());
      return {};
    }
    queues.push_back(*q);
  }
  auto prog = LoadSteering();
  if (!prog) {
    give_up(prog.error());
    return {};
  }
  int rc = ::ioctl(fd, TUNSETSTEERINGEBPF, &*prog);
  int err = errno;
  ::close(*prog);  // the device holds the program now
  if (rc != 0) {
    give_up(Error::FromErrno(err, "ioctl TUNSETSTEERINGEBPF"));
    return {};
  }
  return queues;
}

}  // namespace

Result<Device::Created> CreateDevice(const std::string& name, int mtu, const DeviceOptions& opts) {
  const std::string pattern = name == "utun" ? "utun%d" : name;
  if (pattern.empty() || pattern.size() >= IFNAMSIZ) {
    return Error("invalid interface name", make_error_code(Errc::kInvalidArgument));
  }
  std::string actual;
  bool offload = opts.offload;
  bool multi = opts.queues > 1;
  auto fd = OpenTun(pattern, offload, multi, actual);
  if (!fd && offload && fd.error().Is(Errc::kProtocol)) {
    // Closing the descriptor removed the interface again: start over without offloads.
    logx::Info("tun: no offloads, one plain packet per read and write: {}", fd.error().message());
    offload = false;
    fd = OpenTun(pattern, false, multi, actual);
  }
  if (!fd && multi) {
    // A kernel without multi-queue devices; any other failure comes back again below.
    multi = false;
    fd = OpenTun(pattern, offload, false, actual);
  }
  if (!fd) return std::move(fd).error();

  Device::Created c;
  c.fd = *fd;
  c.batch = kBatch;
  c.vnet_hdr = offload;
  c.name = actual;
  if (multi) c.queues = AddQueues(c.fd, actual, offload, opts.queues);
  auto fail = [&](int err, std::string_view op) -> Error {
    for (int q : c.queues) ::close(q);
    ::close(c.fd);
    return Error::FromErrno(err, op);
  };

  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(errno, "socket");
  ifreq m{};
  std::memcpy(m.ifr_name, actual.c_str(), std::min(actual.size() + 1, sizeof m.ifr_name));
  m.ifr_mtu = mtu;
  if (::ioctl(s, SIOCSIFMTU, &m) != 0) {
    int err = errno;
    ::close(s);
    return fail(err, fmt::format("set mtu {}", mtu));
  }
  if (::ioctl(s, SIOCGIFMTU, &m) == 0) c.mtu = m.ifr_mtu;
  ::close(s);
  return c;
}

}  // namespace tw::tunnel
