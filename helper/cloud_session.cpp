// Cloud mode: start from the team's proxy map, refresh in place, the heartbeat loop and reload.
#include <fmt/format.h>

#include "core/internal/logx/logx.h"
#include "helper/controller.h"

namespace tw::helper {

namespace {

constexpr auto kMapTimeout = std::chrono::seconds(20);
constexpr auto kHeartbeatTimeout = std::chrono::seconds(20);
constexpr int kOfflineReportAfter = 3;

httpc::Context Bound(std::chrono::steady_clock::duration d, const CancelSignal* cancel = nullptr) {
  httpc::Context ctx;
  ctx.deadline = std::chrono::steady_clock::now() + d;
  ctx.cancel = cancel;
  return ctx;
}

}  // namespace

std::vector<config::Route> ToRoutes(const std::vector<cloud::Lane>& lanes) {
  std::vector<config::Route> out;
  out.reserve(lanes.size());
  for (const auto& l : lanes) {
    config::Route r;
    r.phone_ip = l.phone_ip;
    r.lane = l.lane;
    r.label = l.label && !l.label->empty() ? *l.label : fmt::format("Lane {}", l.lane);
    bool has_proxy = l.proxy_url && !l.proxy_url->empty();
    if (has_proxy) r.proxy_url = *l.proxy_url;
    r.blocked = !has_proxy;
    out.push_back(std::move(r));
  }
  return out;
}

config::Config CloudConfig(const config::Config& base, const std::vector<cloud::Lane>& lanes) {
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

tw::Status Controller::StartCloud(const std::string& url, const Secret& token, bool no_telemetry, bool from_app) {
  std::lock_guard lk(mu_);
  auto cl = settings_.api_url.empty() ? cloud::New(url) : cloud::New(url, settings_.api_url);
  no_tel_ = no_telemetry;
  tel_->SetEnabled(!no_telemetry);
  if (!url.empty()) tel_->SetURL(url);
  // Whatever this attempt reported goes out with its token, however it ends.
  struct FlushAtEnd {
    Controller* c;
    Secret token;
    ~FlushAtEnd() { c->FlushInBackground(token); }
  } flush_at_end{this, token};

  auto map = cl->ProxyMap(Bound(kMapTimeout, &tasks_.GetStopper().Signal()), token);
  if (!map) {
    const Error& err = map.error();
    if (cloud::Fatal(err)) {
      std::string code = cloud::Code(err);
      SetProblem(code, "");
      tel_->Report("routing_refused", code);
      session_file_.Forget();
    } else {
      SetProblem("offline", err.message());
      tel_->Report("start_offline", err.message());
    }
    return err;
  }

  if (mode_ == Mode::kCloud && sup_->CurrentStatus().running) {
    if (auto st = sup_->Update(ToRoutes(map->lanes)); !st) return st;
    Adopt(cl, url, token, map->map_version);
    CheckExitsInBackground();
    return Ok();
  }

  if (auto c = conflict_(); c.found) {
    SetProblem("conflict", c.address);
    tel_->Report("conflict_fakeip", "at start");
    return Errorf(
        "conflict: another VPN or proxy app (like Surge or ClashX in enhanced mode) is giving this Mac {}-style "
        "addresses, which Tarnwick needs for your phones. Turn off its enhanced mode, then start routing again",
        c.address);
  }

  StopLocked(false);
  auto cfg = CloudConfig(base_, map->lanes);
  if (auto st = cfg.Validate(); !st) return st;
  if (auto st = sup_->Start(cfg); !st) {
    SetProblem("start_failed", st.error().message());
    tel_->Report("start_failed", st.error().message());
    return st;
  }
  mode_ = Mode::kCloud;
  Adopt(cl, url, token, map->map_version);
  Save();
  logx::Printf("cloud: routing started: {} lanes, map v{}, from {}", map->lanes.size(), map->map_version,
               from_app ? "app" : "saved session");
  loop_ = std::make_shared<Stopper>();
  tasks_.Spawn([this, stop = loop_] { Loop(stop); });
  return Ok();
}

tw::Status Controller::Reload() {
  std::lock_guard lk(mu_);
  std::shared_ptr<const cloud::Client> cl;
  Secret token;
  {
    std::lock_guard slk(smu_);
    cl = cl_;
    token = token_;
  }
  if (mode_ != Mode::kCloud || !cl) return Error("not in cloud mode");
  auto map = cl->ProxyMap(Bound(kMapTimeout, &tasks_.GetStopper().Signal()), token);
  if (!map) return map.error();
  if (auto st = sup_->Update(ToRoutes(map->lanes)); !st) return st;
  {
    std::lock_guard slk(smu_);
    map_version_ = map->map_version;
  }
  CheckExitsInBackground();
  return Ok();
}

void Controller::CheckExitsInBackground() {
  tasks_.Spawn([this] { sup_->CheckExits(tasks_.GetStopper().Signal()); });
}

void Controller::Loop(const std::shared_ptr<Stopper>& stop) {
  using Clock = std::chrono::steady_clock;
  // The first heartbeat already carries exit addresses.
  sup_->CheckExits(stop->Signal());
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
      sup_->CheckExits(stop->Signal());
      advance(next_check, settings_.exit_check_interval);
    }
  }
}

std::vector<cloud::LaneReport> Controller::Reports() {
  std::vector<cloud::LaneReport> out;
  for (const auto& l : sup_->CurrentStatus().lanes) {
    cloud::LaneReport r;
    r.phone_ip = l.phone_ip;
    r.exit_ip = l.exit_ip;
    r.ok = l.exit_ok && !l.blocked;
    out.push_back(std::move(r));
  }
  return out;
}

void Controller::Heartbeat(const Stopper& stop) {
  if (auto c = conflict_(); c.found) {
    logx::Printf("cloud: another app hands out {} addresses, stopping routing", c.address);
    tel_->Report("conflict_fakeip", "while routing");
    // Never stop from inside the loop: the stop cancels this loop and may wait for a start.
    tasks_.Spawn([this, addr = c.address] {
      {
        std::lock_guard lk(mu_);
        StopLocked(false);
      }
      SetProblem("conflict", addr);
    });
    return;
  }
  std::shared_ptr<const cloud::Client> cl;
  Secret token;
  std::int64_t version = 0;
  {
    std::lock_guard lk(smu_);
    cl = cl_;
    token = token_;
    version = map_version_;
  }
  if (!cl) return;

  auto answer = cl->Heartbeat(Bound(kHeartbeatTimeout, &stop.Signal()), token, Reports());
  if (answer) {
    if (offline_count_.exchange(0) >= kOfflineReportAfter) tel_->Report("heartbeat_recovered", "");
    CollectHealth();
    Secret fresh = answer->token;
    FlushInBackground(fresh);
    {
      std::lock_guard lk(smu_);
      token_ = fresh;
      last_sync_ = Time::Now();
      problem_.clear();
      problem_detail_.clear();
    }
    Save(&stop);
    if (answer->map_version != version) {
      logx::Printf("cloud: map changed v{} \u2192 v{}", version, answer->map_version);
      if (auto st = Reload(); !st) logx::Printf("cloud: reload: {}", st.error());
    }
    return;
  }

  if (stop.Cancelled()) return;
  const Error& err = answer.error();
  if (cloud::Fatal(err)) {
    std::string code = cloud::Code(err);
    logx::Printf("cloud: backend refused this machine ({}), stopping routing", err);
    tel_->Report("routing_stopped", code);
    FlushInBackground(token);
    tasks_.Spawn([this, code] {
      {
        std::lock_guard lk(mu_);
        StopLocked(true);
      }
      SetProblem(code, "");
    });
    return;
  }
  SetProblem("offline", err.message());
  if (offline_count_.fetch_add(1) + 1 == kOfflineReportAfter) tel_->Report("heartbeat_offline", err.message());
}

}  // namespace tw::helper
