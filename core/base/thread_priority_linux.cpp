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
thread_local std::optional<int> normal_nice;
}  // namespace

bool SetThreadAhead(bool ahead) {
  // On Linux a nice value set for a thread id applies to that thread alone.
  pid_t tid = ::gettid();
  if (!normal_nice) {
    errno = 0;
    int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (n == -1 && errno != 0) return false;
    normal_nice = n;
  }
  int want = ahead ? std::min(*normal_nice, kAheadNice) : *normal_nice;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), want) == 0;
}

}  // namespace tw
