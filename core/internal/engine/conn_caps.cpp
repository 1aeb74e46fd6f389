#include "core/internal/engine/conn_caps.h"

#include <algorithm>

namespace tw::engine {

ConnCaps::Verdict ConnCaps::Admit(const std::string& phone) const {
  auto it = open_by_phone_.find(phone);
  Verdict v;
  v.mine = it == open_by_phone_.end() ? 0 : it->second;
  v.all = all_open_->load(std::memory_order_relaxed);
  v.admitted = v.mine < per_phone_ && v.all < all_;
  return v;
}

void ConnCaps::Opened(const std::string& phone) {
  ++open_by_phone_[phone];
  ++open_;
  all_open_->fetch_add(1, std::memory_order_relaxed);
  peak_open_ = std::max(peak_open_, open_);
}

bool ConnCaps::Closed(const std::string& phone) {
  auto it = open_by_phone_.find(phone);
  if (it != open_by_phone_.end() && --it->second == 0) open_by_phone_.erase(it);
  --open_;
  all_open_->fetch_sub(1, std::memory_order_relaxed);
  if (peak_open_ >= open_ + 256 && open_ * 2 <= peak_open_) {
    peak_open_ = open_;
    return true;
  }
  return false;
}

}  // namespace tw::engine
