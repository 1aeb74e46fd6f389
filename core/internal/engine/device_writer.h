// Writes packets to the device from a thread of its own. On Linux a write to a TUN device carries
// the packet all the way (forwarding, the LAN side, and on one machine the peer's own TCP) in the
// writer's thread: with the loop's thread saturated that is about half of its time, which this
// moves to another core. The loop copies each packet in; order is kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "core/base/error.h"
#include "core/internal/tunnel/offload.h"

namespace tw::engine {

class DeviceWriter {
 public:
  // Writes one packet; kExhausted: try again shortly.
  using WriteFunc = std::function<Status(std::span<const std::uint8_t>, const tunnel::Offload&)>;
  // At most `ahead` bytes wait beyond the packet being written, so that what waits for the device
  // waits in the stack's queue, which shares the device between phones; packets are at most
  // `max_packet` bytes. `on_room` runs on the writer's thread after a Push found no room and room
  // was made.
  DeviceWriter(std::size_t ahead, std::size_t max_packet, WriteFunc write, std::function<void()> on_room);
  ~DeviceWriter();  // writes what is queued first
  DeviceWriter(const DeviceWriter&) = delete;
  DeviceWriter& operator=(const DeviceWriter&) = delete;

  // Loop thread. False: no room now; on_room follows once there is.
  bool Push(std::span<const std::uint8_t> packet, const tunnel::Offload& off);
  // Everything pushed has been written: a write of the loop's own keeps the order.
  bool Idle() const { return tail_.load(std::memory_order_acquire) == head_; }
  std::uint64_t Written() const { return written_.load(std::memory_order_relaxed); }

 private:
  struct Header {
    std::uint32_t len;  // packet bytes; kSkip: the rest of the ring is unused, go on at its start
    std::uint32_t span;  // bytes of ring this record takes, header included
    tunnel::Offload off;
  };
  static constexpr std::uint32_t kSkip = UINT32_MAX;
  static constexpr std::size_t kAlign = 16;

  void Run();
  bool WaitForWork(std::uint64_t tail);
  void ReportFailures();

  const std::size_t ahead_, cap_;
  std::unique_ptr<std::uint8_t[]> mem_;  // pages are touched only as far as packets reach
  WriteFunc write_;
  std::function<void()> on_room_;
  std::uint64_t head_ = 0;  // loop thread only; published through published_
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> tail_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> want_room_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> wake_{0};
  std::size_t failed_ = 0;  // writer thread: writes failed since the last one that went through
  std::thread thread_;
};

}  // namespace tw::engine
