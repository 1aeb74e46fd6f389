/*
 * Places variable-sized packets contiguously in a fixed byte ring, and picks which of two rings a
 * packet goes into. Acquire() only reserves an address; nothing is queued until Commit() records
 * the slot and moves the end, so each Commit() needs a successful Acquire() before it.
 */
#include "core/internal/netstack/out_queue.h"

namespace tw::netstack {

PacketRing::PacketRing(std::size_t slots, std::size_t bytes)
    : mem_(new std::uint8_t[bytes]), off_(slots), len_(slots), meta_(slots), slots_(slots), bytes_(bytes) {}

std::size_t PacketRing::Place(std::size_t max) const {
  if (count_ == slots_ || max > bytes_) return kNoRoom;
  if (count_ == 0) return 0;
  std::size_t head = off_[head_];
  if (end_ > head) {
    // Packets lie in [head, end_): after them, or else from the start of the ring.
    if (bytes_ - end_ >= max) return end_;
    // Too little room at the tail: with 100 bytes and packets in [60, 90), a request for 20 goes
    // to 0 and the last 10 bytes stay unused this time round.
    return head >= max ? 0 : kNoRoom;
  }
  // Wrapped: packets in [head, bytes_) and [0, end_).
  return head - end_ >= max ? end_ : kNoRoom;
}

std::uint8_t* PacketRing::Acquire(std::size_t max) {
  std::size_t at = Place(max);
  if (at == kNoRoom) return nullptr;
  pending_ = at;
  return mem_.get() + at;
}

void PacketRing::Commit(std::size_t len, OutMeta meta) {
  std::size_t i = (head_ + count_) % slots_;
  off_[i] = static_cast<std::uint32_t>(pending_);
  len_[i] = static_cast<std::uint32_t>(len);
  meta_[i] = meta;
  end_ = pending_ + len;
  ++count_;
}

void PacketRing::Pop() {
  head_ = (head_ + 1) % slots_;
  if (--count_ == 0) end_ = 0;
}

OutQueue::OutQueue(std::size_t slots, std::size_t bytes, std::size_t prompt_slots, std::size_t prompt_bytes)
    : prompt_(prompt_slots, prompt_bytes), bulk_(slots, bytes) {}

std::uint8_t* OutQueue::Acquire(std::size_t max, Band band) {
  acquired_ = band == Band::kPrompt ? &prompt_ : &bulk_;
  std::uint8_t* p = acquired_->Acquire(max);
  if (p == nullptr && band == Band::kPrompt) {
    // Commit() must reach the ring that gave the buffer.
    acquired_ = &bulk_;
    p = bulk_.Acquire(max);
  }
  return p;
}

void OutQueue::Commit(std::size_t len, OutMeta meta) { acquired_->Commit(len, meta); }

}  // namespace tw::netstack
