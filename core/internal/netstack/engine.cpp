/*
 * Connects the phones' TCP connections, ended here in a user-space stack, to upstream sockets
 * opened through each phone's proxy dialer. Inbound feeds device packets to the stack, which asks
 * OnRequest about a new connection; a Splice then dials and copies bytes both ways. Work on the
 * stack is followed by Settle, which flushes segments, writes them to the device and brings the
 * timer forward. Run holds the reading, timer, writing and stop loops together, and they share the
 * stack and the splices without a lock, so they have to run on one thread.
 */
#include "core/internal/netstack/engine.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>

#include "core/base/format.h"
#include "core/internal/logx/logx.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/router/router.h"
#include "core/internal/tunnel/tunnel.h"

namespace tw::netstack {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

bool Cancelled(const asio::cancellation_state& s) { return s.cancelled() != asio::cancellation_type::none; }

// Where the checksum field sits within the TCP header; the device counts it from `csum_start`.
constexpr std::uint16_t kTcpCsumOffset = 16;

}  // namespace

// Translates the stack's packet description for the device. With 20-byte IP and TCP headers,
// `csum_start` is 20 and `hdr_len` 40. Segmentation is requested just for packets with a partial
// checksum, and the IP version in the first nibble picks its kind.
tunnel::Offload DeviceOffload(std::span<const std::uint8_t> packet, const OutMeta& meta) {
  tunnel::Offload o;
  if (!meta.csum_partial) return o;
  o.needs_csum = true;
  o.csum_start = meta.l3_len;
  o.csum_offset = kTcpCsumOffset;
  o.hdr_len = static_cast<std::uint16_t>(meta.l3_len + meta.l4_len);
  if (meta.gso_size > 0) {
    o.gso = !packet.empty() && (packet[0] >> 4) == 6 ? tunnel::Gso::kTcpV6 : tunnel::Gso::kTcpV4;
    o.gso_size = meta.gso_size;
  }
  return o;
}

// One phone connection and its upstream twin. Lives on the engine's thread; deletes itself once
// both sides are done and no handler of its own is still queued.
class Splice final : public ConnHandler {
 public:
  Splice(Engine& e, std::string phone, std::string target, std::shared_ptr<const router::Upstream> up)
      : e_(e), phone_(std::move(phone)), target_(std::move(target)), up_(std::move(up)), idle_(e.ex_) {
    // Run waits for this count to fall to zero before it returns.
    ++e_.live_;
  }
  ~Splice() override { --e_.live_; }

  void OnEstablished(TcpConnection& c) override {
    conn_ = &c;
    // Lets Teardown take back the count only if it was added here.
    counted_ = true;
    e_.Track(phone_, +1);
    StartDial();
  }
  void OnReadable(TcpConnection&) override {
    last_activity_ = Clock::now();
    ToUpstream();
  }
  void OnWritable(TcpConnection&) override {
    // Set when the send buffer had no room. Otherwise reading is not stalled on the phone, and
    // there is nothing to resume.
    if (waiting_room_) {
      waiting_room_ = false;
      FromUpstream();
    }
  }
  void OnClosed(TcpConnection&, bool reset) override {
    // Cleared first, so that Teardown does not abort a connection that is already closed.
    conn_ = nullptr;
    Teardown(reset);
  }

 private:
  // Dials on the engine's executor. The splice counts the dial in `pending_` until the completion
  // handler has run, which keeps `this` valid for the coroutine even if the phone leaves
  // meanwhile.
  void StartDial() {
    ++pending_;
    dialing_ = true;
    Deadline deadline = Clock::now() + e_.opts_.dial_timeout;
    auto dialer = up_->dialer;
    asio::co_spawn(
        e_.ex_,
        [this, dialer, target = target_, deadline]() -> awaitable<void> {
          auto r = co_await dialer->DialContext("tcp", target, deadline);
          // Cleared before OnDialed, so that a Teardown from in there does not cancel the
          // coroutine it is running in.
          dialing_ = false;
          OnDialed(std::move(r));
        },
        asio::bind_cancellation_slot(dial_cancel_.slot(), [this](std::exception_ptr) {
          // Runs after success, cancellation and an exception alike, which makes it the one place
          // where the dial's `pending_` is given back.
          dialing_ = false;
          --pending_;
          MaybeDelete();
        }));
  }

  void OnDialed(Result<proxy::Conn> r) {
    if (done_) return;  // the phone left meanwhile; the socket closes with `r`
    if (!r) {
      logx::Warn("netstack: {} [{}] dial {}: {}", phone_, up_->label, target_, r.error());
      e_.DialFailed(phone_, r.error().message());
      Fail();
      return;
    }
    logx::Debug("netstack: {} [{}] \u2192 {} via {}", phone_, up_->label, target_, router::MaskedURL(up_->url));
    sock_.emplace(std::move(r->socket));
    boost::system::error_code ec;
    sock_->non_blocking(true, ec);
    sock_->set_option(tcp::no_delay(true), ec);
    last_activity_ = Clock::now();
    // Bytes the dialer returned along with the socket come before anything read from it, so they
    // have to be written first.
    if (!r->pending.empty()) {
      conn_->Write({reinterpret_cast<const std::uint8_t*>(r->pending.data()), r->pending.size()});
    }
    // Data the phone sent during the dial is still in its receive buffer, as ToUpstream does
    // nothing without a socket.
    ToUpstream();
    FromUpstream();
    e_.Settle();
  }

  // Phone -> upstream: hand over what the phone sent; propagate its end of stream.
  void ToUpstream() {
    // `want_write_` means a wait is already out; its handler calls back here, so a second wait
    // must not start.
    if (!sock_ || !conn_ || want_write_ || up_shut_) return;
    int fd = sock_->native_handle();
    for (;;) {
      iovec iov[16];
      std::size_t n = conn_->ReadIov(iov, 16, std::size_t(1) << 20);
      if (n == 0) break;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      // The kernel may take fewer bytes than offered. Consume drops just those, and the next turn
      // offers the rest. MSG_NOSIGNAL turns a write to a closed socket into an error instead of a
      // SIGPIPE for the process.
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        conn_->Consume(static_cast<std::size_t>(w));
        if (!conn_) return;  // consuming may finish a connection in TIME-WAIT
        last_activity_ = Clock::now();
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        want_write_ = true;
        ++pending_;
        sock_->async_wait(tcp::socket::wait_write, [this](const boost::system::error_code& ec) {
          --pending_;
          want_write_ = false;
          if (done_) return MaybeDelete();
          if (ec) return Fail();
          ToUpstream();
          e_.Settle();
        });
        return;
      }
      Fail();
      return;
    }
    // Reached once the receive buffer is empty, so the upstream gets the data before the end of
    // stream.
    if (conn_->ReadEof() && !up_shut_) {
      // The phone finished sending: pass the end on and keep the answer coming.
      boost::system::error_code ec;
      sock_->shutdown(tcp::socket::shutdown_send, ec);
      up_shut_ = true;
      ArmIdle();
    }
  }

  // Upstream -> phone, straight into the connection's send buffer; segments go out once the
  // socket is drained or the buffer full, so that they are as big as the device takes.
  void FromUpstream() {
    ReadUpstream();
    // Reading may have failed and torn the splice down, so both are tested again.
    if (conn_ && !done_) conn_->Push();
  }

  void ReadUpstream() {
    if (!sock_ || !conn_ || want_read_ || up_eof_) return;
    int fd = sock_->native_handle();
    for (;;) {
      // All the room in one call: fewer calls, and fewer window updates from the kernel.
      iovec iov[16];
      std::size_t n = conn_->WriteRoomIov(iov, 16);
      // No room: stop without waiting on the socket, and let OnWritable start again. Unread bytes
      // stay in the kernel, which slows the upstream down.
      if (n == 0) {
        waiting_room_ = true;
        return;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t r = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      conn_->CommitWrite(r > 0 ? static_cast<std::size_t>(r) : 0, false);  // gives back the room left empty
      if (r > 0) {
        last_activity_ = Clock::now();
        continue;
      }
      if (r == 0) {
        up_eof_ = true;
        conn_->ShutdownWrite();
        // The phone may still be sending, so the splice stays up with the idle limit running.
        ArmIdle();
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        want_read_ = true;
        ++pending_;
        sock_->async_wait(tcp::socket::wait_read, [this](const boost::system::error_code& ec) {
          --pending_;
          want_read_ = false;
          if (done_) return MaybeDelete();
          if (ec) return Fail();
          FromUpstream();
          e_.Settle();
        });
        return;
      }
      Fail();
      return;
    }
  }

  // One direction has ended; the other may go on, but not idle forever.
  void ArmIdle() {
    if (idle_armed_ || done_) return;
    idle_armed_ = true;
    ++pending_;
    idle_.expires_after(e_.opts_.half_close_idle);
    idle_.async_wait([this](const boost::system::error_code& ec) {
      --pending_;
      idle_armed_ = false;
      if (done_) return MaybeDelete();
      if (ec) return;
      if (Clock::now() - last_activity_ >= e_.opts_.half_close_idle) return Fail();
      ArmIdle();
    });
  }

  // Something broke: reset the phone's side and close the upstream.
  void Fail() {
    if (conn_) {
      // `conn_` is cleared before Abort, so nothing that runs from inside it can use or abort the
      // connection again.
      TcpConnection* c = conn_;
      conn_ = nullptr;
      c->Abort();
    }
    Teardown(true);
    e_.Settle();
  }

  // Ends the splice once: `done_` is set before anything else, so a nested call returns at once
  // and handlers still queued do no more than give back their `pending_`. Cancelling the dial,
  // closing the socket and cancelling the timer make those handlers run.
  void Teardown(bool reset) {
    if (done_) return;
    done_ = true;
    if (conn_) {
      TcpConnection* c = conn_;
      conn_ = nullptr;
      c->Abort();
    }
    if (counted_) {
      counted_ = false;
      e_.Track(phone_, -1);
    }
    if (dialing_) dial_cancel_.emit(asio::cancellation_type::terminal);
    if (sock_) {
      boost::system::error_code ec;
      if (reset) sock_->set_option(asio::socket_base::linger(true, 0), ec);  // the upstream sees a reset too
      sock_->close(ec);
    }
    idle_.cancel();
    MaybeDelete();
  }

  // Deletes once the splice is done and no handler holds `this`. The delete is posted because
  // callers further up the stack may still touch members; `deleting_` keeps a second one from
  // being posted.
  void MaybeDelete() {
    if (!done_ || pending_ > 0 || deleting_) return;
    deleting_ = true;
    asio::post(e_.ex_, [this] { delete this; });
  }

  Engine& e_;
  std::string phone_, target_;
  std::shared_ptr<const router::Upstream> up_;
  TcpConnection* conn_ = nullptr;
  std::optional<tcp::socket> sock_;
  asio::cancellation_signal dial_cancel_;
  asio::steady_timer idle_;
  Instant last_activity_{};
  // Outstanding handlers that captured `this`: the dial, the two socket waits and the idle timer.
  int pending_ = 0;
  bool dialing_ = false, want_write_ = false, want_read_ = false, waiting_room_ = false;
  bool up_shut_ = false, up_eof_ = false, idle_armed_ = false;
  bool counted_ = false, done_ = false, deleting_ = false;
};

Engine::Engine(asio::any_io_executor ex, tunnel::Device& dev, std::shared_ptr<router::Router> rtr, Resolver resolver,
               EngineOptions opts)
    : dev_(dev),
      rtr_(std::move(rtr)),
      resolver_(std::move(resolver)),
      opts_(std::move(opts)),
      stack_([&] {
        // Reads `opts_` because the parameter has already been moved from. Offload needs both the
        // option and a device that supports it.
        StackOptions s = opts_.stack;
        s.mtu = static_cast<std::size_t>(dev.MTU());
        s.offload = opts_.offload && dev.Offloads();
        return s;
      }()),
      ex_(std::move(ex)),
      tick_(ex_),
      write_kick_(ex_),
      stop_timer_(ex_),
      rxbuf_(dev.MaxPacket() + 64) {
  stack_.SetForwarder([this](const ConnRequest& r) { return OnRequest(r); });
}

Result<std::unique_ptr<Engine>> Engine::New(asio::any_io_executor ex, tunnel::Device& dev,
                                            std::shared_ptr<router::Router> rtr, Resolver resolver, EngineOptions opts) {
  // OnRequest and Run use the router without a null check, so a missing one is turned down here.
  if (!rtr) return Error("create NIC: no router");
  if (dev.MTU() < 576) return Errorf("create NIC: mtu {} too small", dev.MTU());
  return std::unique_ptr<Engine>(new Engine(std::move(ex), dev, std::move(rtr), std::move(resolver), std::move(opts)));
}

Engine::~Engine() = default;

// Decides on a new connection: the remote end is the phone, the local end the address it asked
// for. A null result refuses it. Nobody else owns the returned Splice, which deletes itself after
// its teardown.
ConnHandler* Engine::OnRequest(const ConnRequest& r) {
  std::string phone = r.flow.remote.ToString();
  std::string dst = r.flow.local.ToString();
  std::string target;
  if (auto name = resolver_ ? resolver_(dst) : std::nullopt) {
    std::string host = *name;
    // A resolved "example.com." with port 443 becomes "example.com:443". A host containing a colon
    // gets brackets, so that its port stays distinct.
    if (!host.empty() && host.back() == '.') host.pop_back();
    target = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, r.flow.local_port)
                                                  : fmt::format("{}:{}", host, r.flow.local_port);
  } else {
    target = r.flow.local.v6 ? fmt::format("[{}]:{}", dst, r.flow.local_port) : fmt::format("{}:{}", dst, r.flow.local_port);
  }
  auto up = rtr_->Lookup(phone);
  if (!up || up->blocked || !up->dialer || stopping_) {
    logx::Debug("netstack: refuse {} \u2192 {} (no proxy for this phone, fail closed)", phone, target);
    // A change of 0 still records the time, so a refused phone shows up in Activity.
    Track(phone, 0);
    return nullptr;
  }
  return new Splice(*this, std::move(phone), std::move(target), std::move(up));
}

// Updates the count and the last-seen time under the lock that Activity also takes. A phone's
// entry stays at 0 after its last connection closes.
void Engine::Track(const std::string& phone, int change) {
  std::lock_guard lk(conn_mu_);
  conns_[phone] += change;
  seen_[phone] = Time::Now();
}

void Engine::DialFailed(const std::string& phone, const std::string& err) {
  std::lock_guard lk(conn_mu_);
  dial_errs_[phone] += 1;
  last_err_[phone] = err;
}

std::map<std::string, netstack::Activity> Engine::Activity() const {
  std::lock_guard lk(conn_mu_);
  std::map<std::string, netstack::Activity> out;
  for (const auto& [phone, t] : seen_) {
    auto it = conns_.find(phone);
    out[phone] = netstack::Activity{it == conns_.end() ? 0 : it->second, t};
  }
  return out;
}

// Returns the failures since the last call: after two failures the first call reports 2 and the
// next has no entry for that phone. The texts in `last_err_` stay, but are read just for phones
// with a new count.
std::map<std::string, netstack::DialErrors> Engine::TakeDialErrors() {
  std::lock_guard lk(conn_mu_);
  std::map<std::string, netstack::DialErrors> out;
  for (const auto& [phone, n] : dial_errs_) out[phone] = netstack::DialErrors{n, last_err_[phone]};
  dial_errs_.clear();
  return out;
}

// To be called after work that may have queued output or changed timers, outside the loops that do
// it themselves. It moves the timer earlier but not later; a wake-up that comes too soon is
// harmless, since Timers checks the time again.
void Engine::Settle() {
  Instant now = Clock::now();
  stack_.Flush(now);
  DrainOut();
  Instant next = stack_.NextTimer();
  if (next < tick_.expiry()) tick_.expires_at(next);  // wakes timers() to wait for the earlier time
}

void Engine::DrainOut() {
  auto& q = stack_.Out();
  // Senders that found the queue full go on once it has room; bounded so the loop stays fair.
  for (int round = 0; round < 64; ++round) {
    while (!q.empty() && !write_blocked_) {
      auto st = dev_.TryWrite(q.front(), DeviceOffload(q.front(), q.FrontMeta()));
      if (!st) {
        // The device is full: the packet stays at the front, and cancelling the kick wakes Writer,
        // which waits for room and resumes from here.
        if (st.error().Is(Errc::exhausted)) {
          write_blocked_ = true;
          write_kick_.cancel();
          return;
        }
        logx::Warn("netstack: tun write: {}", st.error());
      }
      // Also reached after other write errors, so a packet the device rejects is dropped instead
      // of holding up those behind it.
      q.Pop();
    }
    if (write_blocked_ || !stack_.OutputWaiting()) return;
    stack_.ResumeOutput(Clock::now());
  }
}

awaitable<void> Engine::Inbound() {
  auto cs = co_await asio::this_coro::cancellation_state;
  bool failed = false;
  while (!failed) {
    auto st = co_await dev_.WaitReadable();
    // Returning ends the whole group in Run, which is wanted on a stop but not after a read error.
    if (Cancelled(cs) || stop_requested_) co_return;
    if (!st) {
      logx::Warn("netstack: tun read: {}", st.error());
      break;
    }
    // Read until the device is empty: readiness is edge-triggered, so packets left unread would
    // wait for the next arrival. Yield between batches so splices get their turn.
    for (bool more = true; more && !failed;) {
      Instant now = Clock::now();
      more = false;
      for (int i = 0; i < 256; ++i) {
        tunnel::Offload off;
        auto n = dev_.TryRead(rxbuf_, &off);
        if (!n) {
          logx::Warn("netstack: tun read: {}", n.error());
          failed = true;
          break;
        }
        if (*n == 0) break;
        // A full batch of 256 suggests that more is waiting; a shorter one ended because the
        // device was empty.
        if (i == 255) more = true;
        unsigned version = rxbuf_[0] >> 4;
        if (version != 4 && version != 6) continue;
        if (off.gso == tunnel::Gso::kOther) continue;  // a kind of segmentation we never asked for
        // A super-segment goes in as one TCP segment; a partial checksum is not checked.
        stack_.Inject({rxbuf_.data(), *n}, now, off.SkipCsumCheck());
      }
      Settle();
      if (more) {
        co_await asio::post(ex_, asio::use_awaitable);
        if (Cancelled(cs) || stop_requested_) co_return;
      }
    }
  }
  // No more phone packets; the session runs on until it is stopped.
  asio::steady_timer park(ex_, Deadline::max());
  // Returning instead would complete the `||` in Run and stop the other loops with it.
  co_await park.async_wait(kUseTuple);
}

awaitable<void> Engine::Timers() {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    Instant next = stack_.NextTimer();
    // With no timer due, an hour's sleep stands in; Settle cuts it short when one appears.
    tick_.expires_at(next == Instant::max() ? Clock::now() + 1h : next);
    co_await tick_.async_wait(kUseTuple);
    if (Cancelled(cs)) co_return;
    Instant now = Clock::now();
    // The wait also ends when Settle moves the expiry, so the clock decides whether anything is
    // due, not the wait's result.
    if (stack_.NextTimer() <= now) {
      stack_.OnTimer(now);
      Settle();
    }
  }
}

awaitable<void> Engine::Writer() {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    write_kick_.expires_at(Deadline::max());
    // A block that is already set skips the sleep, since its kick has come and gone.
    if (!write_blocked_) co_await write_kick_.async_wait(kUseTuple);
    if (Cancelled(cs)) co_return;
    while (write_blocked_) {
      auto st = co_await dev_.WaitWritable();
      if (Cancelled(cs)) co_return;
      // Must be cleared before DrainOut, which writes nothing while it is set. If the device fills
      // up again, DrainOut sets it and this loop waits once more.
      write_blocked_ = false;
      if (!st) {
        logx::Warn("netstack: tun write: {}", st.error());
        stack_.Out().Pop();
      }
      DrainOut();
    }
  }
}

awaitable<void> Engine::WaitStop() {
  // The flag decides, not the timer's result. A Stop that came before this loop started therefore
  // ends it without a wait.
  while (!stop_requested_) {
    stop_timer_.expires_at(Deadline::max());
    co_await stop_timer_.async_wait(kUseTuple);
  }
}

void Engine::Stop() {
  stop_requested_ = true;
  // Posted, because a timer must not be touched from another thread while the engine's thread uses
  // it.
  asio::post(ex_, [this] { stop_timer_.cancel(); });
}

awaitable<void> Engine::Run() {
  logx::Info("netstack: engine up, phones={}", PlainList(rtr_->Phones()));
  // The first loop to finish cancels the other three.
  co_await (Inbound() || Timers() || Writer() || WaitStop());
  // Set before the connections are closed, so OnRequest refuses new ones from here on.
  stopping_ = true;
  // Reset what is open so phones learn at once, then let each splice finish its handlers.
  stack_.CloseAll();
  // Sends the resets now, as the loops that would have written them have ended.
  DrainOut();
  // Waits at most 300 * 10ms = 3s for the splices, whose handlers and destructors still refer to
  // this engine.
  for (int i = 0; i < 300 && live_ > 0; ++i) {
    asio::steady_timer t(ex_, 10ms);
    co_await t.async_wait(kUseTuple);
  }
}

}  // namespace tw::netstack
