// The packet path allocates nothing once a connection is warm: counted with a replaced operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/internal/netstack/testing/stack_driver.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  // Relaxed order is enough, as only the total matters and nothing else is published through the
  // counter.
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a zero-size request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both delete forms must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tw::netstack {
namespace {

using namespace tcpflag;

std::vector<std::uint8_t> Segment(const testing::Harness& h, std::uint32_t seq, std::uint32_t ack, std::size_t len,
                                  bool partial) {
  // The spare 100 bytes leave room for the headers; the whole buffer holds the payload byte, so
  // the payload is in place wherever the headers end.
  std::vector<std::uint8_t> buf(100 + len, 'p');
  TcpOut t{h.phone_port, h.port, seq, ack, kAck, 65535};
  std::size_t n = FinishTcp(buf.data(), h.phone, h.fake, t, len, 1, partial);
  buf.resize(n);
  return buf;
}

TEST(HotPath, DataBothWaysAllocatesNothingOnceWarm) {
  struct Mode {
    const char* name;
    bool offload;
    std::size_t in_len, out_len;  // per round; with offload both ways are super-segments
  };
  for (const Mode m : {Mode{"plain", false, 1400, 1400}, Mode{"offload", true, 14000, 14000}}) {
    StackOptions o;
    o.offload = m.offload;
    testing::Harness h(o);
    std::uint32_t iss = h.Establish(1400, 7);
    const int k_rounds = 200;
    // Every packet the phone will send, built up front; each acknowledges what came before.
    std::vector<std::vector<std::uint8_t>> in;
    // Built before counting starts, since these vectors allocate. In plain mode packet 1 has
    // sequence number 1001 + 1400 = 2401 and acknowledges iss + 1400, the first reply.
    for (int i = 0; i < 2 * k_rounds; ++i) {
      auto k = static_cast<std::uint32_t>(i);
      in.push_back(Segment(h, 1001 + k * static_cast<std::uint32_t>(m.in_len),
                           iss + k * static_cast<std::uint32_t>(m.out_len), m.in_len, m.offload));
    }
    // One Read can empty a round's input, as 65536 exceeds the larger segment of 14000 bytes.
    std::vector<std::uint8_t> reply(m.out_len, 'r'), sink(1 << 16);
    std::size_t sent = 0, packets = 0;
    auto round = [&](int i) {
      h.stack.Inject(in[static_cast<std::size_t>(i)], h.now, m.offload);
      h.Conn().Read(sink);
      h.Conn().Write(reply);
      h.stack.Flush(h.now);
      while (!h.stack.Out().empty()) {
        sent += h.stack.Out().front().size();
        ++packets;
        h.stack.Out().Pop();
      }
    };
    for (int i = 0; i < k_rounds; ++i) round(i);  // warm: chunks come from the heap once
    allocations = 0;
    counting = true;
    // Continues with packets 200 to 399, so the sequence numbers follow on from the warm-up.
    for (int i = k_rounds; i < 2 * k_rounds; ++i) round(i);
    counting = false;
    EXPECT_EQ(allocations.load(), 0) << m.name;
    EXPECT_GE(sent, 2 * k_rounds * m.out_len) << m.name << ": the replies went out";
    if (m.offload) {
      // Over 400 rounds the bound is 800 packets, an average of two for each 14000-byte reply.
      EXPECT_LE(packets, 2u * 2 * k_rounds) << m.name << ": as super-segments";
    }
    EXPECT_EQ(h.stack.Stats().bad_packets, 0u) << m.name;
  }
}

}  // namespace
}  // namespace tw::netstack
