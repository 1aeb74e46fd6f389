#include "core/internal/engine/pacer.h"

#include <time.h>

#include "core/logx/logx.h"

namespace tw::engine {

void Pacer::UpdateLoad(netstack::Instant now) {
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

void Pacer::UpdatePriority(netstack::Instant now, bool bulk_waiting, bool stopping) {
  // A download's turns pause while it waits for its proxy or the phone: the pause must not make a
  // bulk thread jump ahead of the proxies it is waiting for.
  constexpr auto kCalm = std::chrono::milliseconds(50);
  // About 100 Mbit/s: far beyond what pages and apps' requests move, and all the CPU a slower
  // transfer takes is little.
  constexpr auto kWindow = std::chrono::milliseconds(10);
  constexpr std::size_t kBulkBytes = 128 * 1024;
  // A page's burst of connections, and the answers that follow them.
  constexpr auto kPeerRecent = std::chrono::seconds(1);
  if (now - window_start_ >= kWindow) {
    // What an old window moved was weighed when it moved: each move ends in an update.
    moved_ = 0;
    window_start_ = now;
  }
  if (bulk_waiting || moved_ >= kBulkBytes) last_bulk_ = now;
  calm_ = now - last_bulk_ >= kCalm;
  if (!calm_ && marked_) {
    peers_->Clear(peer_index_);
    marked_ = false;
  }
  ThreadPlace want = ThreadPlace::kNormal;
  if (!stopping && calm_ && opts_.ahead_when_calm) {
    want = ThreadPlace::kAhead;
  } else if (!stopping && !calm_ && opts_.behind_for_calm_peers && peers_ &&
             peers_->OthersSince(peer_index_, now - kPeerRecent)) {
    want = ThreadPlace::kBehind;
  }
  if (want == place_ || (want != ThreadPlace::kNormal && place_refused_)) return;
  if (SetThreadPlace(want)) {
    place_ = want;
  } else if (want != ThreadPlace::kNormal) {
    place_refused_ = true;
    logx::Debug("netstack: engine thread stays at normal priority (changing it is not allowed)");
  }
}

}  // namespace tw::engine
