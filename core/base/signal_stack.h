// An alternate signal stack for the calling thread, so a fault handler still runs when the thread
// overflowed its own stack. Each thread needs its own: the setting is per thread.
#pragma once

#include <cstddef>

namespace tw {

class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  static constexpr std::size_t kSize = 64 * 1024;  // room for the crash report's backtrace

 private:
  void* mem_ = nullptr;
};

}  // namespace tw
