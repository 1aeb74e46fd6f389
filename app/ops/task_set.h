// Threads an owner starts and must join before it goes away. Finished ones are joined as new ones
// come, so a long-lived owner does not collect them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tw::app {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { Close(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs fn on a thread of its own; false (and nothing runs) once closed.
  bool Run(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
    return true;
  }

  // Takes no new tasks and waits for the running ones.
  void Close() {
    std::vector<Task> running;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      running.swap(tasks_);
    }
    running.clear();  // joins
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Task> tasks_;
};

}  // namespace tw::app
