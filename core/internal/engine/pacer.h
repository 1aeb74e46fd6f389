// Where an engine's loop thread stands among the machine's tasks, and whether it has a core to
// spare. While no bulk work has waited on the loop for a moment, the thread runs a little ahead of
// normal tasks, so that short exchanges do not queue behind the proxies and bulk transfers; while
// its bulk work runs and another engine of the device, calm itself, has opened a connection
// lately, it steps well behind them. Engine thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/base/thread_priority.h"
#include "core/internal/netstack/clock.h"

namespace tw::engine {

// When each engine of one device last opened a connection while calm, cleared once it has bulk
// work again: a phone that starts downloads is not one that browses (EngineSet links its engines
// to one of these).
class CalmOpens {
 public:
  explicit CalmOpens(std::size_t engines) : at_(engines) {}
  void Mark(std::size_t engine, netstack::Instant t) {
    at_[engine].store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Clear(std::size_t engine) { at_[engine].store(0, std::memory_order_relaxed); }
  // Whether an engine other than `engine` opened one at or after t.
  bool OthersSince(std::size_t engine, netstack::Instant t) const {
    for (std::size_t i = 0; i < at_.size(); ++i) {
      if (i != engine && at_[i].load(std::memory_order_relaxed) >= t.time_since_epoch().count()) return true;
    }
    return false;
  }

 private:
  std::vector<std::atomic<netstack::Instant::rep>> at_;
};

class Pacer {
 public:
  struct Options {
    bool ahead_when_calm = true;
    bool behind_for_calm_peers = true;
    // The CPU time of the loop's thread so far; unset: that thread's CPU clock.
    std::function<std::chrono::nanoseconds()> thread_cpu;
  };
  explicit Pacer(Options o) : opts_(std::move(o)) {}

  void LinkPeers(std::shared_ptr<CalmOpens> opens, std::size_t index) {
    peers_ = std::move(opens);
    peer_index_ = index;
  }

  // Payload the splices moved, either way: a fast upload leaves no bulk work waiting on the loop,
  // but it is bulk all the same.
  void Moved(std::size_t bytes) { moved_ += bytes; }
  // A connection was opened: shown to the device's other engines while this one is calm.
  void Opened(netstack::Instant now) {
    if (calm_ && peers_) {
      peers_->Mark(peer_index_, now);
      marked_ = true;
    }
  }
  // After anything touched the stack. `bulk_waiting`: bulk work waits on the loop now.
  void Update(netstack::Instant now, bool bulk_waiting, bool stopping) {
    UpdateLoad(now);
    if (opts_.ahead_when_calm || opts_.behind_for_calm_peers) UpdatePriority(now, bulk_waiting, stopping);
  }
  // The thread kept its core busy lately (three quarters of it over the last 20 ms).
  bool LoopBusy() const { return loop_busy_; }
  // No bulk work for a moment (as of the last update).
  bool Calm() const { return calm_; }
  // Puts the thread back where it was, for whatever it runs next.
  void Restore() {
    if (place_ != ThreadPlace::kNormal && SetThreadPlace(ThreadPlace::kNormal)) place_ = ThreadPlace::kNormal;
  }

 private:
  void UpdateLoad(netstack::Instant now);
  void UpdatePriority(netstack::Instant now, bool bulk_waiting, bool stopping);

  Options opts_;
  ThreadPlace place_ = ThreadPlace::kNormal;  // where UpdatePriority put the thread
  bool place_refused_ = false;  // the system did not allow a change: not asked again
  bool calm_ = true;            // no bulk work for a moment
  netstack::Instant last_bulk_{};
  std::shared_ptr<CalmOpens> peers_;  // none: a device with one engine
  std::size_t peer_index_ = 0;
  bool marked_ = false;  // this engine's calm opens are shown in peers_
  std::size_t moved_ = 0;  // since window_start_
  netstack::Instant window_start_{};
  bool loop_busy_ = false;
  netstack::Instant load_since_{};
  std::chrono::nanoseconds load_cpu_{};  // the thread's CPU time at load_since_
};

}  // namespace tw::engine
