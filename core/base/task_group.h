// Threads an owner starts and must join before it goes away, and the stop token they watch.
// Finished threads are joined as new ones come, so a long-lived owner does not collect them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/error.h"
#include "core/base/process.h"

namespace tw {

// A stop request for background work: waits end early once it is made, and its CancelSignal ends
// requests in flight.
class StopToken {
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

class TaskGroup {
 public:
  // Makes the thread that runs a task; it throws when no thread can be made.
  using ThreadMaker = std::function<std::thread(std::function<void()>)>;
  struct Options {
    std::size_t max_tasks = 0;  // running at once; 0: no cap
    ThreadMaker start_thread;   // empty: a std::thread
  };

  TaskGroup() = default;
  explicit TaskGroup(Options opts) : opts_(std::move(opts)) {}
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. An error, and nothing runs, once closed (Errc::kCanceled), at
  // the cap, or when no thread can be made; it never throws.
  Status Spawn(std::function<void()> fn);
  // Takes no new tasks, cancels the token and waits for every task. Never from one of its tasks.
  void Close();
  // Cancelled when the group closes (or earlier, by whoever holds it).
  StopToken& Token() { return stop_; }
  // Tasks that have not finished yet.
  std::size_t Running();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  Options opts_;  // set once, at construction
  StopToken stop_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace tw
