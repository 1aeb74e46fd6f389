// Child processes with a fixed argument vector (never a shell).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace tw {

// Lets another thread abandon a running child; the child is killed.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void Cancel() noexcept;
  bool Canceled() const noexcept { return canceled_.load(); }
  int Fd() const noexcept { return fd_; }  // readable once canceled

 private:
  std::atomic<bool> canceled_{false};
  int fd_ = -1;
  int write_fd_ = -1;
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it holds a slash
  std::optional<std::string> input;  // written to standard input, then closed
  bool combine_output = false;       // standard error goes into `out` as well
  std::chrono::milliseconds timeout{0};  // 0: none
  std::shared_ptr<CancelSignal> cancel;  // optional
  std::vector<std::string> extra_env;    // "NAME=value" added to the inherited environment
};

struct ProcessOutput {
  std::string out;
  std::string err;
  int exit_code = -1;   // when the child exited
  int term_signal = 0;  // when a signal ended it
  // Set when the child could not be started, was killed for the time limit or cancellation, or
  // exited with a non-zero status ("exit status 1").
  std::optional<Error> error;

  bool Ok() const noexcept { return !error.has_value(); }
};

ProcessOutput Run(const Command& cmd);

// Shortcut: run argv and return its combined output, or an error that quotes it.
Result<std::string> RunOutput(std::vector<std::string> argv);

}  // namespace tw
