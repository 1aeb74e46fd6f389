// The TCP side (RFC 7766): an acceptor beside the UDP socket, one task per connection, and one
// sweeper that closes connections past their deadline. Every socket operation is started, and
// every socket closed, under the stream's lock, so Shutdown from any thread never races a task.
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>

#include "core/internal/dns/fakedns.h"
#include "core/logx/logx.h"

namespace tw::dns {

struct FakeDNS::Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::uint32_t source = 0;
  bool lane = false;
  bool closed = false;
  Clock::time_point deadline;
  std::list<std::shared_ptr<Conn>>::iterator at;
};

struct FakeDNS::Stream {
  explicit Stream(const asio::any_io_executor& ex) : acceptor(ex), sweep(ex) {}
  std::mutex mu;
  bool closed = false;
  tcp::acceptor acceptor;
  asio::steady_timer sweep;
  std::list<std::shared_ptr<Conn>> conns;
  std::unordered_map<std::uint32_t, std::uint32_t> per_source;
  std::uint32_t strangers = 0;
  Clock::time_point last_refusal_log;
  std::uint64_t refused = 0;  // connections turned away since the last log line

  void Close(Conn& c) {
    if (c.closed) return;
    c.closed = true;
    boost::system::error_code ec;
    c.sock.close(ec);
  }
};

namespace {

constexpr auto kSweepEvery = std::chrono::milliseconds(500);

// Waits until `sock` is ready, unless it (or the whole stream) was closed first.
template <typename Socket, typename Wait>
awaitable<boost::system::error_code> WaitReady(std::mutex& mu, const bool& stream_closed, const bool* conn_closed,
                                               Socket& sock, Wait what) {
  auto [ec] = co_await asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard lk(mu);
        if (stream_closed || (conn_closed != nullptr && *conn_closed)) {
          auto ex = asio::get_associated_executor(handler, sock.get_executor());
          asio::post(ex, asio::append(std::move(handler), boost::system::error_code(asio::error::operation_aborted)));
          return;
        }
        sock.async_wait(what, std::move(handler));
      },
      kUseTuple);
  co_return ec;
}

// One non-blocking read or write (`op`) on the connection, after waiting for the socket to be ready
// whenever it would block. An error: the connection ended (closed here, reset, end of stream).
template <typename Stream, typename Conn, typename Op>
awaitable<boost::system::error_code> Transfer(Stream& s, Conn& c, tcp::socket::wait_type ready, Op op, std::size_t& n) {
  for (;;) {
    boost::system::error_code ec;
    {
      std::lock_guard lk(s.mu);
      if (s.closed || c.closed) co_return asio::error::operation_aborted;
      n = op(ec);
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    ec = co_await WaitReady(s.mu, s.closed, &c.closed, c.sock, ready);
    if (ec) co_return ec;
  }
}

// Accept errors that a pause cures: out of descriptors or memory for a moment.
bool Exhausted(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

bool FakeDNS::AnswerStream(std::span<const std::uint8_t> stream, std::uint32_t asker, std::size_t max_message,
                           std::size_t flush_at, std::size_t& used, std::vector<std::uint8_t>& out) {
  used = 0;
  std::vector<std::uint8_t> reply;
  while (stream.size() - used >= 2 && out.size() < flush_at) {
    const std::size_t len = static_cast<std::size_t>(stream[used] << 8 | stream[used + 1]);
    if (len > max_message) return false;  // never read, never answered
    if (stream.size() - used - 2 < len) break;
    if (!AnswerInto(stream.subspan(used + 2, len), asker, reply)) return false;
    out.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(reply.size()));
    out.insert(out.end(), reply.begin(), reply.end());
    used += 2 + len;
  }
  return true;
}

std::size_t FakeDNS::StreamConnections() const {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard lk(server_mu_);
    s = stream_;
  }
  if (!s) return 0;
  std::lock_guard lk(s->mu);
  return s->conns.size();
}

Status FakeDNS::StartStream(const udp::endpoint& at) {
  auto s = std::make_shared<Stream>(ex_);
  const tcp::endpoint ep(at.address(), at.port());
  boost::system::error_code ec;
  s->acceptor.open(tcp::v4(), ec);
  // A session started right after the last one finds its connections in TIME_WAIT.
  if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(ep, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s->acceptor.non_blocking(true, ec);
  if (ec) return AsioError(ec, "bind tcp");
  stream_ = s;
  asio::co_spawn(ex_, AcceptLoop(this, s), asio::detached);
  asio::co_spawn(ex_, Sweep(s), asio::detached);
  return Ok();
}

awaitable<void> FakeDNS::Sweep(std::shared_ptr<Stream> s) {
  for (;;) {
    // Started under the lock, like every socket wait, so that Shutdown's cancel never races it.
    co_await asio::async_initiate<decltype(kUseTuple), void(boost::system::error_code)>(
        [&s](auto handler) {
          std::lock_guard lk(s->mu);
          if (s->closed) {
            auto ex = asio::get_associated_executor(handler, s->sweep.get_executor());
            asio::post(ex, asio::append(std::move(handler), boost::system::error_code(asio::error::operation_aborted)));
            return;
          }
          s->sweep.expires_after(kSweepEvery);
          s->sweep.async_wait(std::move(handler));
        },
        kUseTuple);
    std::lock_guard lk(s->mu);
    if (s->closed) co_return;
    const auto now = Clock::now();
    for (auto& c : s->conns) {
      if (now >= c->deadline) s->Close(*c);
    }
  }
}

awaitable<void> FakeDNS::AcceptLoop(FakeDNS* self, std::shared_ptr<Stream> s) {
  const StreamLimits& lim = self->pool_.tcp;
  Clock::time_point last_exhausted_log;
  constexpr int kBurst = 64;  // connections taken per wake-up before the loop's other work runs
  for (int taken = 0;; ++taken) {
    if (taken == kBurst) {
      taken = 0;
      co_await asio::post(s->acceptor.get_executor(), asio::use_awaitable);
    }
    boost::system::error_code ec;
    std::shared_ptr<Conn> admitted;
    {
      std::lock_guard lk(s->mu);
      if (s->closed) co_return;
      tcp::socket sock(s->acceptor.get_executor());
      tcp::endpoint peer;
      s->acceptor.accept(sock, peer, ec);
      if (!ec) {
        const std::uint32_t source = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
        const bool lane = source != 0 && self->pool_.is_lane && self->pool_.is_lane(source);
        const std::uint32_t mine = s->per_source.contains(source) ? s->per_source[source] : 0;
        // Lane phones keep what the strangers' part leaves; no stranger can take it from them.
        const bool over = s->conns.size() >= lim.max_conns || mine >= (lane ? lim.per_lane : lim.per_stranger) ||
                          (!lane && s->strangers >= lim.stranger_conns);
        if (over) {
          ++s->refused;
          const auto now = Clock::now();
          if (s->last_refusal_log == Clock::time_point() || now - s->last_refusal_log >= std::chrono::minutes(1)) {
            logx::Warn("dns: tcp connection from {} closed: {} open from it, {} in all ({} turned away since the last such line)",
                       peer.address().to_string(), mine, s->conns.size(), s->refused);
            s->last_refusal_log = now;
            s->refused = 0;
          }
          sock.close(ec);
          ec.clear();
          continue;
        }
        sock.non_blocking(true, ec);
        if (ec) {
          sock.close(ec);
          continue;
        }
        admitted = std::make_shared<Conn>(std::move(sock));
        admitted->source = source;
        admitted->lane = lane;
        admitted->deadline = Clock::now() + lim.idle;
        ++s->per_source[source];
        if (!lane) ++s->strangers;
        s->conns.push_front(admitted);
        admitted->at = s->conns.begin();
      }
    }
    if (admitted) {
      asio::co_spawn(s->acceptor.get_executor(), Serve(self, s, std::move(admitted)), asio::detached);
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      taken = 0;
      ec = co_await WaitReady(s->mu, s->closed, nullptr, s->acceptor, tcp::acceptor::wait_read);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (Exhausted(ec)) {
      // Out of descriptors: the connection waits in the backlog; a failed accept never ends serving.
      if (last_exhausted_log == Clock::time_point() || Clock::now() - last_exhausted_log >= std::chrono::minutes(1)) {
        last_exhausted_log = Clock::now();
        logx::Warn("dns: {}", AsioError(ec, "accept tcp").message());
      }
      asio::steady_timer pause(s->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kUseTuple);
    }
    // Anything else (a connection reset before it was taken) costs that connection only.
  }
}

awaitable<void> FakeDNS::Serve(FakeDNS* self, std::shared_ptr<Stream> s, std::shared_ptr<Conn> c) {
  const StreamLimits& lim = self->pool_.tcp;
  struct Leave {
    Stream& s;
    Conn& c;
    ~Leave() {
      std::lock_guard lk(s.mu);
      s.Close(c);
      if (--s.per_source[c.source] == 0) s.per_source.erase(c.source);
      if (!c.lane) --s.strangers;
      s.conns.erase(c.at);
    }
  } leave{*s, *c};

  std::vector<std::uint8_t> in(2 + lim.max_message);
  std::size_t have = 0;
  std::vector<std::uint8_t> out;
  constexpr std::size_t kFlushAt = 16384;  // replies gathered before they are written
  for (;;) {
    // Every whole request buffered, in order, into `out`.
    std::size_t used = 0;
    {
      std::lock_guard lk(s->mu);
      if (s->closed || c->closed) co_return;
      if (!self->AnswerStream(std::span(in.data(), have), c->source, lim.max_message, kFlushAt, used, out)) co_return;
    }
    // Replies enough to write first, and a whole request still waits.
    bool pending = false;
    if (have - used >= 2) {
      const std::size_t len = static_cast<std::size_t>(in[used] << 8 | in[used + 1]);
      pending = have - used - 2 >= len;
    }
    if (used > 0) {
      std::memmove(in.data(), in.data() + used, have - used);
      have -= used;
    }
    if (!out.empty()) {
      {
        std::lock_guard lk(s->mu);
        c->deadline = Clock::now() + lim.idle;  // the asker has that long to take the replies
      }
      for (std::size_t sent = 0, n = 0; sent < out.size(); sent += n) {
        auto write = [&](boost::system::error_code& ec) {
          return c->sock.write_some(asio::buffer(out.data() + sent, out.size() - sent), ec);
        };
        if (co_await Transfer(*s, *c, tcp::socket::wait_write, write, n)) co_return;
      }
      out.clear();
      std::lock_guard lk(s->mu);
      c->deadline = Clock::now() + lim.idle;  // idle from the last reply on
    }
    if (pending) continue;
    std::size_t n = 0;
    auto read = [&](boost::system::error_code& ec) {
      return c->sock.read_some(asio::buffer(in.data() + have, in.size() - have), ec);
    };
    if (co_await Transfer(*s, *c, tcp::socket::wait_read, read, n)) co_return;  // end of stream, or reset
    have += n;
  }
}

}  // namespace tw::dns

namespace tw::dns {

void FakeDNS::ShutdownStream(Stream& s) {
  std::lock_guard lk(s.mu);
  if (s.closed) return;
  s.closed = true;
  boost::system::error_code ec;
  s.acceptor.cancel(ec);
  s.acceptor.close(ec);
  s.sweep.cancel();
  for (auto& c : s.conns) s.Close(*c);
}

}  // namespace tw::dns
