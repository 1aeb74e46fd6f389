// Byte queues built from pooled fixed-size chunks: a connection holds memory only while bytes wait
// in it (an empty queue holds not even its ring of chunk pointers), and chunks and rings are
// reused rather than allocated per packet.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tw::netstack {

inline constexpr std::size_t kChunkSize = 16384;

class ChunkPool {
 public:
  explicit ChunkPool(std::size_t max_free = 1024) : max_free_(max_free) {}
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  std::uint8_t* get();
  void Put(std::uint8_t* c);
  // A queue's ring of ByteQueue::kMaxChunks chunk pointers, all null; given back all null.
  std::uint8_t** GetRing();
  void PutRing(std::uint8_t** r);
  std::size_t InUse() const { return in_use_; }
  std::size_t Free() const { return free_.size(); }
  // Frees all but `keep` of the free chunks; returns the bytes freed.
  std::size_t Shrink(std::size_t keep);
  std::size_t RingsInUse() const { return rings_in_use_; }
  std::size_t Allocations() const { return allocations_; }  // chunks ever taken from the heap

 private:
  std::vector<std::uint8_t*> free_;
  std::vector<std::uint8_t**> free_rings_;
  std::size_t max_free_;
  std::size_t in_use_ = 0;
  std::size_t rings_in_use_ = 0;
  std::size_t allocations_ = 0;
};

// A FIFO of bytes with random-access writes ahead of its end (for out-of-order segments).
// Positions are relative to the first byte still queued.
class ByteQueue {
 public:
  static constexpr std::size_t kMaxChunks = 33;

  ByteQueue(ChunkPool& pool, std::size_t capacity);
  ~ByteQueue();
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t FreeSpace() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }

  // Copies bytes to position `pos` (which may lie beyond size()); returns how many fit.
  std::size_t WriteAt(std::size_t pos, std::span<const std::uint8_t> data);
  // Makes `n` bytes written at the end part of the queue.
  void Commit(std::size_t n);
  std::size_t Append(std::span<const std::uint8_t> data) {
    std::size_t n = WriteAt(size_, data);
    Commit(n);
    return n;
  }
  // Contiguous free room at the end (allocating a chunk when needed); fill it, then Commit().
  std::span<std::uint8_t> TailRoom();
  // Free room at the end as up to `max` iovecs of at most `max_bytes` in all, allocating chunks;
  // fill a prefix, Commit() it, then Trim() to give back the chunks left unused.
  std::size_t TailIov(iovec* iov, std::size_t max, std::size_t max_bytes);
  // Gives back chunks that hold nothing at or after the end.
  void Trim();

  // Copies up to dst.size() bytes starting at `pos` (pos + dst.size() <= size()).
  void CopyOut(std::size_t pos, std::span<std::uint8_t> dst) const;
  // Up to `max` iovecs covering bytes from the front; returns the count.
  std::size_t FrontIov(iovec* iov, std::size_t max, std::size_t max_bytes) const;
  // Drops `n` bytes from the front.
  void Consume(std::size_t n);
  // Drops everything, including bytes written ahead.
  void Clear();

 private:
  std::uint8_t* ChunkFor(std::size_t pos, bool alloc);
  void Drop(std::size_t idx);
  void ReturnRingIfEmpty();
  void ReleaseUnused();

  ChunkPool& pool_;
  std::size_t capacity_;
  // Ring of kMaxChunks, chunks_[(head_ + i) % kMaxChunks], from the pool while any chunk is held.
  std::uint8_t** chunks_ = nullptr;
  std::size_t held_ = 0;      // chunks in the ring
  std::size_t head_ = 0;      // ring index of the first chunk
  std::size_t head_off_ = 0;  // offset of the first byte in it
  std::size_t size_ = 0;
  std::size_t extent_ = 0;  // end of the furthest byte written (>= size_)
};

}  // namespace tw::netstack
