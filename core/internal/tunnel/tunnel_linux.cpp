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
#include <vector>

#include "core/logx/logx.h"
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

// Phones a placement table holds: far more than one gateway serves.
constexpr std::uint32_t kPlacementSize = 4096;

Result<int> NewPlacementTable() {
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_HASH;
  attr.key_size = sizeof(std::uint32_t);
  attr.value_size = sizeof(std::uint32_t);
  attr.max_entries = kPlacementSize;
  int fd = static_cast<int>(::syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
  if (fd < 0) return Error::FromErrno(errno, "create placement table");
  return fd;
}

// The kernel's queue choice for a packet headed to the device (tun_select_queue): the program's
// answer modulo the number of queues. The key is the source address (for IPv6 its last 32 bits):
// its queue in the placement table when it has one there, else the key itself, so a phone's
// packets always go to one queue and consecutive addresses spread over all of them. A packet too
// short to hold the key ends the program with 0: queue 0.
Result<int> LoadSteering(int table) {
  auto insn = [](std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
  };
  std::vector<bpf_insn> prog = {
      insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0),  // packet loads read the skb in r6
      insn(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0),                     // r0 = version nibble
      insn(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 4),
      insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 2, 6),
      insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 12),  // IPv4 source
      insn(BPF_JMP | BPF_JA, 0, 0, 1, 0),
      insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 20),  // IPv6 source, last word
  };
  if (table >= 0) {
    const bpf_insn lookup[] = {
        insn(BPF_STX | BPF_MEM | BPF_W, BPF_REG_10, BPF_REG_0, -4, 0),  // the key on the stack
        insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_7, BPF_REG_0, 0, 0),   // kept across the call
        insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, table),
        insn(0, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_10, 0, 0),
        insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_2, 0, 0, -4),
        insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
        insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 2, 0),
        insn(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_0, BPF_REG_0, 0, 0),  // the placed queue
        insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
        insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_0, BPF_REG_7, 0, 0),  // not placed: the key
    };
    prog.insert(prog.end(), std::begin(lookup), std::end(lookup));
  }
  prog.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
  static const char kLicense[] = "GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<std::uintptr_t>(prog.data());
  attr.insn_cnt = static_cast<std::uint32_t>(prog.size());
  attr.license = reinterpret_cast<std::uintptr_t>(kLicense);
  int fd = static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
  if (fd < 0) return Error::FromErrno(errno, "load steering program");
  return fd;
}

// Adds `want` - 1 queues to the device behind `fd` (into `queues`) and steers packets among them
// by source, through a placement table (into `table`) where the kernel allows one. Anything short
// of steering leaves the device with its one queue: without steering by source, a phone's
// connections would be split among engines that know nothing of each other.
void AddQueues(int fd, const std::string& name, bool offload, std::size_t want, std::vector<int>& queues,
               int& table) {
  auto give_up = [&](const Error& e) {
    logx::Info("tun: one queue: {}", e.message());
    for (int q : queues) ::close(q);
    queues.clear();
    if (table >= 0) ::close(table);
    table = -1;
  };
  for (std::size_t i = 1; i < want; ++i) {
    std::string actual;
    auto q = OpenTun(name, offload, true, actual);
    if (!q) return give_up(q.error());
    queues.push_back(*q);
  }
  if (auto t = NewPlacementTable()) {
    table = *t;
  } else {
    logx::Info("tun: phones go to the queue their address picks: {}", t.error().message());
  }
  auto prog = LoadSteering(table);
  if (!prog && table >= 0) {
    logx::Info("tun: phones go to the queue their address picks: {}", prog.error().message());
    ::close(table);
    table = -1;
    prog = LoadSteering(table);
  }
  if (!prog) return give_up(prog.error());
  int rc = ::ioctl(fd, TUNSETSTEERINGEBPF, &*prog);
  int err = errno;
  ::close(*prog);  // the device holds the program now
  if (rc != 0) give_up(Error::FromErrno(err, "ioctl TUNSETSTEERINGEBPF"));
}

}  // namespace

Status SetPlacement(int table, std::uint32_t key, std::uint32_t queue) {
  bpf_attr attr{};
  attr.map_fd = static_cast<std::uint32_t>(table);
  attr.key = reinterpret_cast<std::uintptr_t>(&key);
  attr.value = reinterpret_cast<std::uintptr_t>(&queue);
  attr.flags = BPF_ANY;
  if (::syscall(SYS_bpf, BPF_MAP_UPDATE_ELEM, &attr, sizeof attr) != 0) {
    return Error::FromErrno(errno, "place on queue");
  }
  return Ok();
}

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
  if (multi) AddQueues(c.fd, actual, offload, opts.queues, c.queues, c.placement);
  auto fail = [&](int err, std::string_view op) -> Error {
    for (int q : c.queues) ::close(q);
    if (c.placement >= 0) ::close(c.placement);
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
