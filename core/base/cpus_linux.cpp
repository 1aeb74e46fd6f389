/*
 * Counts the CPUs in the calling thread's affinity mask, or asks std::thread when that call fails.
 */
#include "core/base/cpus.h"

#include <sched.h>

#include <thread>

namespace tw {

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace tw
