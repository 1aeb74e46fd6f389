// Routing control: the helper does the routing; the app asks it over the control socket.
#include "app/ops/app.h"

namespace tw::app {

HelperState App::Send(ipc::Command cmd, std::optional<ipc::Cloud> cloud, std::optional<config::Config> cfg,
                      std::optional<bool> telemetry) {
  return helper_.Send(cmd, std::move(cloud), std::move(cfg), telemetry);
}

HelperState App::Status() {
  HelperState s = Send(ipc::Command::kStatus);
  NoteHelper(s);
  // The helper names "offline" after a start that could not reach the service until the next
  // start, though nothing retries: once the account has reached the service since, it is stale.
  if (s.connected && !s.status.running && s.status.problem == "offline") {
    std::int64_t failed_at = 0;
    {
      std::lock_guard lock(health_mu_);
      failed_at = start_offline_at_;
    }
    Account a = account_.Get();
    if (failed_at != 0 && a.loaded && a.signed_in && a.problem.empty() && a.checked > failed_at) {
      s.status.problem.clear();
      s.status.problem_detail.clear();
    }
  }
  return s;
}

HelperState App::StartRouting() {
  HelperState first = Send(ipc::Command::kStatus);
  if (!first.connected) return first;
  if (first.outdated) {
    (void)Send(ipc::Command::kRestart);
    for (int i = 0; i < opts_.restart_tries; ++i) {
      if (WaitClosing(opts_.restart_wait)) return first;
      HelperState s = Send(ipc::Command::kStatus);
      if (s.connected && !s.outdated) break;
    }
  }
  auto token = FreshToken();
  if (!token) {
    tel_->Report("start_failed", "token: " + token.error().message());
    first.error = token.error().message();
    first.code = first.error == "no session token" ? "no_session" : first.error;  // the account layer's code
    return first;
  }
  ipc::Cloud cloud;
  cloud.url = api_.Base();
  cloud.token = Secret(*token);
  cloud.no_telemetry = !tel_->Enabled();
  HelperState started = Send(ipc::Command::kStart, cloud);
  {
    std::lock_guard lock(health_mu_);
    start_offline_at_ = started.code == "offline"
                            ? std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count()
                            : 0;
  }
  if (!started.error.empty()) {
    tel_->Report("start_failed", started.error);
    return started;
  }
  // The helper's heartbeat swaps the token for a new one, after which the service refuses it: a
  // later start needs a token of its own.
  account_.Drop(*token);
  return Send(ipc::Command::kStatus);
}

HelperState App::StopRouting() {
  HelperState s = Send(ipc::Command::kStop);
  if (s.error.empty() && s.connected) return Send(ipc::Command::kStatus);
  return s;
}

void App::UpgradeHelper() {
  if (Send(ipc::Command::kStatus).outdated) (void)Send(ipc::Command::kRestart);
}

}  // namespace tw::app
