// Background tasks of the controller (flushes, exit checks, stops the heartbeat decides on, the
// resume task, heartbeat loops): each runs on a thread of its own, and the group joins them all
// when it closes, so none outlives the controller it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/process.h"

namespace tw::helper {

// A stop token for one piece of background work: waits end early once cancelled, and
// its CancelSignal ends requests in flight.
class Stopper {
 public:
  void Cancel();
  bool Cancelled() const { return signal_.Canceled(); }
  const CancelSignal& Signal() const { return signal_; }
  // False when cancelled before (or while) waiting.
  bool SleepUntil(std::chrono::steady_clock::time_point t);
  bool SleepFor(std::chrono::steady_clock::duration d) { return SleepUntil(std::chrono::steady_clock::now() + d); }

 private:
  CancelSignal signal_;
  std::mutex mu_;
  std::condition_variable cv_;
};

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Close(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a new thread; after Close nothing is started.
  void Spawn(std::function<void()> fn);
  // Cancels the group's stopper and waits for every task.
  void Close();
  // Cancelled when the group closes.
  Stopper& GetStopper() { return stop_; }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  Stopper stop_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace tw::helper
