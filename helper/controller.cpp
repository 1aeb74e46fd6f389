#include "helper/controller.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/base/target_os.h"
#include "core/base/signal_stack.h"
#include "core/base/version.h"
#include "core/logx/logx.h"
#include "core/base/crash.h"

namespace tw::helper {

Controller::Controller(ControllerDeps d)
    : sup_(std::move(d.sup)),
      base_(std::move(d.base)),
      tel_(std::move(d.tel)),
      settings_(std::move(d.settings)),
      conflict_(std::move(d.conflict)),
      is_root_(std::move(d.is_root)),
      crash_output_(std::move(d.crash_output)),
      crash_access_(d.crash_access),
      session_file_(std::move(d.state_path), [this] { return IsRoot(); }),
      cloud_(*sup_, *tel_, settings_, conflict_, tasks_,
             CloudSession::Hooks{
                 .set_problem = [this](std::string code, std::string detail) {
                   SetProblem(std::move(code), std::move(detail));
                 },
                 .stop_routing = [this](bool forget) { StopRouting(forget); },
                 .reload = [this] { return Reload(); },
                 .save = [this](const StopToken* guard) { Save(guard); },
             }) {
  if (!crash_output_) crash_output_ = crash::SetOutput;
  if (!conflict_) {
    lan::ProbeSettings probe;
    if (!settings_.probe_names.empty()) probe.names = settings_.probe_names;
    conflict_ = [probe] { return lan::FakeIPConflict(probe); };
  }
}

Controller::~Controller() {
  {
    std::lock_guard lk(mu_);
    cloud_.StopLoop();
  }
  // Outside the lock, because a task may itself be waiting for mu_ in StopRouting or Reload, and
  // waiting for it with the lock held would never end.
  tasks_.Close();
}

const char* Controller::ModeName(Mode mode) {
  switch (mode) {
    case Mode::kLocal: return "local";
    case Mode::kCloud: return "cloud";
    case Mode::kStopped: break;
  }
  return "";
}

bool Controller::IsRoot() const { return is_root_ ? is_root_() : ::geteuid() == 0; }

namespace {

bool SameBesidesRoutes(config::Config a, config::Config b) {
  a.routes.clear();
  b.routes.clear();
  return a == b;
}

}  // namespace

tw::Status Controller::StartLocal(const std::optional<config::Config>& cfg) {
  // A request's configuration is used as it came (nothing is filled in), but it meets the rules a
  // configuration file meets; one that does not changes nothing.
  if (cfg) {
    if (auto valid = cfg->Validate(); !valid) return valid;
  }
  std::lock_guard lk(mu_);
  const config::Config& next = cfg ? *cfg : base_;
  if (mode_ == Mode::kLocal && SameBesidesRoutes(local_, next) && sup_->CurrentStatus().running) {
    // Only the lanes changed: a route update, so that the phones whose lanes stay keep their
    // connections. A failed update leaves the running session as it was.
    if (auto st = sup_->Update(next.routes); !st) return st;
    local_.routes = next.routes;
    SetProblem("", "");
    return Ok();
  }
  StopLocked(false);
  auto st = sup_->Start(next);
  if (!st) return st;
  local_ = next;
  mode_ = Mode::kLocal;
  SetProblem("", "");
  return Ok();
}

tw::Status Controller::StartCloud(const std::string& url, const Secret& token, bool no_telemetry, bool from_app) {
  std::lock_guard lk(mu_);
  // The health-report URL and the opt-out belong to the running session until this attempt's own
  // session is adopted: a start that fails (a URL that is not the service's) changes neither, so
  // no token is ever carried to a URL that no successful fetch adopted.
  bool adopted = false;
  auto adopt = [&](const CloudSession::Fetched& fetched) {
    cloud_.Adopt(fetched, url, token);
    no_tel_ = no_telemetry;
    tel_->SetEnabled(!no_telemetry);
    if (!url.empty()) tel_->SetURL(url);
    adopted = true;
  };
  // Whatever this attempt reported goes out however it ends: with its token once adopted, else with
  // the token of the session whose URL the reports still go to.
  struct FlushAtEnd {
    CloudSession& cloud;
    const Secret& token;
    const bool& adopted;
    ~FlushAtEnd() { cloud.FlushInBackground(adopted ? token : cloud.GetCredentials().token); }
  } flush_at_end{cloud_, token, adopted};

  auto fetched = cloud_.Fetch(url, token);
  if (!fetched) {
    const Error& err = fetched.error();
    if (cloud::Fatal(err)) {
      std::string code = cloud::Code(err);
      SetProblem(code, "");
      tel_->Report("routing_refused", code);
      // Only the saved session's own service can void it: a refusal from another URL says nothing
      // about the session that was saved.
      if (auto saved = session_file_.Read(); saved && saved->url == url) session_file_.Forget();
    } else {
      SetProblem("offline", err.message());
      tel_->Report("start_offline", err.message());
    }
    return err;
  }
  const auto& lanes = fetched->map.lanes;

  if (mode_ == Mode::kCloud && sup_->CurrentStatus().running) {
    if (auto st = sup_->Update(ToRoutes(lanes)); !st) return st;
    adopt(*fetched);
    SetProblem("", "");
    Save();
    cloud_.CheckExitsInBackground();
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
  auto cfg = CloudConfig(base_, lanes);
  if (auto st = cfg.Validate(); !st) return st;
  if (auto st = sup_->Start(cfg); !st) {
    SetProblem(st.error().Is(Errc::kInUse) ? "dns_port_in_use" : "start_failed", st.error().message());
    tel_->Report("start_failed", st.error().message());
    return st;
  }
  mode_ = Mode::kCloud;
  adopt(*fetched);
  SetProblem("", "");
  Save();
  logx::Printf("cloud: routing started: {} lanes, map v{}, from {}", lanes.size(), fetched->map.map_version,
               from_app ? "app" : "saved session");
  cloud_.StartLoop();
  return Ok();
}

tw::Status Controller::Reload() {
  std::lock_guard lk(mu_);
  // Checked under the lock because a heartbeat's reload may have waited here behind a stop or a
  // local start.
  if (mode_ != Mode::kCloud) return Error("not in cloud mode");
  return cloud_.Refresh();
}

void Controller::Stop(bool forget_session) {
  std::lock_guard lk(mu_);
  const bool was_running = sup_->Running();
  StopLocked(forget_session);
  // With nothing of its own to stop, the user's stop undoes what an earlier helper left behind, or
  // takes away the guard an earlier stop left.
  if (!was_running) sup_->RemoveLeftovers();
  SetProblem("", "");
}

void Controller::StopLocked(bool forget_session) {
  // The loop is cancelled first, so a heartbeat still under way sees the cancel before it stores a
  // token or saves the file. The caller holds mu_.
  cloud_.StopLoop();
  (void)sup_->Stop();
  if (forget_session) {
    // The token goes from memory too: a later save (a "telemetry" command) must not write the
    // session back and resume routing after a restart against the user's stop.
    cloud_.ForgetToken();
    session_file_.Forget();
  }
  mode_ = Mode::kStopped;
}

// For the heartbeat loop, from a task of its own: the stop cancels the loop.
void Controller::StopRouting(bool forget_session) {
  std::lock_guard lk(mu_);
  // Unlike Stop, this leaves the problem alone; the calling task sets the reason right after it.
  StopLocked(forget_session);
}

void Controller::Shutdown() {
  {
    std::lock_guard lk(mu_);
    cloud_.StopLoop();
  }
  // The resume task, the heartbeat loop and what they started end here (their waits and
  // requests are cancelled), so none of them starts routing again after the stop below.
  tasks_.Close();
  std::lock_guard lk(mu_);
  cloud_.StopLoop();
  // The session is kept for the next helper, and so is its kill switch: only a "stop" removes it.
  sup_->StopForResume();
}

void Controller::Save(const StopToken* guard) {
  // Read under the file's lock: a concurrent save with an older token cannot write after this one.
  session_file_.Save(
      [this] {
        auto [url, token] = cloud_.GetCredentials();
        return SavedSession{std::move(url), std::move(token), no_tel_.load()};
      },
      guard);
}

void Controller::SetProblem(std::string code, std::string detail) {
  // A lock of its own, because callers come both with mu_ held, as in StartCloud, and without it,
  // as from the heartbeat. An empty code clears the problem and is not logged.
  std::lock_guard lk(problem_mu_);
  problem_ = std::move(code);
  problem_detail_ = std::move(detail);
  if (!problem_.empty()) logx::Printf("helper: problem {}: {}", problem_, problem_detail_);
}

ipc::StatusReply Controller::GetStatus() {
  auto s = sup_->CurrentStatus();
  ipc::StatusReply st;
  st.version = kVersion;
  st.running = s.running;
  st.tun_name = s.tun_name;
  st.phones = std::move(s.phones);
  st.lanes = std::move(s.lanes);
  st.lan_ip = s.lan_ip;
  st.dns = s.dns;
  st.unknown = std::move(s.unknown);
  st.unknown_count = s.unknown_count;
  st.off_lan_packets = s.off_lan_packets;
  if (!s.ipv6_router.empty()) {
    st.lan_problem = "ipv6_bypass";
    st.lan_problem_detail = s.ipv6_router;
  }
  Mode mode = mode_;
  st.mode = ModeName(mode);
  if (mode == Mode::kCloud) {
    if (Time last = cloud_.LastSync(); !last.IsZero()) st.last_sync = last.UnixSeconds();
  }
  std::lock_guard lk(problem_mu_);
  st.problem = problem_;
  st.problem_detail = problem_detail_;
  return st;
}

void Controller::StartResume() {
  auto st = tasks_.Spawn([this] { Resume(); });
  if (!st && !st.error().Is(Errc::kCanceled)) logx::Warn("helper: cannot resume the saved session: {}", st.error());
}

void Controller::Resume() {
  auto& stop = tasks_.Token();
  for (int attempt = 1; attempt <= settings_.resume_attempts; ++attempt) {
    // Read again each time: a "stop" meanwhile deletes the file, and a newer token may be there.
    auto saved = session_file_.Read();
    if (!saved || saved->token.empty()) return;
    auto st = StartCloud(saved->url, saved->token, saved->no_telemetry, false);
    if (st.Ok() || cloud::Fatal(st.error())) return;
    if (sup_->CurrentStatus().running) return;
    if (attempt == settings_.resume_attempts || !stop.SleepFor(settings_.resume_spacing)) return;
  }
}

namespace {

using CommandHandler = ipc::Response (*)(Controller& ctl, const ipc::Request& req);

ipc::Response Answer(const tw::Status& st, Controller& ctl) {
  ipc::Response r;
  r.ok = st.Ok();
  if (!st) r.error = st.error().message();
  r.status = ctl.GetStatus();
  return r;
}

ipc::Response OnPing(Controller&, const ipc::Request&) { return ipc::Response{.ok = true}; }

ipc::Response OnStart(Controller& ctl, const ipc::Request& req) {
  return Answer(req.cloud ? ctl.StartCloud(req.cloud->url, req.cloud->token, req.cloud->no_telemetry, true)
                          : ctl.StartLocal(req.config),
                ctl);
}

ipc::Response OnStop(Controller& ctl, const ipc::Request&) {
  ctl.Stop(true);
  return ipc::Response{.ok = true, .status = ctl.GetStatus()};
}

ipc::Response OnReload(Controller& ctl, const ipc::Request&) { return Answer(ctl.Reload(), ctl); }

ipc::Response OnStatus(Controller& ctl, const ipc::Request&) {
  return ipc::Response{.ok = true, .status = ctl.GetStatus()};
}

ipc::Response OnRestart(Controller& ctl, const ipc::Request&) {
  // The answer goes out first; the service manager starts the installed version again.
  std::thread([&ctl] {
    ThreadSignalStack crash_stack;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    logx::Printf("helper: restart requested, exiting ({} starts the installed version)",
                 ThisPlatform() == Platform::kDarwin ? "launchd" : "systemd");
    ctl.Shutdown();
    std::_Exit(0);
  }).detach();
  return ipc::Response{.ok = true};
}

ipc::Response OnTelemetry(Controller& ctl, const ipc::Request& req) {
  if (req.telemetry) ctl.SetTelemetry(*req.telemetry);
  return ipc::Response{.ok = true};
}

constexpr std::pair<ipc::Command, CommandHandler> kHandlers[] = {
    {ipc::Command::kPing, OnPing},       {ipc::Command::kStart, OnStart},
    {ipc::Command::kStop, OnStop},       {ipc::Command::kReload, OnReload},
    {ipc::Command::kStatus, OnStatus},   {ipc::Command::kRestart, OnRestart},
    {ipc::Command::kTelemetry, OnTelemetry},
};

}  // namespace

ipc::Response Controller::Handle(const ipc::Request& req) {
  if (auto command = ipc::ParseCommand(req.cmd)) {
    for (const auto& [c, handler] : kHandlers) {
      if (c == *command) return handler(*this, req);
    }
  }
  return ipc::Response{.error = "unknown command: " + req.cmd};
}

}  // namespace tw::helper
