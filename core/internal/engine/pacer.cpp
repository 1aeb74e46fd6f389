#include "core/internal/engine/pacer.h"

#include <time.h>

namespace tw::engine {

void Pacer::Update(netstack::Instant now) {
  // Long enough to read a share of a core, short enough to follow a burst of connections; one
  // clock read of the thread's CPU time per window.
  constexpr auto kLoadWindow = std::chrono::milliseconds(20);
  auto span = now - load_since_;
  if (span < kLoadWindow) return;
  std::chrono::nanoseconds cpu{};
  if (opts_.thread_cpu) {
    cpu = opts_.thread_cpu();
  } else {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  loop_busy_ = (cpu - load_cpu_) * 4 >= span * 3;
  load_since_ = now;
  load_cpu_ = cpu;
}

}  // namespace tw::engine
