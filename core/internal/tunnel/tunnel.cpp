#include "core/internal/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "core/base/fake_range.h"
#include "core/base/format.h"
#include "core/logx/logx.h"

namespace tw::tunnel {

namespace {

constexpr std::uint32_t kDarwinAfInet = 2;
constexpr std::uint32_t kDarwinAfInet6 = 30;

Error WouldBlock(std::string_view op, const std::string& name) {
  return Error(fmt::format("{} {}: resource temporarily unavailable", op, name), make_error_code(Errc::kExhausted));
}

// Runs one tool; the error quotes the command, its arguments, the process error and the output.
Status RunStep(Runner& runner, const std::vector<std::string>& argv) {
  Command cmd;
  cmd.argv = argv;
  cmd.combine_output = true;
  ProcessOutput out = runner.Run(cmd);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (out.error) {
    return Error::Wrapped(fmt::format("{} {}: {}: {}", argv[0], PlainList(args), out.error->message(), out.out),
                          *out.error);
  }
  logx::Debug("ran: {} {}", argv[0], PlainList(args));
  return Ok();
}

bool IsIpv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

Result<std::uint32_t> UtunUnit(std::string_view name) {
  constexpr std::string_view kPrefix = "utun";
  const Error bad("interface name must be utun[0-9]*", make_error_code(Errc::kInvalidArgument));
  if (name.substr(0, kPrefix.size()) != kPrefix) return bad;
  std::string_view digits = name.substr(kPrefix.size());
  if (digits.empty()) return 0u;
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad;
  }
  std::uint32_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  return n + 1;
}

std::optional<std::uint32_t> UtunFamily(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4: return kDarwinAfInet;
    case 6: return kDarwinAfInet6;
    default: return std::nullopt;
  }
}

std::vector<Step> ConfigureSteps(Platform platform, const std::string& name, const std::string& addr,
                                 const std::string& peer) {
  const std::string range(kFakeRange);
  if (platform == Platform::kDarwin) {
    return {
        {{"ifconfig", name, "inet", addr, peer, "up"}, true},
        {{"route", "-q", "-n", "add", "-inet", range, "-interface", name}, false},
    };
  }
  return {
      {{"ip", "addr", "add", addr, "peer", peer, "dev", name}, true},
      {{"ip", "link", "set", "dev", name, "txqueuelen", std::to_string(kTxQueueLen), "up"}, true},
      {{"ip", "route", "add", range, "dev", name}, false},
  };
}

Status Configure(Runner& runner, Platform platform, const std::string& name, const std::string& addr,
                 const std::string& peer) {
  // Both words go to a root-run tool: only plain addresses, never something it reads as an option.
  for (const auto* a : {&addr, &peer}) {
    if (!IsIpv4(*a)) return Error(fmt::format("invalid address {}", Quote(*a)), make_error_code(Errc::kInvalidArgument));
  }
  for (const auto& step : ConfigureSteps(platform, name, addr, peer)) {
    auto st = RunStep(runner, step.argv);
    if (st.Ok()) continue;
    if (step.fatal) return st;
    logx::Warn("tun: add fake-ip route failed (non-fatal for skeleton): {}", st.error().message());
  }
  return Ok();
}

Device::Device(asio::any_io_executor ex, const Created& created, std::string name, int mtu)
    : name_(std::move(name)),
      mtu_(mtu),
      af_header_(created.af_header),
      vnet_hdr_(created.vnet_hdr),
      batch_(std::max<std::size_t>(created.batch, 1)),
      fd_(created.fd),
      sd_(ex),
      spare_(created.queues),
      placement_(created.placement),
      one_queue_(created.queues.empty()) {
  if (placement_ >= 0) queue_count_ = 1 + created.queues.size();
  boost::system::error_code ec;
  sd_.assign(fd_, ec);
  if (ec) {
    // Not pollable: every wait fails, reads and writes still work.
    logx::Warn("tun: {}", AsioError(ec, "watch " + name_).message());
  }
}

std::unique_ptr<Device> Device::Adopt(asio::any_io_executor ex, Created created, std::string name, int mtu) {
  return std::unique_ptr<Device>(new Device(std::move(ex), created, std::move(name), mtu));
}

Device::~Device() { (void)Close(); }

std::size_t Device::SpareQueues() const {
  std::lock_guard lk(spare_mu_);
  return spare_.size();
}

void Device::MoveTo(asio::any_io_executor ex) {
  std::lock_guard wl(wait_mu_);
  if (closed_ || !sd_.is_open()) {
    sd_ = asio::posix::stream_descriptor(std::move(ex));
    return;
  }
  sd_.release();  // off the old loop's poller; the descriptor stays open
  boost::system::error_code ec;
  sd_ = asio::posix::stream_descriptor(std::move(ex));
  sd_.assign(fd_, ec);
  if (ec) logx::Warn("tun: {}", AsioError(ec, "watch " + name_).message());
}

namespace {

// What the steering program reads of a packet from `ip`: the IPv4 source, or the last 32 bits of
// the IPv6 one, as a number read most significant byte first.
std::optional<std::uint32_t> SteeringKey(const std::string& ip) {
  std::uint8_t a[16];
  const std::uint8_t* w = nullptr;
  if (::inet_pton(AF_INET, ip.c_str(), a) == 1) {
    w = a;
  } else if (::inet_pton(AF_INET6, ip.c_str(), a) == 1) {
    w = a + 12;
  } else {
    return std::nullopt;
  }
  return std::uint32_t{w[0]} << 24 | std::uint32_t{w[1]} << 16 | std::uint32_t{w[2]} << 8 | w[3];
}

}  // namespace

void Device::PlacePhones(const std::vector<std::string>& phones) {
  std::lock_guard lk(place_mu_);
  if (placement_ < 0) return;
  // Only the listed phones count: a phone dropped from the list keeps its queue (its connections
  // may still be open) but no longer weighs on where new ones go.
  std::vector<std::size_t> listed(queue_count_, 0);
  std::vector<std::pair<std::uint32_t, const std::string*>> fresh;
  for (const auto& phone : phones) {
    auto key = SteeringKey(phone);
    if (!key) continue;
    if (auto it = placed_.find(*key); it != placed_.end()) {
      ++listed[it->second];
    } else {
      fresh.emplace_back(*key, &phone);
    }
  }
  for (const auto& [key, phone] : fresh) {
    if (placed_.count(key)) continue;  // listed twice
    auto q = static_cast<std::uint32_t>(std::min_element(listed.begin(), listed.end()) - listed.begin());
    if (auto st = SetPlacement(placement_, key, q); !st) {
      logx::Warn("tun: phone {} goes to the queue its address picks: {}", *phone, st.error().message());
      continue;
    }
    placed_[key] = q;
    ++listed[q];
  }
}

std::optional<std::size_t> Device::PlacedQueue(const std::string& phone) {
  std::lock_guard lk(place_mu_);
  if (one_queue_) return 0;
  auto key = SteeringKey(phone);
  if (!key) return std::nullopt;
  auto it = placed_.find(*key);
  if (it == placed_.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<Device> Device::TakeQueue(asio::any_io_executor ex) {
  Created c;
  {
    std::lock_guard lk(spare_mu_);
    if (spare_.empty()) return nullptr;
    // In the kernel's order: the i-th taken reads queue i, as the placement counts them.
    c.fd = spare_.front();
    spare_.erase(spare_.begin());
  }
  c.af_header = af_header_;
  c.vnet_hdr = vnet_hdr_;
  c.batch = batch_;
  return Adopt(std::move(ex), c, name_, mtu_);
}

std::size_t Device::BatchSize() const noexcept { return batch_; }

Error Device::ClosedError(std::string_view op) const {
  return Error(fmt::format("{} {}: device closed", op, name_), std::make_error_code(std::errc::bad_file_descriptor));
}

std::size_t Device::MaxPacket() const noexcept {
  return vnet_hdr_ ? kMaxOffloadPacket : static_cast<std::size_t>(mtu_);
}

Result<std::size_t> Device::TryRead(std::span<std::uint8_t> packet, Offload* offload) {
  std::shared_lock lk(fd_mu_);
  if (closed_) return ClosedError("read");
  std::uint8_t af[4];
  std::uint8_t vnet[kVirtioNetHdrLen];
  iovec iov[3];
  int n_iov = 0;
  std::size_t header = 0;
  if (af_header_) {
    iov[n_iov++] = {af, sizeof af};
    header += sizeof af;
  }
  if (vnet_hdr_) {
    iov[n_iov++] = {vnet, sizeof vnet};
    header += sizeof vnet;
  }
  iov[n_iov++] = {packet.data(), packet.size()};
  for (;;) {
    ssize_t n = n_iov == 1 ? ::read(fd_, packet.data(), packet.size()) : ::readv(fd_, iov, n_iov);
    if (n >= 0) {
      if (n > 0 && static_cast<std::size_t>(n) <= header) continue;  // a runt without a packet: the next one
      if (offload) *offload = vnet_hdr_ && n > 0 ? DecodeVirtioNetHdr(vnet) : Offload{};
      return n == 0 ? std::size_t{0} : static_cast<std::size_t>(n) - header;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return Error::FromErrno(errno, "read", name_);
  }
}

Status Device::TryWrite(std::span<const std::uint8_t> packet, const Offload& offload) {
  std::shared_lock lk(fd_mu_);
  if (closed_) return ClosedError("write");
  if (!vnet_hdr_ && !offload.Plain()) {
    return Error(fmt::format("write {}: offloads are off", name_), make_error_code(Errc::kInvalidArgument));
  }
  if (offload.gso == Gso::kOther) {
    return Error(fmt::format("write {}: unsupported segmentation", name_), make_error_code(Errc::kInvalidArgument));
  }
  std::uint8_t af[4] = {};
  std::uint8_t vnet[kVirtioNetHdrLen];
  iovec iov[3];
  int n_iov = 0;
  if (af_header_) {
    auto family = UtunFamily(packet);
    if (!family) {
      return Error(fmt::format("write {}: not an IP packet", name_), make_error_code(Errc::kInvalidArgument));
    }
    const std::uint32_t be = htonl(*family);
    std::memcpy(af, &be, sizeof af);
    iov[n_iov++] = {af, sizeof af};
  }
  if (vnet_hdr_) {
    EncodeVirtioNetHdr(offload, vnet);
    iov[n_iov++] = {vnet, sizeof vnet};
  }
  iov[n_iov++] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
  for (;;) {
    ssize_t n = n_iov == 1 ? ::write(fd_, packet.data(), packet.size()) : ::writev(fd_, iov, n_iov);
    if (n >= 0) return Ok();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return WouldBlock("write", name_);
    return Error::FromErrno(errno, "write", name_);
  }
}

awaitable<Status> Device::Wait(asio::posix::stream_descriptor::wait_type type) {
  auto [ec] = co_await asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code)>(
      [this, type](auto handler) {
        // Started under the lock so that it never races a Close from another thread.
        std::lock_guard lk(wait_mu_);
        if (closed_) {
          auto ex = asio::get_associated_executor(handler, sd_.get_executor());
          asio::post(ex, asio::append(std::move(handler), boost::system::error_code(asio::error::operation_aborted)));
          return;
        }
        sd_.async_wait(type, std::move(handler));
      },
      kUseTuple);
  if (!ec) co_return Ok();
  {
    std::lock_guard lk(wait_mu_);
    if (closed_) co_return ClosedError("wait");
  }
  co_return AsioError(ec, "wait " + name_);
}

awaitable<Status> Device::WaitReadable() { return Wait(asio::posix::stream_descriptor::wait_read); }
awaitable<Status> Device::WaitWritable() { return Wait(asio::posix::stream_descriptor::wait_write); }

awaitable<Result<std::size_t>> Device::Read(std::span<const std::span<std::uint8_t>> bufs,
                                            std::span<std::size_t> sizes, std::size_t offset,
                                            std::span<Offload> offloads) {
  if (offset < kMinOffset) {
    co_return Error(fmt::format("read {}: offset {} below {}", name_, offset, kMinOffset),
                    make_error_code(Errc::kInvalidArgument));
  }
  const std::size_t want = std::min({bufs.size(), sizes.size(), batch_});
  if (want == 0) co_return std::size_t{0};
  for (;;) {
    std::size_t got = 0;
    while (got < want) {
      if (bufs[got].size() <= offset) {
        co_return Error(fmt::format("read {}: buffer {} has no room after offset", name_, got),
                        make_error_code(Errc::kInvalidArgument));
      }
      auto n = TryRead(bufs[got].subspan(offset), got < offloads.size() ? &offloads[got] : nullptr);
      if (!n) {
        if (got > 0) co_return got;  // the error comes again on the next call
        co_return std::move(n).error();
      }
      if (*n == 0) break;
      sizes[got++] = *n;
    }
    if (got > 0) co_return got;
    auto st = co_await WaitReadable();
    if (!st) co_return std::move(st).error();
  }
}

awaitable<Result<std::size_t>> Device::Write(std::span<const std::span<const std::uint8_t>> bufs,
                                             std::size_t offset, std::span<const Offload> offloads) {
  if (offset < kMinOffset) {
    co_return Error(fmt::format("write {}: offset {} below {}", name_, offset, kMinOffset),
                    make_error_code(Errc::kInvalidArgument));
  }
  std::size_t done = 0;
  while (done < bufs.size()) {
    if (bufs[done].size() < offset) {
      co_return Error(fmt::format("write {}: buffer {} is shorter than the offset", name_, done),
                      make_error_code(Errc::kInvalidArgument));
    }
    auto st = TryWrite(bufs[done].subspan(offset), done < offloads.size() ? offloads[done] : Offload{});
    if (st.Ok()) {
      ++done;
      continue;
    }
    if (!st.error().Is(Errc::kExhausted)) co_return std::move(st).error();
    auto w = co_await WaitWritable();
    if (!w) co_return std::move(w).error();
  }
  co_return done;
}

Status Device::Close() {
  std::unique_lock fl(fd_mu_);  // no read or write is using the descriptor after this
  std::lock_guard wl(wait_mu_);
  if (closed_) return Ok();
  closed_ = true;
  {
    std::lock_guard lk(spare_mu_);
    for (int fd : spare_) ::close(fd);
    spare_.clear();
  }
  {
    std::lock_guard lk(place_mu_);
    if (placement_ >= 0) ::close(placement_);
    placement_ = -1;
  }
  boost::system::error_code ec;
  if (sd_.is_open()) {
    sd_.cancel(ec);
    sd_.close(ec);
  } else if (::close(fd_) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  if (ec) return AsioError(ec, "close " + name_);
  return Ok();
}

Result<Device::Created> CreatePlatformDevice(const std::string& name, int mtu) {
  return CreateDevice(name, mtu, DeviceOptions{});
}

Creator PlatformCreator(DeviceOptions opts) {
  return [opts](const std::string& name, int mtu) { return CreateDevice(name, mtu, opts); };
}

Result<std::unique_ptr<Device>> Open(asio::any_io_executor ex, const std::string& name, const std::string& addr,
                                     const std::string& peer, int mtu, Runner& runner, const Creator& create,
                                     Platform platform) {
  // A configuration that left the MTU out carries 0: say so rather than ask the system for it.
  if (mtu <= 0) {
    return Errorf("create tun {}: invalid mtu {}", Quote(name), mtu);
  }
  auto created = create(name, mtu);
  if (!created) return Wrapf(std::move(created).error(), "create tun {}", Quote(name));
  std::string actual = created->name && !created->name->empty() ? *created->name : name;
  int actual_mtu = created->mtu && *created->mtu > 0 ? *created->mtu : mtu;
  auto dev = Device::Adopt(std::move(ex), *created, actual, actual_mtu);
  logx::Info("tun: opened {} (mtu {})", actual, actual_mtu);
  if (auto st = Configure(runner, platform, actual, addr, peer); !st) {
    (void)dev->Close();
    return Wrapf(std::move(st).error(), "configure tun {}", actual);
  }
  return dev;
}

}  // namespace tw::tunnel
