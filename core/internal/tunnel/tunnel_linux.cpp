// Linux: a TUN interface from /dev/net/tun without packet information, so reads and writes are
// bare IP packets, each behind a virtio_net_hdr when the kernel takes our offloads. "utun" asks
// the kernel for the next free "utun%d".
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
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
Result<int> OpenTun(const std::string& pattern, bool offload, std::string& actual) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", "/dev/net/tun");
  auto fail = [&](int err, std::string_view op, bool offload_step = false) -> Error {
    ::close(fd);
    Error e = Error::FromErrno(err, op);
    if (offload_step) return Error::Wrapped(e.message(), e, make_error_code(Errc::kProtocol));
    return e;
  };

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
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

}  // namespace

Result<Device::Created> CreateDevice(const std::string& name, int mtu, const DeviceOptions& opts) {
  const std::string pattern = name == "utun" ? "utun%d" : name;
  if (pattern.empty() || pattern.size() >= IFNAMSIZ) {
    return Error("invalid interface name", make_error_code(Errc::kInvalidArgument));
  }
  std::string actual;
  bool offload = opts.offload;
  auto fd = OpenTun(pattern, offload, actual);
  if (!fd && offload && fd.error().Is(Errc::kProtocol)) {
    // Closing the descriptor removed the interface again: start over without offloads.
    logx::Info("tun: no offloads, one plain packet per read and write: {}", fd.error().message());
    offload = false;
    fd = OpenTun(pattern, false, actual);
  }
  if (!fd) return std::move(fd).error();

  Device::Created c;
  c.fd = *fd;
  c.batch = kBatch;
  c.vnet_hdr = offload;
  c.name = actual;
  auto fail = [&](int err, std::string_view op) -> Error {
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
