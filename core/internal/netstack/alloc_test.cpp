// The packet path allocates nothing once a connection is warm: counted with a replaced operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/internal/netstack/test_harness.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tw::netstack {
namespace {

using namespace tcpflag;

std::vector<std::uint8_t> segment(const testing::Harness& h, std::uint32_t seq, std::uint32_t ack, std::size_t len) {
  std::vector<std::uint8_t> buf(100 + len, 'p');
  TcpOut t{h.phone_port, h.port, seq, ack, ACK, 65535};
  std::size_t n = finish_tcp(buf.data(), h.phone, h.fake, t, len, 1);
  buf.resize(n);
  return buf;
}

TEST(HotPath, DataBothWaysAllocatesNothingOnceWarm) {
  testing::Harness h;
  std::uint32_t iss = h.establish(1400);
  const std::size_t kLen = 1400;
  const int kRounds = 200;
  // Every packet the phone will send, built up front.
  std::vector<std::vector<std::uint8_t>> in;
  std::uint32_t our = iss;
  for (int i = 0; i < 2 * kRounds; ++i) {
    in.push_back(segment(h, 1001 + static_cast<std::uint32_t>(i * kLen), our + static_cast<std::uint32_t>(i * kLen), kLen));
  }
  std::vector<std::uint8_t> reply(kLen, 'r'), sink(1 << 16);
  auto round = [&](int i) {
    h.stack.inject(in[static_cast<std::size_t>(i)], h.now);
    h.conn().read(sink);
    h.conn().write(reply);
    h.stack.flush(h.now);
    while (!h.stack.out().empty()) h.stack.out().pop();
  };
  for (int i = 0; i < kRounds; ++i) round(i);  // warm: chunks come from the heap once
  counting = true;
  for (int i = kRounds; i < 2 * kRounds; ++i) round(i);
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
}  // namespace tw::netstack
