/*
 * Keeps each task's thread in a list beside a flag that the task sets as its last step. Spawning
 * first joins the flagged threads, then counts the rest against the cap. Closing joins outside the
 * lock, so a task that calls Running() or Spawn() meanwhile doesn't deadlock.
 */
#include "core/base/task_group.h"

#include <exception>
#include <utility>

#include "core/base/signal_stack.h"

namespace tw {

void StopToken::Cancel() {
  {
    // Without the lock, a cancel could fall between a sleeper's check and its wait, and the
    // wake-up would be lost.
    std::lock_guard lk(mu_);
    signal_.Cancel();
  }
  cv_.notify_all();
}

bool StopToken::SleepUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, t, [&] { return signal_.Canceled(); });
  return !signal_.Canceled();
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      // Hardly blocks although the lock is held: the flag is set after fn has returned.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Status TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return Error("task group: closed", make_error_code(Errc::kCanceled));
  ReapLocked();
  if (opts_.max_tasks != 0 && tasks_.size() >= opts_.max_tasks) return Error("task group: at its limit of tasks");
  try {
    // The place is taken before the thread exists: once it runs, nothing here may fail.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread(), done});
    auto body = [fn = std::move(fn), done] {
      ThreadSignalStack crash_stack;  // a stack overflow still gets its report
      fn();
      done->store(true);
    };
    try {
      tasks_.back().thread = opts_.start_thread ? opts_.start_thread(std::move(body)) : std::thread(std::move(body));
    } catch (...) {
      tasks_.pop_back();
      throw;
    }
  } catch (const std::exception& e) {
    return Error(std::string("task group: cannot start a thread: ") + e.what());
  }
  return Ok();
}

void TaskGroup::Close() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Taken together with setting `closed_`, so no task can slip in unjoined.
    all.swap(tasks_);
  }
  stop_.Cancel();
  for (auto& t : all) t.thread.join();
}

std::size_t TaskGroup::Running() {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace tw
