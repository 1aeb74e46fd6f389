/*
 * Checks the byte queue's contents together with the pool's counters, so a leaked chunk or ring
 * fails a test just as wrong bytes do. The cases cover reads across chunks, writes past a hole,
 * the capacity limit and room that is taken but left unfilled. Expected chunk counts follow from
 * kChunkSize, 16384.
 */
#include "core/internal/netstack/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace tw::netstack {
namespace {

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  // Values wrap after 255, so the pattern repeats every 256 bytes.
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(ByteQueue, FifoAcrossChunksAndReleasesMemoryWhenEmpty) {
  ChunkPool pool;
  ByteQueue q(pool, 100000);
  auto a = Bytes(40000, 1);
  EXPECT_EQ(pool.RingsInUse(), 0u);  // an empty queue holds nothing at all
  EXPECT_EQ(q.Append(a), 40000u);
  // Two chunks hold 32768 bytes, so 40000 need a third.
  EXPECT_EQ(pool.InUse(), 3u);
  EXPECT_EQ(pool.RingsInUse(), 1u);
  std::vector<std::uint8_t> out(40000);
  q.CopyOut(0, out);
  EXPECT_EQ(out, a);
  q.Consume(20000);
  // The front passed one chunk boundary, at 16384, so only the first chunk went back.
  EXPECT_EQ(pool.InUse(), 2u);
  iovec iov[8];
  std::size_t n = q.FrontIov(iov, 8, SIZE_MAX);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += iov[i].iov_len;
  EXPECT_EQ(total, 20000u);
  EXPECT_EQ(static_cast<std::uint8_t*>(iov[0].iov_base)[0], a[20000]);
  q.Consume(20000);
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_EQ(pool.RingsInUse(), 0u);
  // Room taken for a read that brought nothing is all given back (an idle connection's read).
  EXPECT_GT(q.TailIov(iov, 8, 50000), 0u);
  EXPECT_EQ(pool.RingsInUse(), 1u);
  q.Commit(0);
  q.Trim();
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_EQ(pool.RingsInUse(), 0u);
  // Later bytes start over in a ring from the pool.
  EXPECT_EQ(q.Append(Bytes(10, 7)), 10u);
  std::vector<std::uint8_t> ten(10);
  q.CopyOut(0, ten);
  EXPECT_EQ(ten, Bytes(10, 7));
  q.Consume(10);
  EXPECT_EQ(pool.RingsInUse(), 0u);
}

TEST(ByteQueue, WritesAheadFillAHoleLater) {
  ChunkPool pool;
  ByteQueue q(pool, 65536);
  auto all = Bytes(30000, 0);
  EXPECT_EQ(q.WriteAt(20000, std::span(all).subspan(20000)), 10000u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.Append(std::span(all).subspan(0, 20000)), 20000u);
  // Bytes 20000 to 29999 are already in place; committing them makes them readable without another
  // copy.
  q.Commit(10000);
  std::vector<std::uint8_t> out(30000);
  q.CopyOut(0, out);
  EXPECT_EQ(out, all);
}

TEST(ByteQueue, CapacityBoundsWritesAndTailRoom) {
  ChunkPool pool;
  ByteQueue q(pool, 20000);
  auto a = Bytes(30000, 0);
  EXPECT_EQ(q.Append(a), 20000u);
  EXPECT_TRUE(q.TailRoom().empty());
  // Position 25000 lies past the capacity of 20000, so nothing is stored.
  EXPECT_EQ(q.WriteAt(25000, a), 0u);
  q.Consume(5000);
  auto room = q.TailRoom();
  EXPECT_GT(room.size(), 0u);
  // Consuming 5000 of 20000 bytes frees exactly that much capacity, though the tail chunk has more
  // space left.
  EXPECT_LE(room.size(), 5000u);
}

TEST(ByteQueue, TailIovecsFillInOrderAndUnusedRoomGoesBack) {
  ChunkPool pool;
  ByteQueue q(pool, 100000);
  auto a = Bytes(10000, 3);
  q.Append(a);
  iovec iov[16];
  std::size_t n = q.TailIov(iov, 16, SIZE_MAX);
  std::size_t room = 0;
  for (std::size_t i = 0; i < n; ++i) room += iov[i].iov_len;
  EXPECT_EQ(room, 90000u);  // the capacity, in chunk-sized pieces
  EXPECT_EQ(iov[0].iov_len, kChunkSize - 10000);
  // The full 100000 bytes from a chunk start touch seven chunks, as six hold 98304.
  EXPECT_EQ(pool.InUse(), 7u);
  // A reader fills a prefix that crosses into the second iovec.
  auto b = Bytes(8000, 77);
  std::memcpy(iov[0].iov_base, b.data(), iov[0].iov_len);
  // The first iovec takes 16384 - 10000 = 6384 bytes, leaving 1616 for the second.
  std::memcpy(iov[1].iov_base, b.data() + iov[0].iov_len, b.size() - iov[0].iov_len);
  q.Commit(b.size());
  q.Trim();
  EXPECT_EQ(pool.InUse(), 2u);  // 18000 bytes
  std::vector<std::uint8_t> out(18000);
  q.CopyOut(0, out);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(out, a);
  // Both limits apply: one iovec at most, and 100 bytes although the chunk has more room.
  EXPECT_EQ(q.TailIov(iov, 1, 100), 1u);
  EXPECT_EQ(iov[0].iov_len, 100u);
  q.Consume(18000);
  q.Trim();
  EXPECT_EQ(pool.InUse(), 0u);  // nothing left, nothing held
}

}  // namespace
}  // namespace tw::netstack
