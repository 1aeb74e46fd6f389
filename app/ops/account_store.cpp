/*
 * Guards one account and its session token with a single mutex and hands out copies. The token is
 * kept apart from the account: it outlasts a refresh that brought no new one, and goes on sign-out
 * or through Drop.
 */
#include "app/ops/account_store.h"

namespace tw::app {

Account AccountStore::Get() const {
  std::lock_guard lock(mu_);
  return acct_;
}

void AccountStore::Set(const std::string& token, Account a, TimePoint now) {
  std::lock_guard lock(mu_);
  // Saved first, because `a` is moved from on the next line.
  bool signed_in = a.signed_in;
  acct_ = std::move(a);
  if (!token.empty()) {
    token_ = token;
    token_at_ = now;
  }
  if (!signed_in) token_.clear();
}

void AccountStore::KeepTeam(Account& a) const {
  std::lock_guard lock(mu_);
  a.team = acct_.team;
  a.teams = acct_.teams;
  a.lanes = acct_.lanes;
  if (a.email.empty()) a.email = acct_.email;
}

std::string AccountStore::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string AccountStore::Token(TimePoint now, std::chrono::seconds max_age) const {
  std::lock_guard lock(mu_);
  if (!token_.empty() && now - token_at_ < max_age) return token_;
  return {};
}

void AccountStore::Drop(const std::string& token) {
  std::lock_guard lock(mu_);
  // A token that another thread has renewed in the meantime differs from `token` and survives.
  if (token_ == token) token_.clear();
}

std::set<std::string> AccountStore::LaneIPs() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  // An account without lanes gives an empty set.
  if (acct_.lanes) {
    for (const auto& l : *acct_.lanes) out.insert(l.phone_ip);
  }
  return out;
}

}  // namespace tw::app
