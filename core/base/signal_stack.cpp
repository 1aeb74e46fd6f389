/*
 * Installs a heap block as the constructing thread's alternate signal stack and removes it on
 * destruction, which must happen on that same thread.
 */
#include "core/base/signal_stack.h"

#include <signal.h>

#include <cstdlib>

namespace tw {

ThreadSignalStack::ThreadSignalStack() {
  mem_ = std::malloc(kSize);
  if (mem_ == nullptr) return;
  stack_t ss{};
  ss.ss_sp = mem_;
  ss.ss_size = kSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(mem_);
    mem_ = nullptr;
  }
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mem_ == nullptr) return;
  // Disable before freeing, or a later handler could run on freed memory.
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  ::sigaltstack(&ss, nullptr);
  std::free(mem_);
}

}  // namespace tw
