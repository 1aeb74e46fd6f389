// The account as the service last described it, and the session token that came with it. Each
// call holds the store's lock for itself alone, so no lock of the store is ever held across a
// request to the service, a child process or a control request.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "app/ops/records.h"

namespace tw::app {

class AccountStore {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  Account Get() const;
  // Keeps `a`. A non-empty `token` becomes the session token, got at `now`; an account that is not
  // signed in forgets the token.
  void Set(const std::string& token, Account a, TimePoint now);
  // `a` takes the stored team, teams and lanes, and the stored e-mail when it has none.
  void KeepTeam(Account& a) const;

  // The session token; "" when there is none, or (with a `max_age`) when it is that old at `now`.
  std::string Token() const;
  std::string Token(TimePoint now, std::chrono::seconds max_age) const;
  // Forgets the token while it is still `token`.
  void Drop(const std::string& token);

  // The phone addresses of the account's lanes.
  std::set<std::string> LaneIPs() const;

 private:
  mutable std::mutex mu_;
  Account acct_;
  std::string token_;
  TimePoint token_at_;
};

}  // namespace tw::app
