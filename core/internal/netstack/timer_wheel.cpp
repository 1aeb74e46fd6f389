/*
 * Keeps connection deadlines in a ring of slots, one per tick, each a doubly linked list threaded
 * through the connections themselves. Arm files a connection under its tick, and Advance walks the
 * ticks passed since now_ and fires what is due. Deadlines a whole turn apart share a slot, so
 * timer_at_ decides which are due.
 */
#include "core/internal/netstack/timer_wheel.h"

#include <algorithm>
#include <cstdint>

#include "core/internal/netstack/tcp_connection.h"

namespace tw::netstack {

void TimerWheel::Start(Instant now) {
  if (started_) return;
  now_ = now;
  started_ = true;
}

void TimerWheel::Arm(TcpConnection* c, Instant at) {
  Disarm(c);
  if (!started_) {
    now_ = at - kTick;
    started_ = true;
  }
  // The first tick at or after `at`, so that the slot's visit finds the timer due.
  Instant slot_at = std::max(at, now_ + kTick);
  // Rounds up: with a 10 ms tick, 12 ms goes to tick 2 and exactly 20 ms stays there.
  auto tick = (slot_at.time_since_epoch() + kTick - Duration(1)) / kTick;
  std::size_t slot = static_cast<std::size_t>(tick) % kSlots;
  c->timer_at_ = at;
  c->tslot_ = slot;
  c->tprev_ = nullptr;
  c->tnext_ = slots_[slot];
  if (slots_[slot]) slots_[slot]->tprev_ = c;
  slots_[slot] = c;
  ++armed_;
}

void TimerWheel::Disarm(TcpConnection* c) {
  if (c->tslot_ == SIZE_MAX) return;
  if (c->tprev_) {
    c->tprev_->tnext_ = c->tnext_;
  } else {
    slots_[c->tslot_] = c->tnext_;
  }
  if (c->tnext_) c->tnext_->tprev_ = c->tprev_;
  c->tnext_ = c->tprev_ = nullptr;
  c->tslot_ = SIZE_MAX;
  c->timer_at_ = Instant::max();
  --armed_;
}

Instant TimerWheel::Next() const {
  if (armed_ == 0) return Instant::max();
  return now_ + kTick;
}

void TimerWheel::Advance(Instant now) {
  if (armed_ == 0) {
    now_ = now;
    return;
  }
  auto from = now_.time_since_epoch() / kTick + 1;
  auto to = now.time_since_epoch() / kTick;
  // After a gap longer than a turn, visiting each slot once is enough.
  if (to - from >= static_cast<long>(kSlots)) from = to - static_cast<long>(kSlots) + 1;
  for (auto t = from; t <= to; ++t) {
    std::size_t slot = static_cast<std::size_t>(t) % kSlots;
    TcpConnection* c = slots_[slot];
    while (c) {
      // Saved first, since Disarm clears tnext_ and OnTimer may arm c again elsewhere.
      TcpConnection* next = c->tnext_;
      if (c->timer_at_ <= now) {
        Disarm(c);
        c->OnTimer(now);
      }
      c = next;
    }
  }
  now_ = now;
}

}  // namespace tw::netstack
