// The lines of bulk turns: transfers that have more to move wait in their phone's line, and the
// phones take turns by deficit round robin, one round per turn of the loop: in each round every
// phone with work waiting may read a quantum of bytes from its proxies, shared among its waiting
// transfers, so that each phone gets an equal share of the engine whatever the sizes of its answers,
// and everything else ready (the device, new connections' dials and answers) waits for one round
// at most. Linked through their entries: queuing a turn allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tw::engine {

class TurnLine {
 public:
  class Entry {
    friend class TurnLine;
    Entry* next_turn_ = nullptr;
  };

  // Puts `e` at the back. Returns true when the line had no run under way: the caller starts one
  // (and calls Next() after each turn).
  bool Queue(Entry* e) {
    e->next_turn_ = nullptr;
    (tail_ ? tail_->next_turn_ : head_) = e;
    tail_ = e;
    if (running_) return false;
    running_ = true;
    return true;
  }
  // The entry whose turn it is; the line must not be empty.
  Entry* Pop() {
    Entry* e = head_;
    head_ = e->next_turn_;
    if (head_ == nullptr) tail_ = nullptr;
    return e;
  }
  // After a turn: whether another is due, else the run is over.
  bool Next() {
    running_ = head_ != nullptr;
    return running_;
  }
  bool Empty() const { return head_ == nullptr; }

 private:
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  bool running_ = false;
};

class FairTurns;

// One phone's line and what it may still read in the current round.
class TurnShare {
 public:
  explicit TurnShare(const FairTurns& turns) : turns_(turns) {}
  // Whether the phone may read now: a quantum at its first read of a round, less what it read
  // since. A read may take more than is left; the rest is owed to the next rounds.
  inline bool MayRead();
  inline void ChargeRead(std::size_t n);

 private:
  friend class FairTurns;
  const FairTurns& turns_;
  TurnLine line_;
  std::int64_t credit_ = 0;
  std::uint64_t round_ = 0;
  TurnShare* next_ = nullptr;  // in the circle of phones with turns waiting
  bool active_ = false;
};

class FairTurns {
 public:
  // Bulk bytes one turn of the loop writes to the device: a few super-segments, a few hundred
  // microseconds of the kernel's time. Prompt-band packets never wait for it.
  static constexpr std::size_t kBulkBytesPerTurn = 256 * 1024;
  // Bytes each phone may read from its proxies per round: a page's worth of answers, or a send
  // buffer's worth of a download.
  static constexpr std::size_t kQuantum = 256 * 1024;
  // What a read costs the loop besides its bytes, in bytes: the system call, the segments it makes
  // and the phone's ACKs for them. A phone of many small answers pays for each, so that the share
  // is one of the loop's time rather than of bytes alone.
  static constexpr std::size_t kReadCost = 40 * 1024;

  // Puts `e` at the back of its phone's line. Returns true when no run of rounds is under way: the
  // caller starts one (and calls Round() until it says the run is over).
  bool Queue(TurnShare& s, TurnLine::Entry* e) {
    s.line_.Queue(e);
    if (!s.active_) {
      s.active_ = true;
      s.next_ = nullptr;
      (tail_ ? tail_->next_ : head_) = &s;
      tail_ = &s;
    }
    if (running_) return false;
    running_ = true;
    return true;
  }
  // One round: each phone waiting when it starts gets its quantum, spent on the turns of its line
  // in order, `take(entry)` each (an entry may queue again; it then waits for the next round once
  // the quantum is spent); `settle()` after each phone. Returns whether another round is due,
  // else the run is over.
  template <class Take, class Settle>
  bool Round(Take take, Settle settle) {
    ++round_;
    TurnShare* end = tail_;
    for (bool last = head_ == nullptr; !last;) {
      TurnShare* s = head_;
      last = s == end;
      head_ = s->next_;
      if (head_ == nullptr) tail_ = nullptr;
      while (!s->line_.Empty() && s->MayRead()) take(s->line_.Pop());
      settle();
      if (s->line_.Empty()) {
        s->active_ = false;
      } else {
        s->next_ = nullptr;
        (tail_ ? tail_->next_ : head_) = s;
        tail_ = s;
      }
    }
    running_ = head_ != nullptr;
    return running_;
  }
  bool Empty() const { return head_ == nullptr; }
  std::uint64_t CurrentRound() const { return round_; }

 private:
  TurnShare* head_ = nullptr;
  TurnShare* tail_ = nullptr;
  std::uint64_t round_ = 1;
  bool running_ = false;
};

bool TurnShare::MayRead() {
  if (round_ != turns_.CurrentRound()) {
    // A new round: a fresh quantum, less what the last reads overdrew; what went unused is not
    // saved up.
    round_ = turns_.CurrentRound();
    credit_ = std::min<std::int64_t>(credit_, 0) + static_cast<std::int64_t>(FairTurns::kQuantum);
  }
  return credit_ > 0;
}

void TurnShare::ChargeRead(std::size_t n) { credit_ -= static_cast<std::int64_t>(n + FairTurns::kReadCost); }

}  // namespace tw::engine
