// The line of bulk turns: transfers that have more to move wait in it and take one turn per turn
// of the loop, so that everything else ready (the device, new connections' dials and answers)
// waits for one bulk turn at most. Linked through its entries: queuing a turn allocates nothing.
#pragma once

#include <cstddef>

namespace tw::engine {

class TurnLine {
 public:
  // Bulk bytes one turn of the loop writes to the device: a few super-segments, a few hundred
  // microseconds of the kernel's time. Prompt-band packets never wait for it.
  static constexpr std::size_t kBulkBytesPerTurn = 256 * 1024;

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

}  // namespace tw::engine
