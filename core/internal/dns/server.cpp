// The UDP serving side: socket, serving task and shutdown.
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/internal/dns/datagrams.h"
#include "core/internal/dns/fakedns.h"
#include "core/logx/logx.h"

namespace tw::dns {

namespace {

// Serves the fake-IP handler over one IPv4 UDP socket. Start binds the socket and spawns a
// coroutine that takes requests in batches, has AnswerInto fill a reply for each, and sends the
// replies together. When the socket is drained it waits in WaitReadable; after a full burst it
// only yields to the loop. Shutdown may come from another thread: it closes the socket under the
// server's mutex, which the coroutine holds while it uses the socket or the FakeDNS object.
constexpr std::size_t kMaxDatagram = 65535;
constexpr int kBurst = 64;  // requests handled per wake-up before yielding to the loop
constexpr std::size_t kBatch = 16;  // requests taken per system call

// "host:port" with an IPv4 host; an empty host means every local address.
Result<udp::endpoint> ResolveListen(const asio::any_io_executor& ex, const std::string& listen) {
  // Splits at the last colon, so "[::1]:53" gives the host "[::1]", which the IPv4 lookup then
  // refuses.
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address", make_error_code(Errc::kInvalidArgument));
  const std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  boost::system::error_code ec;
  udp::resolver resolver(ex);
  const auto flags = udp::resolver::passive;
  if (host.empty()) {
    auto r = resolver.resolve(udp::v4(), "0.0.0.0", port, flags | udp::resolver::numeric_host, ec);
    if (ec || r.empty()) return AsioError(ec, "lookup port " + port);
    return r.begin()->endpoint();
  }
  auto r = resolver.resolve(udp::v4(), host, port, flags, ec);
  if (ec || r.empty()) return AsioError(ec, "lookup " + host);
  return r.begin()->endpoint();
}

// Errors after which the socket is still good: the next request may be fine.
bool Transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::message_size ||
         ec == asio::error::interrupted || ec == asio::error::no_buffer_space || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable;
}

}  // namespace

// The socket and whether it was closed; the serving task and Shutdown meet under `mu`.
struct FakeDNS::Server {
  explicit Server(const asio::any_io_executor& ex) : sock(ex) {}
  std::mutex mu;
  bool closed = false;
  udp::socket sock;
  // Written before the server is published in server_ and not changed afterwards, so it is read
  // without taking `mu`.
  udp::endpoint local;
};

// Gives the port really bound when the listen address asked for port 0. Shutdown does not clear
// server_, so the endpoint is still reported after it.
std::optional<udp::endpoint> FakeDNS::LocalEndpoint() const {
  std::lock_guard lk(server_mu_);
  if (!server_) return std::nullopt;
  return server_->local;
}

namespace {

// Waits until the socket is readable, unless Shutdown closed it first. The wait is started under
// the lock so that it never races a close from another thread.
template <typename Srv>
awaitable<boost::system::error_code> WaitReadable(Srv& s) {
  auto [ec] = co_await asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code)>(
      [&s](auto handler) {
        std::lock_guard lk(s.mu);
        if (s.closed) {
          auto ex = asio::get_associated_executor(handler, s.sock.get_executor());
          // Posted and not called here: the handler must not run inside the initiating function,
          // where the lock is still held.
          asio::post(ex, asio::append(std::move(handler), boost::system::error_code(asio::error::operation_aborted)));
          return;
        }
        s.sock.async_wait(udp::socket::wait_read, std::move(handler));
      },
      kUseTuple);
  co_return ec;
}

}  // namespace

Status FakeDNS::Start() {
  std::lock_guard lk(server_mu_);
  if (server_) return Error("dns: already started");
  auto ep = ResolveListen(ex_, listen_);
  if (!ep) return Wrapf(std::move(ep).error(), "dns: listen {}", listen_);
  std::shared_ptr<Server> srv;
  // A port picked by the system for UDP may be taken for TCP: then another is picked.
  for (int attempt = 0;; ++attempt) {
    srv = std::make_shared<Server>(ex_);
    boost::system::error_code ec;
    srv->sock.open(udp::v4(), ec);
    if (!ec) srv->sock.bind(*ep, ec);
    if (ec) return Wrapf(AsioError(ec, "bind"), "dns: listen {}", listen_);
    srv->sock.non_blocking(true, ec);
    srv->local = srv->sock.local_endpoint(ec);
    auto st = StartStream(srv->local);
    if (st) break;
    srv->sock.close(ec);
    if (ep->port() != 0 || attempt == 8 || !st.error().Is(std::errc::address_in_use)) {
      return Wrapf(std::move(st).error(), "dns: listen {}", listen_);
    }
  }
  server_ = srv;
  logx::Info("dns: fake-ip server on {} (198.18.0.0/15)", listen_);

  auto serve = [](FakeDNS* self, std::shared_ptr<Server> s) -> awaitable<void> {
    // Room for a batch of the largest datagrams; pages are only touched as requests fill them.
    std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[kBatch * kMaxDatagram]);
    Datagram in[kBatch];
    Datagram out[kBatch];
    std::vector<std::uint8_t> replies[kBatch];
    for (std::size_t i = 0; i < kBatch; ++i) {
      in[i].data = room.get() + i * kMaxDatagram;
      in[i].capacity = kMaxDatagram;
    }
    for (;;) {
      boost::system::error_code err;
      bool drained = false;
      {
        std::lock_guard lk(s->mu);
        if (s->closed) co_return;
        const int fd = s->sock.native_handle();
        for (int handled = 0; handled < kBurst;) {
          const std::size_t want = std::min(kBatch, static_cast<std::size_t>(kBurst - handled));
          const std::size_t got = ReceiveDatagrams(fd, std::span(in, want), err);
          if (err == asio::error::would_block) {
            err.clear();
            drained = true;
            break;
          }
          if (err) {
            if (!Transient(err)) break;
            err.clear();
            ++handled;
            continue;
          }
          std::size_t answered = 0;
          for (std::size_t i = 0; i < got; ++i) {
            const auto& peer = in[i].peer;
            std::uint32_t asker = 0;
            if (peer.ss_family == AF_INET) {
              sockaddr_in v4;
              std::memcpy(&v4, &peer, sizeof v4);
              asker = ntohl(v4.sin_addr.s_addr);
            }
            if (!self->AnswerInto(std::span(in[i].data, in[i].size), asker, replies[i])) continue;
            out[answered].data = replies[i].data();
            out[answered].size = replies[i].size();
            out[answered].peer = peer;
            out[answered].peer_size = in[i].peer_size;
            ++answered;
          }
          SendDatagrams(fd, std::span(out, answered));
          handled += static_cast<int>(got);
        }
      }
      if (err) {
        logx::Warn("dns: {}", AsioError(err, "read udp").message());
        co_return;
      }
      if (drained) {
        err = co_await WaitReadable(*s);
        if (err == asio::error::operation_aborted || err == asio::error::bad_descriptor) co_return;
        if (err) {
          logx::Warn("dns: {}", AsioError(err, "read udp").message());
          co_return;
        }
      } else {
        co_await asio::post(s->sock.get_executor(), asio::use_awaitable);  // let other work run
      }
    }
  };
  asio::co_spawn(ex_, serve(this, srv), asio::detached);
  return Ok();
}

void FakeDNS::Shutdown() {
  std::shared_ptr<Server> s;
  std::shared_ptr<Stream> t;
  {
    std::lock_guard lk(server_mu_);
    s = server_;
    t = stream_;
  }
  if (t) ShutdownStream(*t);
  if (!s) return;
  std::lock_guard lk(s->mu);
  if (s->closed) return;
  s->closed = true;
  boost::system::error_code ec;
  s->sock.cancel(ec);
  s->sock.close(ec);
}

}  // namespace tw::dns
