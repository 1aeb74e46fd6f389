#include "core/internal/engine/activity.h"

namespace tw::engine {

void ActivityBook::Track(const std::string& phone, int change) {
  Time now = Time::Now();
  std::lock_guard lk(mu_);
  if (change == 0 && seen_.size() >= kMaxSources && !seen_.contains(phone)) {
    // A flood of new sources within one window: sweep at once, and past the bound record only
    // phones that have a route.
    PruneLocked(now);
    if (seen_.size() >= kMaxSources && !routed_(phone)) return;
  }
  conns_[phone] += change;
  seen_[phone] = now;
  // A sweep now and then, not per packet: a tenth of the window apart.
  if (now.UnixMillis() - last_prune_.UnixMillis() >= window_.count() / 10) PruneLocked(now);
}

void ActivityBook::Associated(const std::string& phone, int change) {
  Time now = Time::Now();
  std::lock_guard lk(mu_);
  associations_[phone] += change;
  seen_[phone] = now;
}

void ActivityBook::OverLimit(const std::string& phone) {
  std::lock_guard lk(mu_);
  ++over_limit_[phone];
}

void ActivityBook::SynDropped(const std::string& phone) {
  std::lock_guard lk(mu_);
  ++syn_dropped_[phone];
}

void ActivityBook::DialFailed(const std::string& phone, const std::string& err) {
  std::lock_guard lk(mu_);
  dial_errs_[phone] += 1;
  last_err_[phone] = err;
}

void ActivityBook::DialSucceeded(const std::string& phone, const std::string& url) {
  Time now = Time::Now();
  std::lock_guard lk(mu_);
  GoodDial& g = good_dial_[phone];
  g.at = now;
  if (g.url != url) g.url = url;
}

void ActivityBook::Seen(const std::string& phone) {
  Time now = Time::Now();
  std::lock_guard lk(mu_);
  if (auto it = seen_.find(phone); it != seen_.end()) it->second = now;
}

PhoneTraffic* ActivityBook::TrafficOf(const std::string& phone) {
  std::lock_guard lk(mu_);
  auto& t = traffic_[phone];
  if (!t) t = std::make_unique<PhoneTraffic>();
  return t.get();
}

void ActivityBook::PruneLocked(Time now) {
  last_prune_ = now;
  for (auto it = seen_.begin(); it != seen_.end();) {
    const std::string& src = it->first;
    auto c = conns_.find(src);
    auto u = associations_.find(src);
    bool idle = (c == conns_.end() || c->second == 0) && (u == associations_.end() || u->second == 0);
    bool expired = now.UnixMillis() - it->second.UnixMillis() >= window_.count();
    if (idle && expired && !routed_(src)) {
      if (c != conns_.end()) conns_.erase(c);
      if (u != associations_.end()) associations_.erase(u);
      over_limit_.erase(src);
      syn_dropped_.erase(src);
      good_dial_.erase(src);
      traffic_.erase(src);
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

std::map<std::string, Activity> ActivityBook::Snapshot(netstack::Instant now) const {
  std::lock_guard lk(mu_);
  std::map<std::string, Activity> out;
  for (const auto& [phone, t] : seen_) {
    auto it = conns_.find(phone);
    auto ol = over_limit_.find(phone);
    auto sd = syn_dropped_.find(phone);
    Activity& a = out[phone];
    a = Activity{it == conns_.end() ? 0 : it->second, t, ol == over_limit_.end() ? 0 : ol->second,
                 sd == syn_dropped_.end() ? 0 : sd->second};
    if (auto g = good_dial_.find(phone); g != good_dial_.end()) {
      a.last_good_dial = g->second.at;
      a.good_dial_url = g->second.url;
    }
    if (auto tr = traffic_.find(phone); tr != traffic_.end()) {
      TrafficFigures f = tr->second->Read(now);
      a.bytes_up = f.bytes_up;
      a.bytes_down = f.bytes_down;
      a.rate_up = f.rate_up;
      a.rate_down = f.rate_down;
    }
  }
  return out;
}

std::map<std::string, DialErrors> ActivityBook::TakeDialErrors() {
  std::lock_guard lk(mu_);
  std::map<std::string, DialErrors> out;
  for (const auto& [phone, n] : dial_errs_) out[phone] = DialErrors{n, last_err_[phone]};
  dial_errs_.clear();
  return out;
}

}  // namespace tw::engine
