// The sign-in the page watches: its state, and the one poller that may still change it. A poller
// that was cancelled or replaced changes nothing, even when its answer arrives late. Each call
// holds the flow's lock for itself alone; the poller's requests run outside it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "app/ops/records.h"
#include "core/base/process.h"
#include "core/base/task_group.h"

namespace tw::app {

// One poller's cancellation; a cancel also abandons its request under way.
class SignInPoll {
 public:
  void Cancel() { stop_.Cancel(); }
  bool Canceled() const { return stop_.Cancelled(); }
  // Waits until `until` or a cancel; true when cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point until) { return !stop_.SleepUntil(until); }
  const CancelSignal& RequestCancel() const { return stop_.Signal(); }

 private:
  StopToken stop_;
};

class SignInFlow {
 public:
  SignIn Get() const;
  // Sets the state, with no poller (a start that failed).
  void Set(SignIn s);
  // Cancels the poller under way, if any, and goes back to "idle".
  void Cancel();
  // A new flow in state `s`; the poller it returns is the only one whose answers count, and the
  // one it replaces is cancelled.
  std::shared_ptr<SignInPoll> Begin(SignIn s);
  // The poller's answer: kept, and true, while `poll` is the current one and not cancelled.
  bool SetFor(const std::shared_ptr<SignInPoll>& poll, SignIn s);
  // The time ran out: a flow still waiting with `code` becomes "expired".
  void Expire(const std::string& code);

 private:
  mutable std::mutex mu_;
  SignIn state_;
  std::shared_ptr<SignInPoll> poll_;
};

}  // namespace tw::app
