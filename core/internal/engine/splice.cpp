#include "core/internal/engine/splice.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>

#include "core/base/fd.h"
#include "core/internal/engine/traffic.h"
#include "core/logx/logx.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/router/router.h"

namespace tw::engine {

namespace {
// Bytes after which a download gives up its turn to the next transfer of its phone (one read may
// take more); more on its first turns, so that an answer of a few dozen kilobytes goes out whole.
constexpr std::size_t kTurnBytes = 16 * 1024;
constexpr std::size_t kFirstTurnBytes = 64 * 1024;
}  // namespace

using netstack::TcpConnection;

Splice::Splice(SpliceHost& host, std::string phone, std::string target, std::shared_ptr<const router::Upstream> up,
               std::string fake)
    : host_(host),
      phone_(std::move(phone)),
      target_(std::move(target)),
      fake_(std::move(fake)),
      up_(std::move(up)),
      share_(host.ReadShare(phone_)) {
  host_.SpliceOpened(*this);
}

Splice::~Splice() { host_.SpliceGone(*this); }

void Splice::Dispose() {
  // Out of whatever call finished it: freed by the loop.
  asio::post(host_.Loop(), [this] { delete this; });
}

void Splice::OnEstablished(TcpConnection& c) {
  if (cut_when_established_) {
    // Inside the stack's own call: no settle here, the engine settles after the packet.
    c.Abort();
    Teardown(true);
    return;
  }
  conn_ = &c;
  host_.Track(phone_, +1);
  traffic_ = host_.TrafficOf(phone_);
  StartDial();
}

void Splice::OnReadable(TcpConnection&) {
  last_activity_ = Clock::now();
  ToUpstream();
}

void Splice::OnWritable(TcpConnection&) {
  if (to_phone_.waiting_room) {
    to_phone_.waiting_room = false;
    FromUpstream();
  }
}

void Splice::OnClosed(TcpConnection&, bool reset) {
  conn_ = nullptr;
  Teardown(reset);
}

bool Splice::Reroute(std::shared_ptr<const router::Upstream> now) {
  if (phase_ == Phase::kDone || cut_when_established_) return false;
  const bool usable = now && !now->blocked && now->dialer;
  if (usable && now->url == up_->url) return false;
  if (phase_ == Phase::kAccepting) {
    // Nothing dialled yet: the new proxy serves it, or it is cut once the handshake is done.
    if (usable) {
      up_ = std::move(now);
      return false;
    }
    cut_when_established_ = true;
    return true;
  }
  Fail();
  return true;
}

bool Splice::Cut() {
  if (phase_ == Phase::kAccepting || phase_ == Phase::kDone) return false;
  Fail();
  return true;
}

void Splice::Evict() {
  if (phase_ == Phase::kDone) return;
  if (conn_) {
    TcpConnection* c = conn_;
    conn_ = nullptr;
    c->Abort();
  }
  Teardown(true);
}

void Splice::StartDial() {
  phase_ = Phase::kDialing;
  Deadline deadline = Clock::now() + host_.DialTimeout();
  dial_on_loop_ = host_.BeginDial();
  if (dial_on_loop_) {
    // The loop has room: each step of the handshake with the proxy runs at once, and the two
    // hops to the dial thread and back (a thread wake-up each) are saved.
    // The dial starts here and now, inside the stack's call that established the connection: a
    // dial that ends before its first wait must not settle the stack under that call.
    in_stack_call_ = true;
    asio::co_spawn(
        host_.Loop(),
        [this, dialer = up_->dialer, target = target_, deadline]() -> awaitable<void> {
          OnDialed(co_await dialer->DialContext("tcp", target, deadline));
        },
        asio::bind_cancellation_slot(dial_cancel_->slot(), [this, hold = Hold()](std::exception_ptr ep) mutable {
          if (ep && phase_ == Phase::kDialing) OnDialed(Error("dial: no answer"));
          host_.LoopDialDone();
          hold.Reset();
        }));
    in_stack_call_ = false;
    return;
  }
  // The loop is busy with transfers, which would hold each step of the handshake for a bulk
  // turn: the dial runs on the engine's dial thread, and the connected socket comes back to the
  // loop. It is handed over to the loop's reactor on the dial thread, so that the loop's thread
  // is spared that system call.
  struct Outcome {
    std::optional<Error> error;
    std::optional<tcp::socket> socket;  // on the loop's reactor
    std::string pending;
  };
  auto out = std::make_shared<Outcome>();
  asio::co_spawn(
      host_.DialThread(),
      [dialer = up_->dialer, target = target_, deadline, out, loop = host_.Loop()]() -> awaitable<void> {
        auto r = co_await dialer->DialContext("tcp", target, deadline);
        if (!r) {
          out->error = std::move(r).error();
          co_return;
        }
        boost::system::error_code ec;
        auto local = r->socket.local_endpoint(ec);
        const bool v6 = !ec && local.address().is_v6();
        int fd = r->socket.release(ec);
        if (ec) {
          out->error = AsioError(ec, "dial");
          co_return;
        }
        tcp::socket s(loop);
        s.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
          ::close(fd);
          out->error = AsioError(ec, "dial");
          co_return;
        }
        out->socket.emplace(std::move(s));
        out->pending = std::move(r->pending);
      },
      asio::bind_cancellation_slot(dial_cancel_->slot(), [this, out, ex = host_.Loop(), hold = Hold()](std::exception_ptr) mutable {
        // The guard moves back to the loop untouched: it is counted there only.
        asio::post(ex, [this, out, hold = std::move(hold)]() mutable {
          Result<proxy::Conn> r = Error("dial: no answer");
          if (out->error) {
            r = std::move(*out->error);
          } else if (out->socket) {
            r = proxy::Conn{std::move(*out->socket), std::move(out->pending)};
            out->socket.reset();
          }
          OnDialed(std::move(r));
          hold.Reset();
        });
      }));
}

void Splice::OnDialed(Result<proxy::Conn> r) {
  if (phase_ == Phase::kDone) return;  // the phone left meanwhile; the socket closes with `r`
  phase_ = Phase::kPumping;           // the dial is over: nothing left to cancel
  if (!r) {
    host_.DialFailed(phone_, up_->label, target_, r.error().message());
    Fail();
    return;
  }
  host_.DialSucceeded(phone_, up_->url);
  // Masking the URL costs a parse per connection: only where debug lines are written at all.
  if constexpr (logx::kThreshold <= logx::Level::kDebug) {
    logx::Debug("netstack: {} [{}] \u2192 {} via {}", phone_, up_->label, target_, router::MaskedURL(up_->url));
  }
  sock_.emplace(std::move(r->socket));
  boost::system::error_code ec;
  sock_->non_blocking(true, ec);
  sock_->set_option(tcp::no_delay(true), ec);
  last_activity_ = Clock::now();
  if (!r->pending.empty()) {
    conn_->Write({reinterpret_cast<const std::uint8_t*>(r->pending.data()), r->pending.size()});
    traffic_->Down(r->pending.size(), last_activity_);
  }
  ToUpstream();
  FromUpstream();
  if (!in_stack_call_) host_.Settle();
}

void Splice::ToUpstream() {
  if (!sock_ || !conn_ || to_up_.waiting_socket || to_up_.ended) return;
  int fd = sock_->native_handle();
  for (;;) {
    iovec iov[16];
    std::size_t n = conn_->ReadIov(iov, 16, std::size_t(1) << 20);
    if (n == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = SendMsgNoSignal(fd, &msg, MSG_DONTWAIT);
    if (w > 0) {
      MovedNow();
      traffic_->Up(static_cast<std::size_t>(w), last_activity_);  // one clock read per chunk
      conn_->Consume(static_cast<std::size_t>(w));
      if (!conn_) return;  // consuming may finish a connection in TIME-WAIT
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      AwaitSocket(tcp::socket::wait_write, to_up_.waiting_socket, &Splice::ToUpstream);
      return;
    }
    Fail();
    return;
  }
  if (conn_->ReadEof()) {
    // The phone finished sending: pass the end on and keep the answer coming.
    boost::system::error_code ec;
    sock_->shutdown(tcp::socket::shutdown_send, ec);
    to_up_.ended = true;
    if (phase_ == Phase::kPumping) {
      // No timer: the answer may be slow (a long job, a push), and the upstream's own end or
      // failure ends the connection.
      phase_ = Phase::kDraining;
      host_.PhoneHalfClosed(*this);
    }
  }
}

void Splice::FromUpstream() {
  ReadUpstream();
  if (conn_ && phase_ != Phase::kDone) conn_->Push();
}

void Splice::ReadUpstream() {
  if (!sock_ || !conn_ || to_phone_.waiting_socket || to_phone_.ended) return;
  int fd = sock_->native_handle();
  std::size_t this_turn = 0;
  for (;;) {
    if (this_turn >= (from_up_ < kFirstTurnBytes ? kFirstTurnBytes : kTurnBytes) || !share_.MayRead()) {
      // A busy download, or a phone that has read its share of this round, waits in its phone's
      // line of turns: a new connection's handshake or a small answer then waits for one round,
      // not for one turn of every download, and each phone reads as much as the others.
      to_phone_.waiting_socket = true;
      turn_hold_ = Hold();
      host_.QueueTurn(*this);
      return;
    }
    // All the room in one call: fewer calls, and fewer window updates from the kernel.
    iovec iov[16];
    std::size_t n = conn_->WriteRoomIov(iov, 16);
    if (n == 0) {
      to_phone_.waiting_room = true;
      return;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t r = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    conn_->CommitWrite(r > 0 ? static_cast<std::size_t>(r) : 0, false);  // gives back the room left empty
    if (r > 0) {
      share_.ChargeRead(static_cast<std::size_t>(r));
      from_up_ += static_cast<std::size_t>(r);
      MovedNow();
      traffic_->Down(static_cast<std::size_t>(r), last_activity_);
      this_turn += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) {
      to_phone_.ended = true;
      conn_->ShutdownWrite();
      EndOneWay();
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      AwaitSocket(tcp::socket::wait_read, to_phone_.waiting_socket, &Splice::FromUpstream);
      return;
    }
    Fail();
    return;
  }
}

void Splice::TakeTurn() {
  Guard hold = std::move(turn_hold_);
  to_phone_.waiting_socket = false;
  if (phase_ == Phase::kDone) return;
  FromUpstream();
}

void Splice::AwaitSocket(tcp::socket::wait_type what, bool& waiting, void (Splice::*resume)()) {
  waiting = true;
  sock_->async_wait(what, [this, &waiting, resume, hold = Hold()](const boost::system::error_code& ec) {
    waiting = false;
    if (phase_ == Phase::kDone) return;
    if (ec) return Fail();
    (this->*resume)();
    host_.Settle();
  });
}

void Splice::TellSeen() {
  seen_told_ = last_activity_;
  host_.Seen(phone_);
}

void Splice::EndOneWay() {
  if (phase_ != Phase::kPumping) return;  // the other way ended first: the timer runs already
  phase_ = Phase::kDraining;
  ArmIdle();
}

void Splice::ArmIdle() {
  if (!idle_) idle_ = std::make_unique<asio::steady_timer>(host_.Loop());
  idle_->expires_after(host_.HalfCloseIdle());
  idle_->async_wait([this, hold = Hold()](const boost::system::error_code& ec) {
    if (phase_ == Phase::kDone) return;
    if (ec) return;
    if (Clock::now() - last_activity_ >= host_.HalfCloseIdle()) return Fail();
    ArmIdle();
  });
}

void Splice::Fail() {
  Evict();
  if (!in_stack_call_) host_.Settle();  // else the engine settles once the stack's call is over
}

void Splice::Teardown(bool reset) {
  if (phase_ == Phase::kDone) return;
  Phase was = phase_;
  phase_ = Phase::kDone;
  host_.SpliceClosed(*this);
  if (conn_) {
    TcpConnection* c = conn_;
    conn_ = nullptr;
    c->Abort();
  }
  traffic_ = nullptr;  // its phone may be forgotten once nothing of it is open
  if (was != Phase::kAccepting) host_.Track(phone_, -1);  // counted since the handshake
  if (was == Phase::kDialing) {
    asio::post(dial_on_loop_ ? host_.Loop() : host_.DialThread(),
               [cancel = dial_cancel_] { cancel->emit(asio::cancellation_type::terminal); });
  }
  if (sock_) {
    boost::system::error_code ec;
    if (reset) sock_->set_option(asio::socket_base::linger(true, 0), ec);  // the upstream sees a reset too
    sock_->close(ec);
  }
  if (idle_) idle_->cancel();
  Destroy();
}

}  // namespace tw::engine
