#include "helper/cloud_session.h"

#include <fmt/format.h>

#include "core/logx/logx.h"

namespace tw::helper {

namespace {

constexpr auto kMapTimeout = std::chrono::seconds(20);
constexpr auto kHeartbeatTimeout = std::chrono::seconds(20);
constexpr auto kFlushTimeout = std::chrono::seconds(15);
// Counted in heartbeats that fail in a row without a refusal: with 3, the third failure is
// reported and a fourth adds nothing.
constexpr int kOfflineReportAfter = 3;

}  // namespace

std::vector<config::Route> ToRoutes(const std::vector<cloud::Lane>& lanes) {
  std::vector<config::Route> out;
  out.reserve(lanes.size());
  for (const auto& l : lanes) {
    config::Route r;
    r.phone_ip = l.phone_ip;
    r.lane = l.lane;
    // The service's label is shown as it is, within the bounds every configuration keeps.
    r.label = l.label && !l.label->empty() ? config::FitLabel(*l.label) : fmt::format("Lane {}", l.lane);
    bool has_proxy = l.proxy_url && !l.proxy_url->empty();
    if (has_proxy) r.proxy_url = *l.proxy_url;
    r.blocked = !has_proxy;
    out.push_back(std::move(r));
  }
  return out;
}

config::Config CloudConfig(const config::Config& base, const std::vector<cloud::Lane>& lanes) {
  // The overrides come after the copy, so they win over whatever the base says, while fields not
  // named below keep the base's values.
  config::Config c = base;
  c.tun_name = "utun";
  c.tun_mtu = 1500;
  c.tun_addr = "10.84.0.1";
  c.tun_peer = "10.84.0.2";
  c.dns_listen = "lan";
  c.portal_listen = "";
  c.enforce_firewall = true;
  c.ip_forward = true;
  c.drop_udp = true;
  c.routes = ToRoutes(lanes);
  return c;
}

CloudSession::CloudSession(supervisor::Supervisor& sup, telemetry::Reporter& tel, const Settings& settings,
                           const std::function<lan::Conflict()>& conflict, TaskGroup& tasks, Hooks hooks)
    : sup_(sup), tel_(tel), settings_(settings), conflict_(conflict), tasks_(tasks), hooks_(std::move(hooks)) {}

Result<CloudSession::Fetched> CloudSession::Fetch(const std::string& url, const Secret& token) {
  auto client = settings_.api_url.empty() ? cloud::New(url) : cloud::New(url, settings_.api_url);
  auto map = client->ProxyMap(httpc::Context::WithTimeout(kMapTimeout, &tasks_.Token().Signal()), token);
  if (!map) return std::move(map).error();
  return Fetched{std::move(client), std::move(*map)};
}

void CloudSession::Adopt(const Fetched& fetched, const std::string& url, const Secret& token) {
  std::lock_guard lk(mu_);
  client_ = fetched.client;
  url_ = url;
  token_ = token;
  map_version_ = fetched.map.map_version;
  last_sync_ = Time::Now();
}

tw::Status CloudSession::Refresh() {
  std::shared_ptr<const cloud::Client> client;
  Secret token;
  {
    std::lock_guard lk(mu_);
    client = client_;
    token = token_;
  }
  if (!client) return Error("not in cloud mode");
  auto map = client->ProxyMap(httpc::Context::WithTimeout(kMapTimeout, &tasks_.Token().Signal()), token);
  if (!map) return map.error();
  if (auto st = sup_.Update(ToRoutes(map->lanes)); !st) return st;
  {
    std::lock_guard lk(mu_);
    map_version_ = map->map_version;
  }
  CheckExitsInBackground();
  return Ok();
}

CloudSession::Credentials CloudSession::GetCredentials() const {
  std::lock_guard lk(mu_);
  return {url_, token_};
}

void CloudSession::ForgetToken() {
  std::lock_guard lk(mu_);
  token_ = Secret();
}

Time CloudSession::LastSync() const {
  std::lock_guard lk(mu_);
  return last_sync_;
}

void CloudSession::StartLoop() {
  StopLoop();
  loop_ = std::make_shared<StopToken>();
  Background("the heartbeat loop", [this, stop = loop_] { Loop(stop); });
}

void CloudSession::Background(std::string_view what, std::function<void()> fn) {
  auto st = tasks_.Spawn(std::move(fn));
  if (!st && !st.error().Is(Errc::kCanceled)) logx::Warn("cloud: cannot start {}: {}", what, st.error());
}

void CloudSession::StopLoop() {
  if (loop_) {
    loop_->Cancel();
    loop_.reset();
  }
}

void CloudSession::CheckExitsInBackground() {
  Background("the exit checks", [this] { sup_.CheckExits(tasks_.Token().Signal()); });
}

void CloudSession::FlushInBackground(Secret token) {
  if (token.empty()) return;
  Background("the telemetry flush", [this, token = std::move(token)] { Flush(token); });
}

void CloudSession::Flush(const Secret& token) {
  telemetry::Auth auth;
  auth.token = token;
  auto call = httpc::Context::WithTimeout(kFlushTimeout, &tasks_.Token().Signal());
  if (auto st = tel_.Flush(auth, call); !st) logx::Printf("telemetry: {}", st.error());
}

void CloudSession::Loop(const std::shared_ptr<StopToken>& stop) {
  using Clock = std::chrono::steady_clock;
  // The first heartbeat already carries exit addresses.
  sup_.CheckExits(stop->Signal());
  if (stop->Cancelled()) return;
  Heartbeat(*stop);
  auto next_beat = Clock::now() + settings_.heartbeat_interval;
  auto next_check = Clock::now() + settings_.exit_check_interval;
  // Like tickers: a tick that falls due while the loop is busy is taken afterwards, once.
  auto advance = [](Clock::time_point& next, Clock::duration every) {
    auto now = Clock::now();
    next += every;
    if (next <= now) next = now + every - (now - next) % every;
  };
  while (stop->SleepUntil(std::min(next_beat, next_check))) {
    auto now = Clock::now();
    if (now >= next_beat) {
      Heartbeat(*stop);
      advance(next_beat, settings_.heartbeat_interval);
    } else if (now >= next_check) {
      sup_.CheckExits(stop->Signal());
      advance(next_check, settings_.exit_check_interval);
    }
  }
}

std::vector<cloud::LaneReport> CloudSession::Reports() {
  std::vector<cloud::LaneReport> out;
  for (const auto& l : sup_.CurrentStatus().lanes) {
    cloud::LaneReport r;
    r.phone_ip = l.phone_ip;
    r.exit_ip = l.exit_ip;
    // A blocked lane is reported as not ok even if an exit check succeeded for it.
    r.ok = l.exit_ok && !l.blocked;
    out.push_back(std::move(r));
  }
  return out;
}

void CloudSession::CollectHealth() {
  for (const auto& f : sup_.TakeDialFailures()) {
    tel_.ReportN("proxy_dial_failed", fmt::format("lane {}: {}", f.lane, f.last), f.count);
  }
  // Counted per lane; the addresses stay on this computer.
  for (const auto& c : sup_.TakeExitChanges()) {
    tel_.ReportN("exit_changed", fmt::format("lane {}", c.lane), c.count);
  }
  auto st = sup_.CurrentStatus();
  if (st.unknown_count > 0) {
    tel_.Report("unknown_device",
                fmt::format("{} device(s) pointed at this machine without a lane", st.unknown_count));
  }
  for (const auto& l : st.lanes) {
    if (l.blocked) tel_.Report("lane_waiting_for_proxy", fmt::format("lane {}", l.lane));
    if (!l.exit_err.empty() && !l.checked.IsZero()) {
      Time& seen = reported_exit_[l.phone_ip];
      if (l.checked > seen) {
        seen = l.checked;
        tel_.Report("exit_check_failed", fmt::format("lane {}: {}", l.lane, l.exit_err));
      }
    }
  }
}

void CloudSession::Heartbeat(const StopToken& stop) {
  if (auto c = conflict_(); c.found) {
    logx::Printf("cloud: another app hands out {} addresses, stopping routing", c.address);
    tel_.Report("conflict_fakeip", "while routing");
    // Never stop from inside the loop: the stop cancels this loop and may wait for a start.
    // One that cannot start now is tried again with the next heartbeat, which finds the conflict again.
    Background("stopping routing", [this, addr = c.address] {
      hooks_.stop_routing(false);
      hooks_.set_problem("conflict", addr);
    });
    return;
  }
  std::shared_ptr<const cloud::Client> client;
  Secret token;
  std::int64_t version = 0;
  {
    std::lock_guard lk(mu_);
    client = client_;
    token = token_;
    version = map_version_;
  }
  if (!client) return;

  auto answer = client->Heartbeat(httpc::Context::WithTimeout(kHeartbeatTimeout, &stop.Signal()), token, Reports());
  if (answer) {
    if (offline_count_.exchange(0) >= kOfflineReportAfter) tel_.Report("heartbeat_recovered", "");
    CollectHealth();
    Secret fresh = answer->token;
    FlushInBackground(fresh);
    {
      std::lock_guard lk(mu_);
      // A stop meanwhile may have forgotten the session: the fresh token must not return.
      if (stop.Cancelled()) return;
      token_ = fresh;
      last_sync_ = Time::Now();
    }
    hooks_.set_problem("", "");
    hooks_.save(&stop);
    if (answer->map_version != version) {
      logx::Printf("cloud: map changed v{} \u2192 v{}", version, answer->map_version);
      if (auto st = hooks_.reload(); !st) logx::Printf("cloud: reload: {}", st.error());
    }
    return;
  }

  if (stop.Cancelled()) return;
  const Error& err = answer.error();
  if (cloud::Fatal(err)) {
    std::string code = cloud::Code(err);
    logx::Printf("cloud: backend refused this machine ({}), stopping routing", err);
    tel_.Report("routing_stopped", code);
    FlushInBackground(token);
    Background("stopping routing", [this, code] {
      hooks_.stop_routing(true);
      hooks_.set_problem(code, "");
    });
    return;
  }
  hooks_.set_problem("offline", err.message());
  if (offline_count_.fetch_add(1) + 1 == kOfflineReportAfter) tel_.Report("heartbeat_offline", err.message());
}

}  // namespace tw::helper
