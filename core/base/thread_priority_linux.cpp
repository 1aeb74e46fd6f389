#include "core/base/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace tw {
namespace {
// A little ahead: enough to be picked before a busy normal task, far from the -20 of urgent
// system work.
constexpr int kAheadNice = -5;
// Behind: about a tenth of a normal task's share when both want the CPU, never nothing.
constexpr int kBehindNice = 10;
thread_local std::optional<int> normal_nice;
thread_local std::optional<bool> may_raise;

bool SetNice(int nice) {
  // On Linux a nice value set for a thread id applies to that thread alone.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0;
}
}  // namespace

bool SetThreadPlace(ThreadPlace place) {
  if (!normal_nice) {
    errno = 0;
    int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    if (n == -1 && errno != 0) return false;
    normal_nice = n;
  }
  const int ahead = std::min(*normal_nice, kAheadNice);
  switch (place) {
    case ThreadPlace::kNormal:
      return SetNice(*normal_nice);
    case ThreadPlace::kAhead: {
      bool ok = SetNice(ahead);
      if (!may_raise || ok) may_raise = ok;
      return ok;
    }
    case ThreadPlace::kBehind:
      // Coming back needs the same right as going ahead: find out once, by going ahead.
      if (!may_raise) may_raise = SetNice(ahead);
      if (!*may_raise) return false;
      return SetNice(std::max(*normal_nice, kBehindNice));
  }
  return false;
}

}  // namespace tw
