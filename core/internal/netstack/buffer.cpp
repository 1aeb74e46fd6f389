/*
 * Stores queued bytes in a ring of pooled chunks and finds each one from its position relative to
 * the queue's front. Writes take chunks on demand through ChunkFor; Consume, Trim and Clear give
 * them back through Drop. size_ ends the readable bytes and extent_ the furthest written ones, so
 * data can wait past a hole until Commit covers it. The pool keeps returned chunks and rings for
 * reuse up to a limit and must outlive its queues.
 */
#include "core/internal/netstack/buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tw::netstack {

ChunkPool::~ChunkPool() {
  for (auto* c : free_) delete[] c;
  for (auto* r : free_rings_) delete[] r;
}

std::size_t ChunkPool::Shrink(std::size_t keep) {
  std::size_t freed = 0;
  while (free_.size() > keep) {
    delete[] free_.back();
    free_.pop_back();
    freed += kChunkSize;
  }
  free_.shrink_to_fit();
  return freed;
}

std::uint8_t** ChunkPool::GetRing() {
  ++rings_in_use_;
  if (!free_rings_.empty()) {
    auto* r = free_rings_.back();
    free_rings_.pop_back();
    return r;
  }
  // The trailing parentheses set every slot to null, which ChunkFor reads as "no chunk here".
  return new std::uint8_t*[ByteQueue::kMaxChunks]();
}

void ChunkPool::PutRing(std::uint8_t** r) {
  --rings_in_use_;
  // The limit applies to free rings and free chunks separately.
  if (free_rings_.size() < max_free_) {
    free_rings_.push_back(r);
  } else {
    delete[] r;
  }
}

std::uint8_t* ChunkPool::get() {
  ++in_use_;
  if (!free_.empty()) {
    auto* c = free_.back();
    free_.pop_back();
    return c;
  }
  ++allocations_;
  return new std::uint8_t[kChunkSize];
}

void ChunkPool::Put(std::uint8_t* c) {
  --in_use_;
  if (free_.size() < max_free_) {
    free_.push_back(c);
  } else {
    delete[] c;
  }
}

ByteQueue::ByteQueue(ChunkPool& pool, std::size_t capacity)
    : pool_(pool), capacity_(std::min(capacity, (kMaxChunks - 1) * kChunkSize)) {}

ByteQueue::~ByteQueue() { Clear(); }

std::uint8_t* ByteQueue::ChunkFor(std::size_t pos, bool alloc) {
  if (chunks_ == nullptr) {
    if (!alloc) return nullptr;
    chunks_ = pool_.GetRing();
  }
  // With head_ 32, head_off_ 16000 and pos 1000, 17000 / 16384 is 1, so the slot wraps to (32 + 1)
  // % 33 = 0.
  std::size_t idx = (head_ + (head_off_ + pos) / kChunkSize) % kMaxChunks;
  if (chunks_[idx] == nullptr && alloc) {
    chunks_[idx] = pool_.get();
    ++held_;
  }
  return chunks_[idx];
}

void ByteQueue::Drop(std::size_t idx) {
  pool_.Put(chunks_[idx]);
  chunks_[idx] = nullptr;
  --held_;
}

void ByteQueue::ReturnRingIfEmpty() {
  // A ring goes back only when no chunk is held, which keeps the pool's rings all null.
  if (held_ != 0 || chunks_ == nullptr) return;
  pool_.PutRing(chunks_);
  chunks_ = nullptr;
}

std::size_t ByteQueue::WriteAt(std::size_t pos, std::span<const std::uint8_t> data) {
  if (pos >= capacity_) return 0;
  std::size_t n = std::min(data.size(), capacity_ - pos);
  std::size_t done = 0;
  while (done < n) {
    std::size_t p = pos + done;
    std::size_t off = (head_off_ + p) % kChunkSize;
    std::size_t k = std::min(n - done, kChunkSize - off);
    std::memcpy(ChunkFor(p, true) + off, data.data() + done, k);
    done += k;
  }
  // Only extent_ moves; the bytes stay unreadable until Commit raises size_.
  extent_ = std::max(extent_, pos + n);
  return n;
}

void ByteQueue::Commit(std::size_t n) {
  assert(size_ + n <= capacity_);
  size_ += n;
  // Bytes filled in through TailRoom or TailIov never passed WriteAt, so extent_ has to catch up
  // here.
  extent_ = std::max(extent_, size_);
}

std::span<std::uint8_t> ByteQueue::TailRoom() {
  if (size_ >= capacity_) return {};
  std::size_t off = (head_off_ + size_) % kChunkSize;
  std::size_t k = std::min(kChunkSize - off, capacity_ - size_);
  return {ChunkFor(size_, true) + off, k};
}

std::size_t ByteQueue::TailIov(iovec* iov, std::size_t max, std::size_t max_bytes) {
  // Taking the minimum before adding size_ keeps a max_bytes of SIZE_MAX from overflowing.
  std::size_t n = 0, pos = size_, limit = size_ + std::min(capacity_ - size_, max_bytes);
  while (pos < limit && n < max) {
    std::size_t off = (head_off_ + pos) % kChunkSize;
    std::size_t k = std::min(limit - pos, kChunkSize - off);
    iov[n].iov_base = ChunkFor(pos, true) + off;
    iov[n].iov_len = k;
    ++n;
    pos += k;
  }
  return n;
}

void ByteQueue::Trim() {
  if (extent_ == 0) return ReleaseUnused();
  // Chunks from the first one that starts at or after the end of what was written.
  std::size_t first = (head_off_ + extent_ + kChunkSize - 1) / kChunkSize;
  for (std::size_t i = first; chunks_ != nullptr && i < kMaxChunks; ++i) {
    std::size_t idx = (head_ + i) % kMaxChunks;
    if (chunks_[idx]) Drop(idx);
  }
  ReturnRingIfEmpty();
}

void ByteQueue::CopyOut(std::size_t pos, std::span<std::uint8_t> dst) const {
  std::size_t done = 0;
  while (done < dst.size()) {
    std::size_t p = pos + done;
    std::size_t idx = (head_ + (head_off_ + p) / kChunkSize) % kMaxChunks;
    std::size_t off = (head_off_ + p) % kChunkSize;
    std::size_t k = std::min(dst.size() - done, kChunkSize - off);
    // No chunk is allocated here, so the range asked for must have been written already.
    std::memcpy(dst.data() + done, chunks_[idx] + off, k);
    done += k;
  }
}

std::size_t ByteQueue::FrontIov(iovec* iov, std::size_t max, std::size_t max_bytes) const {
  std::size_t n = 0, pos = 0, limit = std::min(size_, max_bytes);
  while (pos < limit && n < max) {
    std::size_t idx = (head_ + (head_off_ + pos) / kChunkSize) % kMaxChunks;
    std::size_t off = (head_off_ + pos) % kChunkSize;
    std::size_t k = std::min(limit - pos, kChunkSize - off);
    iov[n].iov_base = chunks_[idx] + off;
    iov[n].iov_len = k;
    ++n;
    pos += k;
  }
  return n;
}

void ByteQueue::Consume(std::size_t n) {
  assert(n <= size_);
  size_ -= n;
  // Positions count from the front, so bytes written ahead move closer by n as well.
  extent_ -= n;
  head_off_ += n;
  // Consuming 20000 bytes from offset 0 drops one chunk and leaves head_off_ at 3616.
  while (head_off_ >= kChunkSize) {
    if (chunks_ != nullptr && chunks_[head_]) Drop(head_);
    head_ = (head_ + 1) % kMaxChunks;
    head_off_ -= kChunkSize;
  }
  ReleaseUnused();
}

void ByteQueue::ReleaseUnused() {
  if (extent_ == 0) {
    // Nothing queued or written ahead: give the memory back and start the next write at a chunk start.
    for (std::size_t i = 0; chunks_ != nullptr && i < kMaxChunks; ++i) {
      if (chunks_[i]) Drop(i);
    }
    ReturnRingIfEmpty();
    head_ = 0;
    head_off_ = 0;
  }
}

void ByteQueue::Clear() {
  size_ = 0;
  extent_ = 0;
  ReleaseUnused();
}

}  // namespace tw::netstack
