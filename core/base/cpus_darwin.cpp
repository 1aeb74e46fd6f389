#include "core/base/cpus.h"

#include <thread>

namespace tw {

// No affinity masks: every core the system has.
unsigned UsableCpus() { return std::thread::hardware_concurrency(); }

}  // namespace tw
