#include "core/internal/engine/engine.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include "core/base/cpus.h"
#include "core/base/format.h"
#include "core/base/memory.h"
#include "core/base/signal_stack.h"
#include "core/internal/engine/destination.h"
#include "core/internal/engine/device_offload.h"
#include "core/internal/engine/device_writer.h"
#include "core/internal/engine/splice.h"
#include "core/logx/logx.h"
#include "core/internal/netstack/packet.h"
#include "core/internal/router/router.h"
#include "core/internal/tunnel/tunnel.h"

namespace tw::engine {

using netstack::ConnHandler;
using netstack::ConnRequest;
using netstack::Instant;
using netstack::StackOptions;

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

bool Cancelled(const asio::cancellation_state& s) { return s.cancelled() != asio::cancellation_type::none; }

}  // namespace

Engine::Engine(asio::any_io_executor ex, tunnel::Device& dev, std::shared_ptr<router::Router> rtr, Resolver resolver,
               EngineOptions opts, AddressUse address_use)
    : dev_(dev),
      rtr_(std::move(rtr)),
      resolver_(std::move(resolver)),
      address_use_(std::move(address_use)),
      opts_(std::move(opts)),
      stack_([&] {
        StackOptions s = opts_.stack;
        s.mtu = static_cast<std::size_t>(dev.MTU());
        s.offload = opts_.offload && dev.Offloads();
        return s;
      }()),
      ex_(std::move(ex)),
      tick_(ex_),
      write_kick_(ex_),
      stop_timer_(ex_),
      pacer_(Pacer::Options{opts_.thread_cpu}),
      dial_log_timer_(ex_),
      half_closed_log_timer_(ex_),
      syn_drop_timer_(ex_),
      trim_timer_(ex_),
      rxbuf_(dev.MaxPacket() + 64),
      sources_(opts_.local_subnets),
      activity_([this](const std::string& phone) { return rtr_->Lookup(phone) != nullptr; }, opts_.activity_window),
      caps_(opts_.max_conns_per_phone, opts_.max_conns),
      udp_(ex_, stack_, rtr_, resolver_, address_use_, opts_.udp, activity_, [this] { Settle(); }) {
  stack_.SetForwarder([this](const ConnRequest& r) { return OnRequest(r); });
  stack_.SetUdpHandler([this](const netstack::UdpRequest& r, Instant now) { return udp_.OnDatagram(r, now); });
  // A lane phone's source is one of the LAN's (the source filter drops the others) and its route
  // says it is ours: it may have a page's worth of handshakes under way.
  stack_.SetLaneSource([this](const netstack::Addr& a) { return rtr_->Lookup(a.ToString()) != nullptr; });
  stack_.SetSynDropped([this](const netstack::Addr& a) { SynDropped(a); });
  dial_thread_ = std::thread([this] {
    ThreadSignalStack crash_stack;  // a fault handler runs even on overflow
    dial_io_.run();
  });
  if (opts_.device_writer_cpus > 0 && UsableCpus() >= opts_.device_writer_cpus) {
    // Eight super-segments: the writer goes on while the loop comes round to refill it; what waits
    // beyond that waits in the stack's bands, which share the device between phones.
    constexpr std::size_t kWriterAhead = 512 * 1024;
    writer_ = std::make_unique<DeviceWriter>(
        kWriterAhead, dev.MaxPacket(),
        [&dev](std::span<const std::uint8_t> p, const tunnel::Offload& off) { return dev.TryWrite(p, off); },
        [this, alive = std::weak_ptr<bool>(alive_)] {
          asio::post(ex_, [this, alive] {
            if (alive.lock()) WriterHasRoom();
          });
        });
  }
}

Result<std::unique_ptr<Engine>> Engine::New(asio::any_io_executor ex, tunnel::Device& dev,
                                            std::shared_ptr<router::Router> rtr, Resolver resolver, EngineOptions opts,
                                            AddressUse address_use) {
  if (!rtr) return Error("create NIC: no router");
  if (dev.MTU() < 576) return Errorf("create NIC: mtu {} too small", dev.MTU());
  return std::unique_ptr<Engine>(new Engine(std::move(ex), dev, std::move(rtr), std::move(resolver), std::move(opts),
                                            std::move(address_use)));
}

Engine::~Engine() {
  // Every dial was cancelled when its splice ended: the thread runs out of work and returns.
  dial_work_.reset();
  if (dial_thread_.joinable()) dial_thread_.join();
}

ConnHandler* Engine::OnRequest(const ConnRequest& r) {
  std::string phone = r.flow.remote.ToString();
  std::string dst = r.flow.local.ToString();
  std::string target;
  std::string fake;  // the fake address the connection holds, when it stands for a name
  if (auto name = resolver_ ? resolver_(dst) : std::nullopt) {
    fake = dst;
    std::string host = *name;
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (IsProxyLocal(host)) {
      // The proxy host's own loopback and the like are never a phone's to reach.
      if (local_refused_logged_ == Instant{} || Clock::now() - local_refused_logged_ >= 1min) {
        local_refused_logged_ = Clock::now();
        logx::Warn("netstack: refuse {} \u2192 {} (a loopback, link-local or multicast destination is never opened through a proxy)",
                   phone, host);
      }
      Track(phone, 0);
      return nullptr;
    }
    target = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, r.flow.local_port)
                                                  : fmt::format("{}:{}", host, r.flow.local_port);
  } else if (IsFakeAddress(dst)) {
    logx::Debug("netstack: refuse {} \u2192 {}:{} (a fake address no name was given for, fail closed)", phone, dst,
                r.flow.local_port);
    Track(phone, 0);
    return nullptr;
  } else {
    target = r.flow.local.v6 ? fmt::format("[{}]:{}", dst, r.flow.local_port) : fmt::format("{}:{}", dst, r.flow.local_port);
  }
  auto up = rtr_->Lookup(phone);
  if (!up || up->blocked || !up->dialer || stopping_) {
    logx::Debug("netstack: refuse {} \u2192 {} (no proxy for this phone, fail closed)", phone, target);
    Track(phone, 0);
    return nullptr;
  }
  if (auto cap = caps_.Admit(phone); !cap.admitted) {
    logx::Debug("netstack: refuse {} \u2192 {} ({} open for this phone, {} in all: over the limit)", phone, target,
                cap.mine, cap.all);
    activity_.OverLimit(phone);
    Track(phone, 0);
    return nullptr;
  }
  if (address_use_ && !fake.empty()) address_use_(fake, +1);
  return new Splice(*this, std::move(phone), std::move(target), std::move(up), std::move(fake));
}

void Engine::SpliceOpened(Splice& s) {
  ++live_;
  caps_.Opened(s.Phone());
  List(s);
}

void Engine::PhoneHalfClosed(Splice& s) {
  half_closed_.insert(&s);
  if (half_closed_.size() <= opts_.max_half_closed && opts_.max_half_closed_bytes == 0) return;
  std::size_t bytes = 0;
  for (Splice* h : half_closed_) bytes += h->Buffered();
  auto over = [&] {
    return half_closed_.size() > opts_.max_half_closed ||
           (opts_.max_half_closed_bytes != 0 && bytes > opts_.max_half_closed_bytes);
  };
  while (half_closed_.size() > 1 && over()) {
    // The one idle longest goes first; never the one that just half-closed.
    Splice* oldest = nullptr;
    for (Splice* h : half_closed_) {
      if (h != &s && (!oldest || h->LastActivity() < oldest->LastActivity())) oldest = h;
    }
    bytes -= std::min(bytes, oldest->Buffered());
    oldest->Evict();  // leaves half_closed_ through SpliceClosed
    ++half_closed_cut_;
  }
  LogHalfClosedCuts();
}

void Engine::LogHalfClosedCuts() {
  if (half_closed_log_armed_ || half_closed_cut_ == 0 || stopping_) return;
  logx::Warn("netstack: reset {} half-closed connections over the bound ({} kept, at most {} or {} bytes)",
             half_closed_cut_, half_closed_.size(), opts_.max_half_closed, opts_.max_half_closed_bytes);
  half_closed_cut_ = 0;
  // Further cuts within the interval are counted into the next line.
  half_closed_log_armed_ = true;
  half_closed_log_timer_.expires_after(opts_.half_closed_log_interval);
  half_closed_log_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the engine is going
    half_closed_log_armed_ = false;
    LogHalfClosedCuts();
  });
}

void Engine::SpliceClosed(Splice& s) {
  half_closed_.erase(&s);
  Unlist(s);
  // Once most of a crowd of connections is gone, their buffers go back to the system, or the
  // helper would stay at its peak size after the burst.
  if (caps_.Closed(s.Phone())) asio::post(ex_, [] { ReturnFreeMemory(); });
  if (address_use_ && !s.Fake().empty()) address_use_(s.Fake(), -1);
}

void Engine::SpliceGone(Splice& s) {
  Unlist(s);
  --live_;
}

bool Engine::BeginDial() {
  if (!DialOnLoop()) return false;
  ++loop_dials_;
  return true;
}

void Engine::DialFailed(const std::string& phone, const std::string& label, const std::string& target,
                        const std::string& err) {
  dial_log_.Failed(phone, label, target, err, Clock::now());
  ArmDialLog();
  activity_.DialFailed(phone, err);
}

void Engine::ArmDialLog() {
  if (dial_log_armed_ || stopping_) return;
  Instant next = dial_log_.NextFlush();
  if (next == Instant::max()) return;
  dial_log_armed_ = true;
  dial_log_timer_.expires_at(next);
  dial_log_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the engine is going
    dial_log_armed_ = false;
    dial_log_.Flush(Clock::now());
    ArmDialLog();
  });
}

void Engine::SynDropped(const netstack::Addr& source) {
  std::string phone = source.ToString();
  activity_.SynDropped(phone);
  Track(phone, 0);
  if (auto it = syn_drops_.find(phone); it != syn_drops_.end()) {
    ++it->second;
  } else if (syn_drops_.size() < kMaxSynDropSources) {
    syn_drops_.emplace(std::move(phone), 1);
  } else {
    ++syn_drops_unlisted_;
  }
  if (syn_drop_armed_ || stopping_) return;
  syn_drop_armed_ = true;
  syn_drop_timer_.expires_after(opts_.syn_drop_log_interval);
  syn_drop_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the engine is going
    syn_drop_armed_ = false;
    FlushSynDrops();
  });
}

void Engine::FlushSynDrops() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(opts_.syn_drop_log_interval).count();
  for (const auto& [phone, n] : syn_drops_) {
    logx::Warn("netstack: {} dropped {} SYNs in the last {}s (too many handshakes under way)", phone, n, secs);
  }
  if (syn_drops_unlisted_ > 0) {
    logx::Warn("netstack: dropped {} SYNs of other sources in the last {}s (too many handshakes under way)",
               syn_drops_unlisted_, secs);
  }
  syn_drops_.clear();
  syn_drops_unlisted_ = 0;
}

void Engine::List(Splice& s) {
  auto& l = s.Links();
  l.prev = nullptr;
  l.next = open_head_;
  if (open_head_) open_head_->Links().prev = &s;
  open_head_ = &s;
  l.listed = true;
}

void Engine::Unlist(Splice& s) {
  auto& l = s.Links();
  if (!l.listed) return;
  l.listed = false;
  (l.prev ? l.prev->Links().next : open_head_) = l.next;
  if (l.next) l.next->Links().prev = l.prev;
  l.prev = l.next = nullptr;
}

void Engine::Reroute() {
  asio::post(ex_, [this] { RerouteNow(); });
}

void Engine::UdpChanged() {
  asio::post(ex_, [this] { udp_.Revalidate(); });
}

void Engine::RerouteNow() {
  if (stopping_) return;
  udp_.Revalidate();
  std::size_t ended = 0;
  for (Splice* s = open_head_; s != nullptr;) {
    Splice* next = s->Links().next;  // ending one takes it off the list
    if (s->Reroute(rtr_->Lookup(s->Phone()))) ++ended;
    // Ending one may end others (its settle): then from the top again; the rest answer false.
    s = next != nullptr && !next->Links().listed ? open_head_ : next;
  }
  if (ended == 0) return;
  Settle();
  logx::Info("netstack: reset {} connections of phones whose route was removed, blocked or changed", ended);
}

awaitable<void> Engine::ResetAll() {
  // Waits until the device has taken what is queued, a few seconds at most.
  auto drained = [this]() -> awaitable<void> {
    for (int i = 0; i < 400 && !OutDrained(); ++i) {
      asio::steady_timer t(ex_, 5ms);
      co_await t.async_wait(kUseTuple);
    }
  };
  std::size_t ended = 0, since_wait = 0;
  for (Splice* s = open_head_; s != nullptr;) {
    Splice* next = s->Links().next;  // a cut one leaves the list
    if (s->Cut()) {
      ++ended;
      ++since_wait;
    }
    s = next != nullptr && !next->Links().listed ? open_head_ : next;  // as in RerouteNow
    if (since_wait == 256 && s != nullptr) {
      // More resets than the queue holds: the device takes them in turns.
      since_wait = 0;
      co_await drained();
      s = open_head_;  // what ran meanwhile may have ended others
    }
  }
  if (ended == 0) co_return;
  co_await drained();
  // A phone that had not yet received everything sent answers a reset with an acknowledgement
  // (RFC 5961); the stack, still reading, answers that with a reset it takes.
  asio::steady_timer linger(ex_, 100ms);
  co_await linger.async_wait(kUseTuple);
  logx::Info("netstack: reset {} connections as routing stops", ended);
}

std::map<std::string, Activity> Engine::PhoneActivity() const { return activity_.Snapshot(); }

std::map<std::string, DialErrors> Engine::TakeDialErrors() { return activity_.TakeDialErrors(); }

void Engine::Settle() {
  Instant now = Clock::now();
  pacer_.Update(now);
  stack_.Flush(now);
  DrainOut(now);
  if (!trim_armed_ && stack_.Out().empty() && stack_.HoldsIdleMemory()) ArmTrim();
  Instant next = stack_.NextTimer();
  if (next < tick_.expiry()) tick_.expires_at(next);  // wakes Timers() to wait for the earlier time
}

void Engine::DrainOut(Instant now) {
  auto& q = stack_.Out();
  std::size_t bulk = 0;
  bool loop_busy = false;
  if (writer_ && !q.empty()) {
    // A second on from the last busy window: the loop, spared the writes, no longer looks busy,
    // and switching back at once would only hand them to it again.
    if (pacer_.LoopBusy()) writer_until_ = now + 1s;
    loop_busy = now < writer_until_;
  }
  // A writer that was full may have room by now: the loop need not wait to hear it.
  writer_full_ = false;
  // Senders that found the queue full go on once it has room; bounded so the loop stays fair.
  for (int round = 0; round < 64; ++round) {
    while (!q.empty() && !write_blocked_ && !writer_full_) {
      if (q.FrontIsBulk()) {
        if (bulk >= FairTurns::kBulkBytesPerTurn) {
          // The rest of a bulk backlog waits for a turn of its own: writing it here would hold
          // every other phone's packets, reads and answers until it is all in the device.
          if (!write_more_) {
            write_more_ = true;
            write_kick_.cancel();
          }
          return;
        }
        bulk += q.front().size();
      }
      if (!WriteFront(loop_busy)) return;
      q.Pop();
    }
    if (write_blocked_ || writer_full_ || !stack_.OutputWaiting()) return;
    stack_.ResumeOutput(Clock::now());
  }
}

bool Engine::WriteFront(bool loop_busy) {
  auto& q = stack_.Out();
  tunnel::Offload off = DeviceOffload(q.front(), q.FrontMeta());
  // Once packets go through the writer, the loop's own writes wait until it has written them.
  if (writer_ && (loop_busy || !writer_->Idle())) {
    if (writer_->Push(q.front(), off)) return true;
    writer_full_ = true;
    return false;
  }
  auto st = dev_.TryWrite(q.front(), off);
  if (!st) {
    if (st.error().Is(Errc::kExhausted)) {
      write_blocked_ = true;
      write_kick_.cancel();
      return false;
    }
    logx::Warn("netstack: tun write: {}", st.error());
  }
  return true;
}

// How long an engine sends nothing before the memory of its busy spell goes back.
constexpr auto kIdleRelease = std::chrono::milliseconds(500);

void Engine::ArmTrim() {
  if (stopping_) return;
  trim_armed_ = true;
  trim_timer_.expires_after(kIdleRelease);
  trim_timer_.async_wait([this, sent = stack_.Stats().packets_out](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the engine is going
    trim_armed_ = false;
    // Still sending: another look later.
    if (stack_.Stats().packets_out != sent || !stack_.Out().empty()) {
      ArmTrim();
      return;
    }
    // glibc keeps freed chunks in its heap: a trim of its own hands them back.
    if (stack_.ReleaseIdle() >= 4 * 1024 * 1024) ReturnFreeMemory();
  });
}

void Engine::WriterHasRoom() {
  if (!writer_full_) return;
  writer_full_ = false;
  Settle();
}

TurnShare& Engine::ReadShare(const std::string& phone) {
  auto& s = shares_[phone];
  if (!s) s = std::make_unique<TurnShare>(turns_);
  return *s;
}

void Engine::QueueTurn(Splice& s) {
  if (turns_.Queue(s.Share(), &s)) asio::post(ex_, [this] { RunRound(); });
}

void Engine::RunRound() {
  if (turns_.Round([](TurnLine::Entry* e) { static_cast<Splice*>(e)->TakeTurn(); }, [this] { Settle(); })) {
    asio::post(ex_, [this] { RunRound(); });
  }
}

awaitable<void> Engine::Inbound() {
  auto cs = co_await asio::this_coro::cancellation_state;
  bool failed = false;
  while (!failed) {
    // Reads go on while a stop resets what is open, for the phones' answers to the resets.
    auto st = co_await dev_.WaitReadable();
    if (Cancelled(cs)) co_return;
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
        if (i == 255) more = true;
        unsigned version = rxbuf_[0] >> 4;
        if (version != 4 && version != 6) continue;
        if (off.gso == tunnel::Gso::kOther) continue;  // a kind of segmentation we never asked for
        if (version == 4 && *n >= 20 && !sources_.Served(netstack::Load32(rxbuf_.data() + 12), now)) continue;
        // A super-segment goes in as one TCP segment; a partial checksum is not checked.
        stack_.Inject({rxbuf_.data(), *n}, now, off.SkipCsumCheck());
      }
      reading_more_ = more;
      Settle();
      if (more) {
        co_await asio::post(ex_, asio::use_awaitable);
        if (Cancelled(cs)) co_return;
      }
    }
  }
  // No more phone packets; the session runs on until it is stopped.
  asio::steady_timer park(ex_, Deadline::max());
  co_await park.async_wait(kUseTuple);
}

awaitable<void> Engine::Timers() {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    Instant next = stack_.NextTimer();
    tick_.expires_at(next == Instant::max() ? Clock::now() + 1h : next);
    co_await tick_.async_wait(kUseTuple);
    if (Cancelled(cs)) co_return;
    Instant now = Clock::now();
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
    if (!write_blocked_ && !write_more_) co_await write_kick_.async_wait(kUseTuple);
    if (Cancelled(cs)) co_return;
    if (write_blocked_) {
      auto st = co_await dev_.WaitWritable();
      if (Cancelled(cs)) co_return;
      write_blocked_ = false;
      if (!st) {
        logx::Warn("netstack: tun write: {}", st.error());
        stack_.Out().Pop();
      }
    } else {
      // Behind whatever else is ready: that is the point of leaving the rest for later.
      co_await asio::post(ex_, asio::use_awaitable);
      if (Cancelled(cs)) co_return;
    }
    write_more_ = false;
    Settle();
  }
}

awaitable<void> Engine::WaitStop() {
  while (!stop_requested_) {
    stop_timer_.expires_at(Deadline::max());
    co_await stop_timer_.async_wait(kUseTuple);
  }
}

awaitable<void> Engine::StopAfterResets() {
  co_await WaitStop();
  stopping_ = true;  // no new connection from here on
  udp_.CloseAll();
  co_await ResetAll();
}

void Engine::Stop() {
  stop_requested_ = true;
  asio::post(ex_, [this] { stop_timer_.cancel(); });
}

awaitable<void> Engine::Run() {
  if (first_) logx::Info("netstack: engine up, phones={}", PlainList(rtr_->Phones()));
  co_await (Inbound() || Timers() || Writer() || StopAfterResets());
  stopping_ = true;
  udp_.CloseAll();
  dial_log_timer_.cancel();
  dial_log_.FlushAll();
  half_closed_log_timer_.cancel();
  if (half_closed_cut_ > 0) {
    logx::Warn("netstack: reset {} half-closed connections over the bound", half_closed_cut_);
    half_closed_cut_ = 0;
  }
  syn_drop_timer_.cancel();
  trim_timer_.cancel();
  FlushSynDrops();
  // Reset what is still open (handshakes, closing connections), then let each splice finish its
  // handlers.
  stack_.CloseAll();
  DrainOut(Clock::now());
  // Until the splices are done, and the writer has written the last resets.
  for (int i = 0; i < 300 && (live_ > 0 || udp_.Tasks() > 0 || (writer_ && !writer_->Idle())); ++i) {
    asio::steady_timer t(ex_, 10ms);
    co_await t.async_wait(kUseTuple);
  }
}

}  // namespace tw::engine
