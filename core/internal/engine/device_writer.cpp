#include "core/internal/engine/device_writer.h"

#include <chrono>
#include <cstring>

#include "core/base/signal_stack.h"
#include "core/logx/logx.h"

namespace tw::engine {

namespace {

// A writer out of work looks again for this long before it sleeps: under load the next packet
// comes sooner, and a sleeping thread costs the loop a wake-up (a system call and an interrupt).
constexpr auto kSpin = std::chrono::microseconds(50);

std::size_t RoundUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

}  // namespace

DeviceWriter::DeviceWriter(std::size_t ahead, std::size_t max_packet, WriteFunc write,
                           std::function<void()> on_room)
    : ahead_(ahead),
      // Room for `ahead` and two of the biggest records: one always fits, even where it wraps.
      cap_(RoundUp(ahead + 2 * (sizeof(Header) + max_packet + kAlign), kAlign)),
      mem_(new std::uint8_t[cap_]),
      write_(std::move(write)),
      on_room_(std::move(on_room)) {
  thread_ = std::thread([this] {
    ThreadSignalStack crash_stack;  // a fault handler runs even on overflow
    Run();
  });
}

DeviceWriter::~DeviceWriter() {
  stop_.store(true, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool DeviceWriter::Push(std::span<const std::uint8_t> packet, const tunnel::Offload& off) {
  const std::size_t need = RoundUp(sizeof(Header) + packet.size(), kAlign);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t at = head_ % cap_;
    const std::size_t to_end = cap_ - at;
    // A record is contiguous: one that would cross the end leaves the rest of the ring unused.
    const std::size_t take = need <= to_end ? need : to_end + need;
    const std::size_t queued = head_ - tail;
    if ((queued == 0 || queued + need <= ahead_) && queued + take <= cap_) {
      std::size_t pos = at;
      if (need > to_end) {
        Header skip{kSkip, static_cast<std::uint32_t>(to_end), {}};
        if (to_end >= sizeof(Header)) std::memcpy(mem_.get() + at, &skip, sizeof skip);
        pos = 0;
      }
      Header h{static_cast<std::uint32_t>(packet.size()), static_cast<std::uint32_t>(need), off};
      std::memcpy(mem_.get() + pos, &h, sizeof h);
      std::memcpy(mem_.get() + pos + sizeof(Header), packet.data(), packet.size());
      head_ += take;
      // Seen by a writer about to sleep, or it sees the record (the pair of seq_cst accesses).
      published_.store(head_, std::memory_order_seq_cst);
      if (sleeping_.load(std::memory_order_seq_cst)) {
        wake_.fetch_add(1, std::memory_order_seq_cst);
        wake_.notify_one();
      }
      return true;
    }
    // Asked before looking again, so that room made in between is not missed.
    want_room_.store(true, std::memory_order_seq_cst);
  }
  return false;
}

void DeviceWriter::ReportFailures() {
  if (failed_ > 1) logx::Warn("netstack: tun write: {} more packets failed", failed_ - 1);
  failed_ = 0;
}

bool DeviceWriter::WaitForWork(std::uint64_t tail) {
  auto spin_until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    if (published_.load(std::memory_order_acquire) != tail) return true;
    if (stop_.load(std::memory_order_acquire)) return false;
    if (std::chrono::steady_clock::now() < spin_until) continue;
    const std::uint32_t w = wake_.load(std::memory_order_seq_cst);
    sleeping_.store(true, std::memory_order_seq_cst);
    if (published_.load(std::memory_order_seq_cst) == tail && !stop_.load(std::memory_order_seq_cst)) {
      wake_.wait(w, std::memory_order_seq_cst);
    }
    sleeping_.store(false, std::memory_order_relaxed);
    spin_until = std::chrono::steady_clock::now() + kSpin;
  }
}

void DeviceWriter::Run() {
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  for (;;) {
    // On stop, whatever was pushed is still written: resets to the phones are among it.
    if (!WaitForWork(tail) && published_.load(std::memory_order_acquire) == tail) {
      ReportFailures();
      return;
    }
    const std::uint64_t head = published_.load(std::memory_order_acquire);
    while (tail != head) {
      const std::size_t at = tail % cap_;
      Header h;
      if (cap_ - at < sizeof(Header)) {
        tail += cap_ - at;  // too little left for a header: the record went to the start
        continue;
      }
      std::memcpy(&h, mem_.get() + at, sizeof h);
      if (h.len == kSkip) {
        tail += h.span;
        continue;
      }
      std::span<const std::uint8_t> packet(mem_.get() + at + sizeof(Header), h.len);
      for (int tries = 0;; ++tries) {
        auto st = write_(packet, h.off);
        if (st.Ok()) {
          ReportFailures();
          break;
        }
        if (!st.error().Is(Errc::kExhausted) || tries >= 1000 || stop_.load(std::memory_order_relaxed)) {
          // A device that went away fails every write: one line, and the count when it ends.
          if (failed_++ == 0) logx::Warn("netstack: tun write: {}", st.error());
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the device's queue is full
      }
      tail += h.span;
      tail_.store(tail, std::memory_order_seq_cst);
      written_.fetch_add(1, std::memory_order_relaxed);
      if (want_room_.load(std::memory_order_seq_cst) && want_room_.exchange(false)) on_room_();
    }
  }
}

}  // namespace tw::engine
