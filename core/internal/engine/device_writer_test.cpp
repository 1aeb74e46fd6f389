#include "core/internal/engine/device_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tw::engine {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> PacketOf(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed * 131 + i);
  return p;
}

// What the device got, with a writer that is slow at times and at times finds the device full.
struct Device {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint16_t> gso_sizes;
  int room_calls = 0;
  int full_left = 0;  // answers kExhausted this many more times
  std::chrono::microseconds slow{0};

  DeviceWriter::WriteFunc Write() {
    return [this](std::span<const std::uint8_t> p, const tunnel::Offload& off) -> Status {
      if (slow.count() > 0) std::this_thread::sleep_for(slow);
      std::lock_guard lk(mu);
      if (full_left > 0) {
        --full_left;
        return Error("device full", make_error_code(Errc::kExhausted));
      }
      got.emplace_back(p.begin(), p.end());
      gso_sizes.push_back(off.gso_size);
      cv.notify_all();
      return Ok();
    };
  }
  std::function<void()> OnRoom() {
    return [this] {
      std::lock_guard lk(mu);
      ++room_calls;
      cv.notify_all();
    };
  }
};

// Sizes from one byte to the biggest super-segment go through a small ring many times over, so
// records wrap at every offset; each arrives once, whole and in order, whatever the writer's pace.
TEST(DeviceWriter, KeepsOrderAndBytesAcrossWrapsAndFullRings) {
  constexpr std::size_t kMax = tunnel::kMaxOffloadPacket;
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint32_t i = 0; i < 600; ++i) {
    std::size_t n = i % 50 == 0 ? kMax : (i % 7 == 0 ? 1 + rng() % kMax : 1 + rng() % 2000);
    sent.push_back(PacketOf(n, i));
  }
  for (auto slow : {0us, 200us}) {
    Device dev;
    dev.slow = slow;
    dev.full_left = 3;  // the first writes find the device full: tried again, never lost
    {
      DeviceWriter w(64 * 1024, kMax, dev.Write(), dev.OnRoom());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        tunnel::Offload off;
        off.gso_size = static_cast<std::uint16_t>(i);
        // No room: on_room follows once there is (a call for an earlier push may come first).
        for (int tries = 0;; ++tries) {
          std::unique_lock lk(dev.mu);
          int calls = dev.room_calls;
          lk.unlock();
          if (w.Push(sent[i], off)) break;
          ASSERT_LT(tries, 100) << "packet " << i;
          lk.lock();
          ASSERT_TRUE(dev.cv.wait_for(lk, 10s, [&] { return dev.room_calls > calls; })) << "no room call, packet " << i;
        }
      }
      std::unique_lock lk(dev.mu);
      ASSERT_TRUE(dev.cv.wait_for(lk, 20s, [&] { return dev.got.size() == sent.size(); }));
      lk.unlock();
      // The last packet's write has returned; the writer marks it written just after.
      for (int i = 0; i < 1000 && !w.Idle(); ++i) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(w.Idle());
      EXPECT_EQ(w.Written(), sent.size());
    }
    ASSERT_EQ(dev.got.size(), sent.size()) << "slow " << slow.count();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(dev.got[i], sent[i]) << "packet " << i << " slow " << slow.count();
      ASSERT_EQ(dev.gso_sizes[i], static_cast<std::uint16_t>(i));
    }
  }
}

// Going away, the writer still writes what was pushed: the resets of a stopping engine are in it.
TEST(DeviceWriter, WritesWhatIsQueuedBeforeItGoes) {
  Device dev;
  dev.slow = 1ms;
  std::size_t pushed = 0;
  {
    DeviceWriter w(64 * 1024, 2000, dev.Write(), dev.OnRoom());
    while (w.Push(PacketOf(1000, static_cast<std::uint32_t>(pushed)), {})) ++pushed;
    EXPECT_FALSE(w.Idle());
  }
  ASSERT_GE(pushed, 60u);
  ASSERT_EQ(dev.got.size(), pushed);
  for (std::size_t i = 0; i < pushed; ++i) EXPECT_EQ(dev.got[i], PacketOf(1000, static_cast<std::uint32_t>(i)));
}

// A writer that has slept between packets wakes for each one: none waits for the next push.
TEST(DeviceWriter, WakesForAPacketAfterSleeping) {
  Device dev;
  DeviceWriter w(64 * 1024, 2000, dev.Write(), dev.OnRoom());
  for (std::uint32_t i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(2ms);  // well past the writer's spin: it sleeps
    ASSERT_TRUE(w.Push(PacketOf(100, i), {}));
    std::unique_lock lk(dev.mu);
    ASSERT_TRUE(dev.cv.wait_for(lk, 10s, [&] { return dev.got.size() == i + 1; })) << "packet " << i;
  }
}

}  // namespace
}  // namespace tw::engine
