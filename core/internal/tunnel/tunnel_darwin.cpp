// macOS: a utun interface through the PF_SYSTEM control socket. Every packet carries a 4-byte
// address-family header, which Device adds and strips. utun takes no offloads: packets stay plain.
#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/internal/tunnel/tunnel.h"

namespace tw::tunnel {

Result<Device::Created> CreateDevice(const std::string& name, int mtu, const DeviceOptions&) {
  auto unit = UtunUnit(name);
  if (!unit) return std::move(unit).error();
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  auto fail = [&](int err, std::string_view op) -> Error {
    ::close(fd);
    return Error::FromErrno(err, op);
  };

  ctl_info info{};
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  if (::ioctl(fd, CTLIOCGINFO, &info) != 0) return fail(errno, "ioctl CTLIOCGINFO");
  sockaddr_ctl sc{};
  sc.sc_len = sizeof sc;
  sc.sc_family = AF_SYSTEM;
  sc.ss_sysaddr = AF_SYS_CONTROL;
  sc.sc_id = info.ctl_id;
  sc.sc_unit = *unit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sc), sizeof sc) != 0) return fail(errno, "connect");
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(errno, "fcntl");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno, "fcntl");

  Device::Created c;
  c.fd = fd;
  c.af_header = true;
  c.batch = 1;
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof ifname;
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len) == 0) c.name = std::string(ifname);
  if (!c.name) return c;  // without a name the MTU cannot be set; the caller keeps the requested one

  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return fail(errno, "socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, c.name->c_str(), sizeof ifr.ifr_name - 1);
  ifr.ifr_mtu = mtu;
  if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) {
    int err = errno;
    ::close(s);
    return fail(err, fmt::format("set mtu {}", mtu));
  }
  if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) c.mtu = ifr.ifr_mtu;
  ::close(s);
  return c;
}

// utun has one queue: there is no table to place phones in.
Status SetPlacement(int, std::uint32_t, std::uint32_t) {
  return Error("utun has one queue", make_error_code(Errc::kInvalidArgument));
}

}  // namespace tw::tunnel
