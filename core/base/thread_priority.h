// Moving the calling thread ahead of normal threads, behind them and back (thread_priority_linux.cpp,
// thread_priority_darwin.cpp).
#pragma once

namespace tw {

enum class ThreadPlace {
  kNormal,  // what the thread had
  kAhead,   // a little ahead of normal tasks when both are ready
  kBehind,  // well behind them: it gets what they leave
};

// Raising (ahead, and back to normal from behind) needs a right, root on Linux. So a thread goes
// behind only where it may come back: it never stays stuck there. false: the system refused,
// nothing changed.
bool SetThreadPlace(ThreadPlace place);

}  // namespace tw
