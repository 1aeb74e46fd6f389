// Listening for router advertisements on a raw ICMPv6 socket (RFC 3542 options, on both platforms).
#define __APPLE_USE_RFC_3542 1  // the standard IPV6_RECVHOPLIMIT on macOS

#include "core/internal/ipv6watch/ipv6watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/logx/logx.h"

namespace tw::ipv6watch {

namespace {

// Message and option numbers of RFC 4861. kAdvertHeader is the fixed part before the options,
// kAutonomous a bit in the flags byte of a prefix option.
constexpr std::uint8_t kRouterSolicitation = 133;
constexpr std::uint8_t kRouterAdvert = 134;
constexpr std::size_t kAdvertHeader = 16;
constexpr std::uint8_t kPrefixInfo = 3;
constexpr std::uint8_t kAutonomous = 0x40;

// Reads a big-endian number byte by byte, so p needs no alignment: 00 01 51 80 gives 65536 + 20736
// + 128 = 86400.
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// 2000::/3: the global unicast range. Link-local and unique local prefixes reach nothing outside.
bool IsGlobal(const std::uint8_t* prefix) { return (prefix[0] & 0xE0) == 0x20; }

// This computer's IPv6 addresses: its own advertisements come back to the socket.
std::vector<in6_addr> OwnAddresses() {
  std::vector<in6_addr> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and no sender is taken for this computer until a later reading
  // succeeds.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6) continue;
    out.push_back(reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::chrono::seconds Advert::Lifetime() const {
  // The longer one counts, since either alone is a way out: router lifetime 0 with a prefix valid
  // for 86400 s gives 86400 s.
  return std::chrono::seconds(std::max(router_lifetime_s, has_global_prefix ? global_prefix_lifetime_s : 0u));
}

std::optional<Advert> ParseAdvert(std::span<const std::uint8_t> icmp, int hop_limit) {
  // Only a neighbour's own advertisement arrives with 255: anything forwarded lost some.
  if (hop_limit != 255 || icmp.size() < kAdvertHeader || icmp[0] != kRouterAdvert || icmp[1] != 0) {
    return std::nullopt;
  }
  Advert ad;
  // Two big-endian bytes: 7 and 8 give 1792 + 8 = 1800 s.
  ad.router_lifetime_s = (std::uint32_t{icmp[6]} << 8) | icmp[7];
  // Each option starts with its type and its length in units of 8 bytes. A length of 0 would not
  // move the loop on and one past the end would read outside the message, so either drops the
  // whole advertisement.
  for (std::size_t at = kAdvertHeader; at < icmp.size();) {
    if (icmp.size() - at < 2) return std::nullopt;
    const std::size_t len = std::size_t{icmp[at + 1]} * 8;
    if (len == 0 || len > icmp.size() - at) return std::nullopt;
    const std::uint8_t* opt = icmp.data() + at;
    // Flags are at byte 3, the valid lifetime at 4 to 7 and the prefix at 16 to 31, hence the 32
    // bytes required before they are read.
    if (opt[0] == kPrefixInfo && len >= 32 && (opt[3] & kAutonomous) && IsGlobal(opt + 16)) {
      const std::uint32_t valid = Be32(opt + 4);
      // A valid lifetime of 0 withdraws the prefix, so it must not set the flag that makes
      // Bypasses true.
      if (valid > 0) {
        ad.has_global_prefix = true;
        ad.global_prefix_lifetime_s = std::max(ad.global_prefix_lifetime_s, valid);
      }
    }
    at += len;
  }
  return ad;
}

void Tracker::Seen(const std::string& router, const Advert& ad, Clock::time_point now) {
  auto it = std::find_if(until_.begin(), until_.end(), [&](const auto& e) { return e.first == router; });
  if (!ad.Bypasses()) {
    if (it != until_.end()) until_.erase(it);
    return;
  }
  // 1800 s advertised under a hold of 300 s counts for 300 s. A repeat replaces the old end, which
  // can also move it earlier.
  const auto until = now + std::min(ad.Lifetime(), hold_);
  if (it == until_.end()) {
    if (until_.size() >= kMaxRouters) {
      auto soonest = std::min_element(until_.begin(), until_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; });
      // With the list full, a newcomer that would end before all the others is dropped; on a tie
      // it replaces the soonest. Entries already past their end have the earliest times and so go
      // first.
      if (soonest->second > until) return;
      until_.erase(soonest);
    }
    until_.emplace_back(router, until);
  } else {
    it->second = until;
  }
}

std::string Tracker::Current(Clock::time_point now) {
  // Reading also removes what has ended, an end equal to now included, so even a mere query needs
  // the caller's lock.
  std::erase_if(until_, [&](const auto& e) { return e.second <= now; });
  auto it = std::max_element(until_.begin(), until_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
  return it == until_.end() ? std::string() : it->first;
}

// Held by the Watcher and by both coroutines through shared_ptr, so it outlives the Watcher until
// their last waits have finished.
struct Watcher::State {
  State(asio::any_io_executor ex, Settings s) : fd(ex), timer(ex), tracker(s.hold), settings(s) {}
  std::mutex mu;  // everything below
  asio::posix::stream_descriptor fd;
  asio::steady_timer timer;
  Tracker tracker;
  Settings settings;
  unsigned index = 0;
  bool closed = false;

  // Asks the routers on the link to advertise now. Callers hold mu and have the socket open; a
  // failed send is ignored, as routers also advertise unasked.
  void Solicit() {
    std::uint8_t rs[8] = {kRouterSolicitation, 0, 0, 0, 0, 0, 0, 0};  // the kernel fills the checksum
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "ff02::2", &to.sin6_addr);
    // A link-local multicast address needs the interface to say which link is meant.
    to.sin6_scope_id = index;
    (void)::sendto(fd.native_handle(), rs, sizeof rs, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // This computer's addresses, read again at most once a second: a flood of advertisements must
  // not cost a listing of the interfaces each.
  bool Own(const in6_addr& a) {
    const auto now = Clock::now();
    // A default own_read means the addresses were not read yet. Drain calls this with mu held,
    // which guards own and own_read as well.
    if (own_read == Clock::time_point{} || now - own_read >= std::chrono::seconds(1)) {
      own = OwnAddresses();
      own_read = now;
    }
    return std::any_of(own.begin(), own.end(), [&](const in6_addr& o) { return std::memcmp(&o, &a, sizeof a) == 0; });
  }
  std::vector<in6_addr> own;
  Clock::time_point own_read;

  // Reads what is queued, a bounded batch at a time so that the loop's other work goes on; false
  // once the socket is closed.
  bool Drain() {
    std::lock_guard lk(mu);
    // A wait can complete just before Shutdown closes the socket, so this is checked under the
    // lock before fd is used.
    if (closed) return false;
    for (int batch = 0; batch < 64; ++batch) {
      std::uint8_t buf[1500];
      // Room for one int, the hop limit, aligned because the CMSG macros read it as a cmsghdr.
      alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
      sockaddr_in6 from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd.native_handle(), &msg, MSG_DONTWAIT);
      // An empty queue or an interrupted call goes back to waiting; another error ends the
      // listening coroutine.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      // Stays -1 when no hop limit came with the message, and ParseAdvert refuses that.
      int hops = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
      }
      auto ad = ParseAdvert({buf, static_cast<std::size_t>(n)}, hops);
      // Parsing comes first, so a malformed message does not cost a look at the addresses.
      if (!ad || Own(from.sin6_addr)) continue;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
      const std::string router = text;
      // Asked before Seen, which could make this router the current one and so silence its first
      // warning.
      if (ad->Bypasses() && tracker.Current(Clock::now()) != router) {
        logx::Warn("ipv6: router {} advertises IPv6 on the LAN: phones can reach the internet past this computer",
                   router);
      }
      tracker.Seen(router, *ad, Clock::now());
    }
    return true;
  }
};

Watcher::Watcher(asio::any_io_executor ex, std::string interface, Settings settings)
    : st_(std::make_shared<State>(ex, settings)) {
  // 0 when there is no such interface; Start reports that as an error.
  st_->index = ::if_nametoindex(interface.c_str());
  interface_ = std::move(interface);
}

Watcher::~Watcher() { Shutdown(); }

Status Watcher::Start() {
  if (st_->index == 0) return Errorf("ipv6 watch: no interface {}", interface_);
  const int fd = ::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) return Errorf("ipv6 watch: raw socket: {}", std::strerror(errno));
  // Until fd.assign below nothing else owns the descriptor, so each failure closes it here. The
  // message is built from errno before close can change it.
  auto fail = [fd](Error e) -> Status {
    ::close(fd);
    return Wrap(std::move(e), "ipv6 watch");
  };
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The kernel drops other ICMPv6 types, so they do not wake the listening coroutine.
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(kRouterAdvert, &filter);
  // Solicitations must leave with hop limit 255, or routers following RFC 4861 ignore them.
  const int on = 1, hops = 255;
  const int idx = static_cast<int>(st_->index);
  if (::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0 ||
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0) {
    return fail(Errorf("socket options: {}", std::strerror(errno)));
  }
  if (auto st = BindToInterface(fd, interface_, st_->index); !st) return fail(std::move(st).error());
  {
    std::lock_guard lk(st_->mu);
    // Shutdown came first: the descriptor is not handed over and no coroutine starts.
    if (st_->closed) {
      ::close(fd);
      return Ok();
    }
    st_->fd.assign(fd);
    st_->Solicit();  // routers answer at once; their periodic ones may be minutes apart
  }
  auto ex = st_->fd.get_executor();
  asio::co_spawn(ex, [st = st_]() -> awaitable<void> {
    for (;;) {
      auto [ec] = co_await st->fd.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
      if (ec || !st->Drain()) co_return;
    }
  }, asio::detached);
  asio::co_spawn(ex, [st = st_]() -> awaitable<void> {
    for (;;) {
      st->timer.expires_after(st->settings.resolicit);
      auto [ec] = co_await st->timer.async_wait(kUseTuple);
      // Taken after the wait and released at the end of each round: held across co_await, it would
      // block Router and Shutdown. With the default settings, rounds 120 s apart put two
      // solicitations within a hold of 300 s.
      std::lock_guard lk(st->mu);
      if (ec || st->closed) co_return;
      // Asked again before a router's last word runs out, so a router that is still there stays seen.
      if (!st->tracker.Current(Clock::now()).empty()) st->Solicit();
    }
  }, asio::detached);
  logx::Info("ipv6: watching for router advertisements on {}", interface_);
  return Ok();
}

void Watcher::Shutdown() {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return;
  st_->closed = true;
  boost::system::error_code ec;
  // Cancelling ends both waits with an error, so the coroutines return and let go of State.
  st_->timer.cancel();
  st_->fd.cancel(ec);
  st_->fd.close(ec);
}

std::string Watcher::Router() {
  std::lock_guard lk(st_->mu);
  return st_->tracker.Current(Clock::now());
}

}  // namespace tw::ipv6watch
