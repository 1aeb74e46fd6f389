/*
 * Carries phones' datagrams to fake addresses through proxy associations and brings the answers
 * back. OnDatagram finds or places a flow and queues the payload on its relay; OpenRelay opens the
 * association and then starts a Sender and a Receiver for it. The flow table decides which relay
 * id a flow uses while relays_ holds the live objects, so the two are kept in step: ids the table
 * reports emptied are closed here, and a relay that fails is dropped from the table. Apart from
 * counts_, state is touched without locks and belongs to the engine's loop. A coroutine must look
 * at closed again after a wait.
 */
#include "core/internal/engine/udp_path.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "core/base/fake_range.h"
#include "core/internal/engine/destination.h"
#include "core/internal/router/router.h"
#include "core/logx/logx.h"

namespace tw::engine {

using netstack::Addr;
using netstack::Instant;

UdpRelayOpener DefaultUdpRelayOpener() {
  return [](std::string url, Deadline deadline) -> awaitable<Result<std::unique_ptr<proxy::UdpRelay>>> {
    // The URL lives in this frame for as long as the opening runs.
    co_return co_await proxy::OpenUdpRelay(url, deadline);
  };
}

// table_ and sweep_ are built from the members opts_ and ex_, not from the parameters, which have
// been moved from by then. This relies on opts_ and ex_ being declared before them.
UdpPath::UdpPath(asio::any_io_executor ex, netstack::Stack& stack, std::shared_ptr<router::Router> rtr,
                 Resolver resolver, AddressUse address_use, UdpOptions opts, ActivityBook& activity,
                 std::function<void()> settle)
    : ex_(std::move(ex)),
      stack_(stack),
      rtr_(std::move(rtr)),
      resolver_(std::move(resolver)),
      address_use_(std::move(address_use)),
      opts_(std::move(opts)),
      activity_(activity),
      settle_(std::move(settle)),
      table_(opts_.limits),
      sweep_(ex_) {
  if (!opts_.open) opts_.open = DefaultUdpRelayOpener();
  table_.SetOnRemove([this](const UdpFlow& f) {
    if (address_use_) address_use_(Addr::V4(f.key.fake).ToString(), -1);
  });
}

// The flag goes down first: posted handlers and timer waits that still hold alive_ then return
// without touching the path.
UdpPath::~UdpPath() {
  *alive_ = false;
  CloseAll();
}

// The lane must have been probed through this same URL, so a phone whose proxy has just changed is
// not usable until the new one is probed.
bool UdpPath::Usable(const router::Upstream* up, std::string_view phone) const {
  return up && !up->blocked && up->dialer && opts_.lanes && opts_.lanes->Carries(phone, up->url);
}

std::optional<UdpPath::Target> UdpPath::TargetOf(const netstack::UdpRequest& r) const {
  // The subtraction is unsigned: an address below the base wraps to a huge value, so one
  // comparison checks both ends of the range.
  if (!opts_.lanes || !resolver_ || r.dst.V4Host() - kFakeBase >= kFakeRangeSize) return std::nullopt;
  // The lane first: a lane that carries no UDP costs no name lookup per datagram.
  std::string phone = r.src.ToString();
  auto up = rtr_->Lookup(phone);
  if (!Usable(up.get(), phone)) return std::nullopt;
  // A fake address never handed out leads nowhere: the ICMP answer, as before.
  auto name = resolver_(r.dst.ToString());
  if (!name) return std::nullopt;
  std::string host = std::move(*name);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (IsProxyLocal(host)) return std::nullopt;
  return Target{std::move(host), std::move(up)};
}

bool UdpPath::OnDatagram(const netstack::UdpRequest& r, Instant now) {
  const Fate fate = Take(r, now);
  // A queued datagram counts once it is carried.
  if (fate != Fate::kQueued) SeenUncarried(r.src, now);
  return fate != Fate::kRefused;
}

void UdpPath::SeenUncarried(const Addr& phone, Instant now) {
  std::size_t h = 0;
  for (std::uint8_t x : phone.b) h = h * 131 + x;
  SeenSlot& slot = uncarried_seen_[h % uncarried_seen_.size()];
  // A zero told marks a slot not used yet, which must not pass for a recent telling.
  if (slot.phone == phone && slot.told != Instant{} && now - slot.told < std::chrono::seconds(1)) return;
  slot.phone = phone;
  slot.told = now;
  activity_.Track(phone.ToString(), 0);
}

void UdpPath::Carried(Relay& rel, Instant now) {
  if (now - rel.seen_told < std::chrono::seconds(1)) return;
  rel.seen_told = now;
  activity_.Seen(rel.phone_text);
}

UdpPath::Fate UdpPath::Take(const netstack::UdpRequest& r, Instant now) {
  if (closed_ || r.src.v6 || r.dst.v6) return Fate::kRefused;
  const UdpFlowKey key{r.src.V4Host(), r.src_port, r.dst.V4Host(), r.dst_port};
  UdpFlow* f = table_.Find(key);
  if (!f) {
    auto t = TargetOf(r);
    if (!t) return Fate::kRefused;
    // Checked before a flow is added, so a pause leaves nothing behind in the table. With the
    // default gap of 5 s, a failure at 10 s drops new flows' datagrams until 15 s; the first one
    // from then on clears the entry and tries again. Flows already on another association of the
    // phone are not held up.
    if (auto it = retry_after_.find(key.phone); it != retry_after_.end()) {
      if (now < it->second) {
        Drop(key.phone);
        return Fate::kDropped;
      }
      retry_after_.erase(it);
    }
    auto placed = table_.Add(key, std::move(t->host), now);
    CloseEmptied();  // an idle flow may have made room
    if (!placed.flow) {
      Drop(key.phone);
      return Fate::kDropped;
    }
    f = placed.flow;
    // The matching -1 comes from the table's remove callback, so a flow counts once for its
    // address however it ends.
    if (address_use_) address_use_(r.dst.ToString(), +1);
    if (placed.new_relay) StartRelay(f->relay, key.phone, std::move(t->up));
    Publish();
    ArmSweep();
  } else if (f->relay == 0) {
    // Its answers could not be told from another flow's: it moves to an association of its own.
    auto up = rtr_->Lookup(r.src.ToString());
    if (!Usable(up.get(), r.src.ToString())) return Fate::kRefused;
    auto placed = table_.Replace(*f);
    if (!placed.flow) {
      Drop(key.phone);
      return Fate::kDropped;
    }
    StartRelay(f->relay, key.phone, std::move(up));
  }
  auto it = relays_.find(f->relay);
  if (it == relays_.end()) {
    Drop(key.phone);
    return Fate::kDropped;
  }
  Relay& rel = *it->second;
  // Until the association opens the bound is per flow, so one flow cannot fill the queue for the
  // others: with the default of 4, a flow's fifth datagram is dropped. Once open, the bound is the
  // length of the shared queue.
  if (!rel.open) {
    if (f->waiting >= opts_.limits.waiting_per_flow) {
      Drop(key.phone);
      return Fate::kDropped;
    }
    ++f->waiting;
  } else if (rel.queue.size() >= opts_.queue_per_relay) {
    Drop(key.phone);
    return Fate::kDropped;
  }
  auto buf = TakeBuffer();
  buf.assign(r.payload.begin(), r.payload.end());
  rel.queue.push_back(Out{key, std::move(buf)});
  table_.Sent(*f, now);
  // The Sender sleeps only on an empty queue, so only the step from none to one needs a wake-up.
  // If it is busy sending instead, the cancel finds no wait and the Sender sees the datagram when
  // it looks at the queue next.
  if (rel.open && rel.queue.size() == 1) rel.kick.cancel();
  return Fate::kQueued;
}

void UdpPath::StartRelay(UdpRelayId id, std::uint32_t phone, std::shared_ptr<const router::Upstream> up) {
  auto rel = std::make_shared<Relay>(ex_);
  rel->id = id;
  rel->phone = phone;
  rel->phone_text = Addr::V4(phone).ToString();
  rel->up = std::move(up);
  activity_.Associated(rel->phone_text, +1);
  // Fetched after the association is counted, because the pointer holds only while that count
  // keeps the phone known.
  rel->traffic = activity_.TrafficOf(rel->phone_text);
  rel->seen_told = Clock::now();
  relays_[id] = rel;
  // Counted here and not in the posted handler, so that Tasks also covers the time before the
  // coroutine starts.
  ++tasks_;
  // Started from the loop, not inside the datagram's call: a coroutine spawned here may run at
  // once, and a relay that fails at once would take the flow from under that call.
  asio::post(ex_, [this, alive = alive_, rel] {
    if (!*alive) return;
    // The handler keeps the relay, whose signal the slot is, until the coroutine is done with it.
    asio::co_spawn(ex_, OpenRelay(rel),
                   asio::bind_cancellation_slot(rel->cancel_open.slot(), [this, alive, rel](std::exception_ptr) {
                     if (*alive) --tasks_;
                   }));
  });
}

void UdpPath::Spawn(awaitable<void> a) {
  ++tasks_;
  asio::co_spawn(ex_, std::move(a), [this, alive = alive_](std::exception_ptr) {
    if (*alive) --tasks_;
  });
}

awaitable<void> UdpPath::OpenRelay(std::shared_ptr<Relay> rel) {
  // A relay closed before this coroutine began had its cancel signal emitted with no one
  // listening, so the flag is the only sign.
  if (rel->closed) co_return;
  auto r = co_await opts_.open(rel->up->url, Clock::now() + opts_.open_timeout);
  rel->opening = false;
  // CloseRelay had no association to close yet; one that opened all the same is closed here.
  if (rel->closed) {
    if (r) (*r)->Close();
    co_return;
  }
  if (!r) {
    const bool refused = r.error().Is(Errc::kRefused);
    logx::Warn("netstack: {} [{}] udp through {}: {}", rel->phone_text, rel->up->label,
               router::MaskedURL(rel->up->url), r.error());
    // A proxy that refuses UDP is taken at its word until the next check; any other failure is
    // tried again after a pause.
    if (refused && opts_.lanes) opts_.lanes->Set(rel->phone_text, rel->up->url, false);
    retry_after_[rel->phone] = Clock::now() + opts_.retry_gap;
    EndRelay(*rel);
    co_return;
  }
  rel->relay = std::move(*r);
  rel->open = true;
  // The per-flow allowance is for one opening. Reset, it is whole again if the flow later moves to
  // an association of its own.
  for (const Out& o : rel->queue) {
    if (UdpFlow* f = table_.Find(o.key)) f->waiting = 0;
  }
  Spawn(Sender(rel));
  Spawn(Receiver(rel));
}

awaitable<void> UdpPath::Sender(std::shared_ptr<Relay> rel) {
  while (!rel->closed) {
    if (rel->queue.empty()) {
      rel->kick.expires_at(Deadline::max());
      co_await rel->kick.async_wait(kUseTuple);
      continue;
    }
    Out o = std::move(rel->queue.front());
    rel->queue.pop_front();
    // Looked up by key, since the flow may have expired while its datagram was queued. One that
    // has moved to another relay must not send here, where its answers could not be told apart.
    UdpFlow* f = table_.Find(o.key);
    if (!f || f->relay != rel->id) {
      GiveBuffer(std::move(o.data));
      continue;
    }
    auto host = f->host;  // the flow may go while the send runs
    auto st = co_await rel->relay->SendTo(*host, o.key.port, o.data);
    // After a close, rel->traffic is null and must not be used.
    if (rel->closed) break;
    if (st) {
      const Instant now = Clock::now();
      rel->traffic->Up(o.data.size(), now);
      Carried(*rel, now);
    }
    GiveBuffer(std::move(o.data));
    if (!st) {
      // While the association itself is still open, a failed send costs just this datagram.
      if (!rel->relay->Open()) {
        EndRelay(*rel);
        break;
      }
      Drop(rel->phone);
    }
  }
}

awaitable<void> UdpPath::Receiver(std::shared_ptr<Relay> rel) {
  std::vector<std::uint8_t> buf(stack_.Options().mtu);
  while (!rel->closed) {
    auto r = co_await rel->relay->ReceiveFrom(buf);
    if (rel->closed) break;
    if (!r) {
      if (!r.error().Is(Errc::kCanceled)) {
        logx::Info("netstack: {} [{}] udp association ended: {}", rel->phone_text, rel->up->label, r.error());
      }
      EndRelay(*rel);
      break;
    }
    const Instant now = Clock::now();
    // The pointer stays good for the rest of this round because nothing below waits.
    UdpFlow* f = table_.Answer(rel->id, r->host, r->port, now);
    if (!f) {
      Drop(rel->phone);
      CloseEmptied();  // the flows that could not be told apart may have left it empty
      continue;
    }
    // Bounded by the buffer, so a larger reported size cannot make the span read past its end.
    std::span<const std::uint8_t> payload(buf.data(), std::min(r->size, buf.size()));
    // Small answers (handshakes, acknowledgements) go ahead of bulk transfers.
    auto band = payload.size() < 512 ? netstack::Band::kPrompt : netstack::Band::kBulk;
    // The answer leaves under the fake address and port the phone sent to, not the real sender's,
    // since the phone's socket knows only those.
    if (!stack_.SendUdp(Addr::V4(f->key.fake), f->key.port, Addr::V4(f->key.phone), f->key.phone_port, payload, band)) {
      Drop(rel->phone);
      continue;
    }
    rel->traffic->Down(payload.size(), now);
    Carried(*rel, now);
    settle_();
  }
}

// The caller must hold a shared_ptr to the relay: closing erases the one in relays_, and rel is
// still read after that. Waiting datagrams are counted first because CloseRelay clears the queue.
// If CloseEmptied has already closed this id, the CloseRelay call after it finds nothing and
// returns.
void UdpPath::EndRelay(Relay& rel) {
  if (rel.closed) return;
  // Datagrams still waiting are lost with it.
  if (!rel.queue.empty()) dropped_[rel.phone] += static_cast<std::int64_t>(rel.queue.size());
  table_.DropRelay(rel.id);
  CloseEmptied();
  CloseRelay(rel.id);
  Publish();
}

void UdpPath::CloseRelay(UdpRelayId id) {
  auto it = relays_.find(id);
  if (it == relays_.end()) return;
  std::shared_ptr<Relay> rel = std::move(it->second);
  relays_.erase(it);
  // Set before anything is woken, so that the coroutines see it when they resume.
  rel->closed = true;
  // Its phone may be forgotten once nothing of it is open.
  rel->traffic = nullptr;
  activity_.Associated(rel->phone_text, -1);
  if (rel->relay) rel->relay->Close();
  if (rel->opening) rel->cancel_open.emit(asio::cancellation_type::terminal);
  rel->kick.cancel();
  for (auto& o : rel->queue) GiveBuffer(std::move(o.data));
  rel->queue.clear();
}

void UdpPath::CloseEmptied() {
  for (UdpRelayId id : table_.TakeEmptied()) CloseRelay(id);
}

void UdpPath::Drop(std::uint32_t phone) {
  ++dropped_[phone];
  // Drops come in floods: the count is published with the next sweep.
  counts_dirty_ = true;
  ArmSweep();
}

// The new map is built outside the lock and swapped in, so a reader waits only for the swap; the
// old map is freed after the lock is released. A phone with drops but no flows is still listed,
// with zero flows.
void UdpPath::Publish() {
  counts_dirty_ = false;
  std::map<std::string, UdpCounts> next;
  for (auto [phone, n] : dropped_) next[Addr::V4(phone).ToString()].dropped = n;
  for (std::uint32_t phone : table_.Phones()) {
    next[Addr::V4(phone).ToString()].flows = static_cast<std::int64_t>(table_.FlowsOf(phone));
  }
  std::lock_guard lk(counts_mu_);
  counts_.swap(next);
}

std::map<std::string, UdpCounts> UdpPath::Counts() const {
  std::lock_guard lk(counts_mu_);
  return counts_;
}

void UdpPath::ArmSweep() {
  // One wait at a time: setting the expiry again would cancel the pending wait, and a flood of
  // drops could put the sweep off without end.
  if (sweep_armed_ || closed_) return;
  sweep_armed_ = true;
  sweep_.expires_after(opts_.sweep);
  sweep_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (!*alive) return;
    sweep_armed_ = false;
    if (ec || closed_) return;
    const std::size_t flows = table_.Flows();
    table_.Expire(Clock::now());
    CloseEmptied();
    if (counts_dirty_ || table_.Flows() != flows) Publish();
    // With no flows left the timer rests until a new flow or a drop arms it again.
    if (!table_.Empty()) ArmSweep();
  });
}

void UdpPath::Revalidate() {
  if (closed_) return;
  std::vector<std::shared_ptr<Relay>> ended;
  for (auto& [id, rel] : relays_) {
    auto now = rtr_->Lookup(rel->phone_text);
    if (Usable(now.get(), rel->phone_text) && now->url == rel->up->url) {
      rel->up = std::move(now);
      continue;
    }
    // Only collected here, because EndRelay erases from relays_ during what would be this loop;
    // the copies also keep the relays alive through it.
    ended.push_back(rel);
  }
  for (auto& rel : ended) EndRelay(*rel);
  if (!ended.empty()) {
    logx::Info("netstack: closed {} udp associations of lanes that no longer carry udp or whose proxy changed",
               ended.size());
  }
}

void UdpPath::CloseAll() {
  if (closed_) return;
  // Set first: from here Take refuses datagrams and ArmSweep does nothing.
  closed_ = true;
  sweep_.cancel();
  for (std::uint32_t phone : table_.Phones()) table_.DropPhone(phone);
  (void)table_.TakeEmptied();
  // The ids are copied because CloseRelay erases from the map.
  std::vector<UdpRelayId> ids;
  for (auto& [id, rel] : relays_) ids.push_back(id);
  for (UdpRelayId id : ids) CloseRelay(id);
  Publish();
}

std::vector<std::uint8_t> UdpPath::TakeBuffer() {
  if (spare_.empty()) return {};
  auto b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void UdpPath::GiveBuffer(std::vector<std::uint8_t> b) {
  // At most 256 buffers are kept, so a burst does not hold its memory for good.
  if (spare_.size() < 256 && b.capacity() > 0) spare_.push_back(std::move(b));
}

}  // namespace tw::engine
