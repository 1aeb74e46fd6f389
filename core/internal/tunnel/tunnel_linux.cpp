// Linux: a TUN interface from /dev/net/tun without packet information, so reads and writes are
// bare IP packets. "utun" asks the kernel for the next free "utun%d".
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/internal/tunnel/tunnel.h"

namespace tw::tunnel {

namespace {
constexpr std::size_t kBatch = 32;  // reads are one packet each; a batch only saves wake-ups
}

Result<Device::Created> CreatePlatformDevice(const std::string& name, int mtu) {
  const std::string pattern = name == "utun" ? "utun%d" : name;
  if (pattern.empty() || pattern.size() >= IFNAMSIZ) {
    return Error("invalid interface name", make_error_code(Errc::invalid_argument));
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, "open", "/dev/net/tun");
  auto fail = [&](int err, std::string_view op) -> Error {
    ::close(fd);
    return Error::from_errno(err, op);
  };

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, pattern.c_str(), pattern.size() + 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return fail(errno, "ioctl TUNSETIFF");

  Device::Created c;
  c.fd = fd;
  c.batch = kBatch;
  c.name = std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));  // the name the kernel chose
  const std::string& actual = *c.name;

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
