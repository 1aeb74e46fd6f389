/*
 * Keeps the sign-in state and its current poller under one mutex, so an answer is checked and
 * stored in one step. Begin hands out a poller, SetFor accepts answers from that one, and Cancel
 * or the next Begin displaces it.
 */
#include "app/ops/signin_flow.h"

#include <utility>

namespace tw::app {

SignIn SignInFlow::Get() const {
  std::lock_guard lock(mu_);
  return state_;
}

void SignInFlow::Set(SignIn s) {
  std::lock_guard lock(mu_);
  state_ = std::move(s);
}

void SignInFlow::Cancel() {
  std::shared_ptr<SignInPoll> poll;
  {
    std::lock_guard lock(mu_);
    poll = std::move(poll_);
    poll_.reset();
    state_ = SignIn{"idle", "", "", ""};
  }
  // Runs on a local reference after mu_ is released, so the poller is not woken under the lock.
  if (poll) poll->Cancel();
}

std::shared_ptr<SignInPoll> SignInFlow::Begin(SignIn s) {
  auto poll = std::make_shared<SignInPoll>();
  std::shared_ptr<SignInPoll> old;
  {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
    old = std::exchange(poll_, poll);
  }
  // Two starts that overlap both cancelled before either began: the older poller goes here.
  if (old) old->Cancel();
  return poll;
}

bool SignInFlow::SetFor(const std::shared_ptr<SignInPoll>& poll, SignIn s) {
  std::lock_guard lock(mu_);
  // The pointer comparison turns a replaced poller away even before Begin has got round to
  // cancelling it.
  if (poll_ != poll || poll->Canceled()) return false;
  state_ = std::move(s);
  return true;
}

void SignInFlow::Expire(const std::string& code) {
  std::lock_guard lock(mu_);
  if (state_.code == code && state_.state == "waiting") state_.state = "expired";
}

}  // namespace tw::app
