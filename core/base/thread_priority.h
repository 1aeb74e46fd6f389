// Moving the calling thread a little ahead of normal threads and back (thread_priority_linux.cpp,
// thread_priority_darwin.cpp).
#pragma once

namespace tw {

// ahead: the thread runs ahead of normal tasks when both are ready; false: back to what it had.
// Raising needs a right (root on Linux); false when the system refused, nothing changed then.
bool SetThreadAhead(bool ahead);

}  // namespace tw
