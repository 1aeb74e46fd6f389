#include "core/internal/netstack/buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tw::netstack {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t start) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST(ByteQueue, FifoAcrossChunksAndReleasesMemoryWhenEmpty) {
  ChunkPool pool;
  ByteQueue q(pool, 100000);
  auto a = bytes(40000, 1);
  EXPECT_EQ(q.append(a), 40000u);
  EXPECT_EQ(pool.in_use(), 3u);
  std::vector<std::uint8_t> out(40000);
  q.copy_out(0, out);
  EXPECT_EQ(out, a);
  q.consume(20000);
  EXPECT_EQ(pool.in_use(), 2u);
  iovec iov[8];
  std::size_t n = q.front_iov(iov, 8, SIZE_MAX);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += iov[i].iov_len;
  EXPECT_EQ(total, 20000u);
  EXPECT_EQ(static_cast<std::uint8_t*>(iov[0].iov_base)[0], a[20000]);
  q.consume(20000);
  EXPECT_EQ(pool.in_use(), 0u);
}

TEST(ByteQueue, WritesAheadFillAHoleLater) {
  ChunkPool pool;
  ByteQueue q(pool, 65536);
  auto all = bytes(30000, 0);
  EXPECT_EQ(q.write_at(20000, std::span(all).subspan(20000)), 10000u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.append(std::span(all).subspan(0, 20000)), 20000u);
  q.commit(10000);
  std::vector<std::uint8_t> out(30000);
  q.copy_out(0, out);
  EXPECT_EQ(out, all);
}

TEST(ByteQueue, CapacityBoundsWritesAndTailRoom) {
  ChunkPool pool;
  ByteQueue q(pool, 20000);
  auto a = bytes(30000, 0);
  EXPECT_EQ(q.append(a), 20000u);
  EXPECT_TRUE(q.tail_room().empty());
  EXPECT_EQ(q.write_at(25000, a), 0u);
  q.consume(5000);
  auto room = q.tail_room();
  EXPECT_GT(room.size(), 0u);
  EXPECT_LE(room.size(), 5000u);
}

}  // namespace
}  // namespace tw::netstack
