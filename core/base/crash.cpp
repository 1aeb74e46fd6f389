/*
 * Reports a fatal signal or an uncaught exception on standard error and on an optional second
 * descriptor, then lets the process die. Termination prints the exception's text and aborts, so it
 * flows into the signal handler, which adds program, version, pid and trace. The descriptor and
 * the program name are atomics, so the handler can read them without a lock. The output must be
 * set before a crash can be reported, because that call installs the handlers.
 */
#include "core/base/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

#include "core/base/version.h"

namespace tw::crash {

namespace {

std::atomic<int> g_fd{-1};
std::atomic<const char*> g_program{"tarnwick-helper"};
// Stack for the handler: after a stack overflow the normal one has no room left to run it.
alignas(16) char g_alt_stack[64 * 1024];

// Only async-signal-safe calls from here on: write(2), backtrace_symbols_fd and plain formatting.
void Put(const char* s) {
  std::size_t n = std::strlen(s);
  int extra = g_fd.load();
  for (int fd : {STDERR_FILENO, extra}) {
    if (fd < 0) continue;
    const char* p = s;
    std::size_t left = n;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      // Gives up on this descriptor alone, so a closed standard error doesn't keep the report from
      // the second one.
      if (w <= 0) break;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// Fills the buffer from its end, lowest digit first: 255 in base 16 stores f, then f, and prints
// ff. The do-while makes zero print as 0.
void PutNumber(unsigned long long v, int base) {
  char buf[32];
  int i = sizeof(buf) - 1;
  buf[i] = '\0';
  do {
    buf[--i] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
    v /= static_cast<unsigned>(base);
  } while (v != 0 && i > 0);
  Put(buf + i);
}

void PutTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  Put("\nstack trace:\n");
  int extra = g_fd.load();
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  if (extra >= 0) ::backtrace_symbols_fd(frames, n, extra);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    case SIGTRAP: return "SIGTRAP: trace trap";
    default: return "fatal signal";
  }
}

void OnSignal(int sig, siginfo_t* info, void*) {
  Put("fatal error: unexpected signal ");
  Put(SignalName(sig));
  Put(" code=");
  // Printed unsigned, so a negative si_code such as -6 shows as 4294967290.
  PutNumber(static_cast<unsigned>(info ? info->si_code : 0), 10);
  Put(" addr=0x");
  PutNumber(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
  Put("\n");
  Put(g_program.load());
  Put(" ");
  Put(kVersion);
  Put(" pid=");
  PutNumber(static_cast<unsigned long long>(::getpid()), 10);
  PutTrace();
  // The handler was installed with SA_RESETHAND: raising again ends the process the default way
  // (with a core dump where enabled).
  ::raise(sig);
}

[[noreturn]] void OnTerminate() {
  Put("fatal error: terminate called");
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      Put(" after an uncaught exception: ");
      Put(ex.what());
    } catch (...) {
      Put(" after an uncaught exception of unknown type");
    }
  }
  Put("\n");
  std::abort();  // the SIGABRT handler adds the stack trace
}

}  // namespace

void SetProgram(const char* name) { g_program.store(name); }

void SetOutput(int fd) {
  // The copy gets number 3 or higher, so it can't occupy a standard stream. If duplication fails
  // the copy is -1 and reports go to standard error alone.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Swapped before the old one is closed, so a crash in between finds an open descriptor.
  int old = g_fd.exchange(copy);
  if (old >= 0) ::close(old);

  static bool installed = false;
  if (installed) return;
  installed = true;

  // The first call of backtrace loads the unwinder, which is not safe inside a signal handler.
  void* warm[1];
  (void)::backtrace(warm, 1);

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof(g_alt_stack);
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa{};
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace tw::crash
