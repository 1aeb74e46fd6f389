/*
 * Starts threads, joins finished ones at the next start and the rest on closing, and provides the
 * cancellable waits that let them end early.
 */
#include "helper/tasks.h"

#include "core/base/signal_stack.h"

namespace tw::helper {

void Stopper::Cancel() {
  {
    // Cancelling under the lock keeps a sleeper from checking the signal just before and then
    // missing the wake-up.
    std::lock_guard lk(mu_);
    signal_.Cancel();
  }
  cv_.notify_all();
}

bool Stopper::SleepUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, t, [&] { return signal_.Canceled(); });
  return !signal_.Canceled();
}

void Tasks::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tasks::Spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          ThreadSignalStack crash_stack;  // a stack overflow still gets its report
                          fn();
                          done->store(true);
                        }),
                        done});
}

void Tasks::Close() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.swap(tasks_);
  }
  // Cancel comes before the joins so that waiting tasks can end. The joins run without the lock,
  // because a task still running may call Spawn, which needs it.
  stop_.Cancel();
  for (auto& t : all) t.thread.join();
}

}  // namespace tw::helper
