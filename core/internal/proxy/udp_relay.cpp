// UDP ASSOCIATE (RFC 1928 section 7) over the SOCKS5 negotiation the TCP dialer uses.
#include "core/internal/proxy/udp_relay.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/base/format.h"
#include "core/internal/proxy/dial_internal.h"
#include "core/internal/proxy/url.h"

namespace tw::proxy {

namespace {

using detail::Stop;

Error Ended() { return Error("socks5 udp association ended", make_error_code(Errc::kNoResponse)); }
Error ClosedRelay() { return Error("socks5 udp relay closed", make_error_code(Errc::kCanceled)); }

// Receives that complete at once in a row before the receiver lets the loop's other work run.
constexpr int kReceiveBurst = 32;

struct RelayState {
  RelayState(tcp::socket c, udp::socket u) : control(std::move(c)), sock(std::move(u)) {}
  tcp::socket control;
  udp::socket sock;
  bool ended = false;   // the proxy closed the control connection
  bool closed = false;  // Close() was called
  int burst = 0;

  Error Why() const { return closed ? ClosedRelay() : Ended(); }
  void Shut() {
    boost::system::error_code ec;
    control.close(ec);
    sock.close(ec);
  }
};

// Nothing is meant to come on the control connection once the association stands: whatever
// completes a read (the proxy's close, a reset, stray bytes) ends it.
awaitable<void> WatchControl(std::shared_ptr<RelayState> st) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<char, 64> scratch;
  co_await st->control.async_read_some(asio::buffer(scratch), kUseTuple);
  if (st->closed) co_return;
  st->ended = true;
  st->Shut();
}

class Socks5UdpRelay final : public UdpRelay {
 public:
  explicit Socks5UdpRelay(std::shared_ptr<RelayState> st) : st_(std::move(st)) {}
  ~Socks5UdpRelay() override { Close(); }

  awaitable<Status> SendTo(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> payload) override {
    auto st = st_;  // the frame keeps the state even if the relay goes first
    if (st->closed || st->ended) co_return st->Why();
    std::array<std::uint8_t, kUdpHeaderLimit> head;
    std::size_t head_len = socks5::EncodeUdpHeader(host, port, head);
    if (head_len == 0) co_return Error("socks5 udp: FQDN too long", make_error_code(Errc::kInvalidArgument));
    std::array<iovec, 2> iov{{{head.data(), head_len},
                              {const_cast<std::uint8_t*>(payload.data()), payload.size()}}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    try {
      for (;;) {
        ssize_t n = ::sendmsg(st->sock.native_handle(), &msg, MSG_DONTWAIT);
        if (n >= 0) co_return Ok();
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return Error::FromErrno(err, "socks5 udp send");
        auto [ec] = co_await st->sock.async_wait(udp::socket::wait_write, kUseTuple);
        if (st->closed || st->ended) co_return st->Why();
        if (ec) co_return AsioError(ec, "socks5 udp send");
      }
    } catch (const std::exception&) {
      // Only a cancelled caller gets here (its cancelled state turns the wait into a throw).
    }
    co_return Error("socks5 udp send: context canceled", make_error_code(Errc::kCanceled));
  }

  awaitable<Result<UdpFrom>> ReceiveFrom(std::span<std::uint8_t> buf) override {
    auto st = st_;
    // The header lands here and the payload runs on into `buf`; the payload is then moved to the
    // start of `buf`, whatever the header's length.
    std::array<std::uint8_t, kUdpHeaderLimit> head;
    try {
      for (;;) {
        if (st->closed || st->ended) co_return st->Why();
        if (st->burst >= kReceiveBurst) {
          st->burst = 0;
          co_await asio::post(st->sock.get_executor(), asio::use_awaitable);
          continue;
        }
        std::array<iovec, 2> iov{{{head.data(), head.size()}, {buf.data(), buf.size()}}};
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = buf.empty() ? 1 : 2;
        ssize_t got = ::recvmsg(st->sock.native_handle(), &msg, MSG_DONTWAIT);
        if (got < 0) {
          int err = errno;
          st->burst = 0;
          if (err == EINTR) continue;
          // A port-unreachable from the relay side says nothing about the association, whose
          // fate the control connection tells.
          if (err == ECONNREFUSED) continue;
          if (err != EAGAIN && err != EWOULDBLOCK) co_return Error::FromErrno(err, "socks5 udp receive");
          auto [ec] = co_await st->sock.async_wait(udp::socket::wait_read, kUseTuple);
          if (st->closed || st->ended) co_return st->Why();
          if (ec == asio::error::operation_aborted) break;
          if (ec) co_return AsioError(ec, "socks5 udp receive");
          continue;
        }
        ++st->burst;
        if ((msg.msg_flags & MSG_TRUNC) != 0) continue;  // longer than `buf` can take
        auto n = static_cast<std::size_t>(got);
        auto h = socks5::ParseUdpHeader(std::span<const std::uint8_t>(head.data(), std::min(n, head.size())));
        if (!h || h->frag != 0) continue;
        std::size_t size = n - h->length;
        if (size > buf.size()) continue;
        UdpFrom from{socks5::AddressText(h->atyp, h->address), h->port, size};
        std::size_t in_head = std::min(n, head.size()) - h->length;
        std::size_t in_buf = size - in_head;
        if (in_buf > 0) std::memmove(buf.data() + in_head, buf.data(), in_buf);
        std::memcpy(buf.data(), head.data() + h->length, in_head);
        co_return from;
      }
    } catch (const std::exception&) {
    }
    co_return Error("socks5 udp receive: context canceled", make_error_code(Errc::kCanceled));
  }

  bool Open() const override { return !st_->closed && !st_->ended; }

  void Close() override {
    if (st_->closed) return;
    st_->closed = true;
    st_->Shut();
  }

 private:
  std::shared_ptr<RelayState> st_;
};

// The association's sockets, ready to hand over: negotiation, the request, the relay's address.
struct Opened {
  tcp::socket control;
  udp::socket sock;
};

awaitable<Result<Opened>> Associate(std::string proxy, std::optional<detail::Credentials> creds, const Stop& stop) {
  auto control = co_await detail::DialTcp(proxy, stop);
  if (!control) {
    auto err = std::move(control).error();
    if (err.Is(Errc::kCanceled) || err.Is(Errc::kDeadlineExceeded)) co_return err;
    co_return Error::Wrapped(err.message(), err, make_error_code(Errc::kUnreachable));
  }
  std::string buf;
  if (auto st = co_await detail::SocksNegotiate(*control, creds, buf, stop); !st) co_return std::move(st).error();

  // The request names the address we will send from, so bind first; strict servers only relay
  // for the address the request named.
  boost::system::error_code ec;
  auto local = control->local_endpoint(ec);
  if (ec) co_return AsioError(ec, "local address");
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  udp::endpoint bind_to(local.address(), 0);
  sock.open(bind_to.protocol(), ec);
  if (!ec) sock.bind(bind_to, ec);
  if (ec) co_return AsioError(ec, "bind udp");
  auto bound_to = sock.local_endpoint(ec);
  if (ec) co_return AsioError(ec, "bind udp");

  auto request = socks5::EncodeAssociateRequest(bound_to.address().to_string(), bound_to.port());
  if (!request) co_return std::move(request).error();
  if (auto st = co_await detail::WriteAll(*control, *request, stop); !st) co_return st.error();
  socks5::BoundAddress relay;
  auto reply = [&](std::string_view data) { return socks5::ParseAssociateReply(data, relay); };
  auto n = co_await detail::ReadAnswer(*control, buf, detail::kSocksAnswerLimit, reply, stop);
  if (!n) co_return std::move(n).error();

  asio::ip::address relay_ip;
  if (relay.atyp == socks5::kAtypIPv4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(relay.address.begin(), 4, b.begin());
    relay_ip = asio::ip::address_v4(b);
  } else if (relay.atyp == socks5::kAtypIPv6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(relay.address.begin(), 16, b.begin());
    relay_ip = asio::ip::address_v6(b);
  } else {
    co_return Error("relay named by a host name", make_error_code(Errc::kProtocol));
  }
  // "Any address" means the proxy's own.
  if (relay_ip.is_unspecified()) {
    auto remote = control->remote_endpoint(ec);
    if (ec) co_return AsioError(ec, "proxy address");
    relay_ip = remote.address();
  }
  if (relay.port == 0) co_return Error("relay port 0", make_error_code(Errc::kProtocol));
  if (relay_ip.is_v4() != bound_to.address().is_v4()) {
    co_return Error(fmt::format("relay {} is of another address family than the proxy", relay_ip.to_string()),
                    make_error_code(Errc::kProtocol));
  }
  sock.connect(udp::endpoint(relay_ip, relay.port), ec);
  if (ec) co_return AsioError(ec, "connect udp relay");
  sock.non_blocking(true, ec);
  if (ec) co_return AsioError(ec, "connect udp relay");
  co_return Opened{std::move(*control), std::move(sock)};
}

}  // namespace

awaitable<Result<std::unique_ptr<UdpRelay>>> OpenUdpRelay(std::string_view proxy_url, Deadline deadline) {
  auto u = ParseURL(proxy_url);
  if (!u) co_return Error::Wrapped("parse proxy url: " + u.error().message(), u.error(),
                                   make_error_code(Errc::kInvalidArgument));
  if (u->scheme != "socks5" && u->scheme != "socks5h") {
    co_return Error("udp needs a socks5 proxy, not " + Quote(u->scheme), make_error_code(Errc::kInvalidArgument));
  }
  std::string proxy = u->host;
  auto fail = [&](Error cause) {
    auto msg = fmt::format("socks5 udp associate {}: {}", proxy, cause.message());
    return Error::Wrapped(std::move(msg), std::move(cause));
  };
  auto creds = detail::SocksCredentials(*u);
  if (!creds) co_return fail(std::move(creds).error());

  auto opened = co_await detail::Bounded<Opened>(
      [&](const Stop& stop) { return Associate(proxy, *creds, stop); }, deadline);
  if (!opened) co_return fail(std::move(opened).error());
  auto st = std::make_shared<RelayState>(std::move(opened->control), std::move(opened->sock));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, WatchControl(st), asio::detached);
  co_return std::unique_ptr<UdpRelay>(std::make_unique<Socks5UdpRelay>(std::move(st)));
}

namespace {

// How long a probe with an echo waits when its caller set no deadline.
constexpr std::chrono::seconds kProbeEchoLimit{5};
// The echo is asked again this often, in case a datagram was lost.
constexpr std::chrono::milliseconds kProbeResend{500};

awaitable<Result<bool>> AwaitEcho(UdpRelay& relay, const UdpEchoTarget& echo, const Stop& stop) {
  static constexpr std::string_view kProbe = "tarnwick udp probe";
  std::array<std::uint8_t, 512> buf;
  auto ex = co_await asio::this_coro::executor;
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kProbe.data()), kProbe.size());
    if (auto st = co_await relay.SendTo(echo.host, echo.port, payload); !st) {
      if (co_await detail::Cancelled()) co_return detail::Stopped(stop);
      co_return std::move(st).error();
    }
    asio::steady_timer resend(ex, kProbeResend);
    for (;;) {
      auto got = co_await (relay.ReceiveFrom(buf) || resend.async_wait(kUseTuple));
      if (co_await detail::Cancelled()) co_return detail::Stopped(stop);
      if (got.index() == 1) break;  // ask again
      auto& r = std::get<0>(got);
      if (!r) co_return std::move(r).error();
      if (std::string_view(reinterpret_cast<const char*>(buf.data()), r->size) == kProbe) co_return true;
    }
  }
}

}  // namespace

awaitable<Result<bool>> ProbeUdp(std::string_view proxy_url, Deadline deadline, std::optional<UdpEchoTarget> echo) {
  auto relay = co_await OpenUdpRelay(proxy_url, deadline);
  if (!relay) {
    if (relay.error().Is(Errc::kRefused)) co_return false;
    co_return std::move(relay).error();
  }
  if (!echo) {
    (*relay)->Close();
    co_return true;
  }
  Deadline until = deadline != kNoDeadline ? deadline : Clock::now() + kProbeEchoLimit;
  auto answered = co_await detail::Bounded<bool>(
      [&](const Stop& stop) { return AwaitEcho(**relay, *echo, stop); }, until);
  (*relay)->Close();
  if (!answered) {
    // Silence until the deadline: the proxy took the association but carries nothing.
    if (answered.error().Is(Errc::kDeadlineExceeded)) co_return false;
    co_return Wrapf(std::move(answered).error(), "socks5 udp probe {}:{}", echo->host, echo->port);
  }
  co_return *answered;
}

}  // namespace tw::proxy
