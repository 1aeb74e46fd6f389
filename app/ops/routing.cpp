// Routing control: the helper does the routing; the app asks it over the control socket.
#include <thread>

#include "app/ops/app.h"

namespace tw::app {

HelperState App::Send(ipc::Command cmd, std::optional<ipc::Cloud> cloud, std::optional<config::Config> cfg,
                      std::optional<bool> telemetry) {
  return helper_.Send(cmd, std::move(cloud), std::move(cfg), telemetry);
}

HelperState App::Status() {
  HelperState s = Send(ipc::Command::kStatus);
  NoteHelper(s);
  return s;
}

HelperState App::StartRouting() {
  HelperState first = Send(ipc::Command::kStatus);
  if (!first.connected) return first;
  if (first.outdated) {
    (void)Send(ipc::Command::kRestart);
    for (int i = 0; i < opts_.restart_tries; ++i) {
      std::this_thread::sleep_for(opts_.restart_wait);
      HelperState s = Send(ipc::Command::kStatus);
      if (s.connected && !s.outdated) break;
    }
  }
  auto token = FreshToken();
  if (!token) {
    tel_->Report("start_failed", "token: " + token.error().message());
    first.error = token.error().message();
    return first;
  }
  ipc::Cloud cloud;
  cloud.url = api_.Base();
  cloud.token = Secret(*token);
  cloud.no_telemetry = !tel_->Enabled();
  HelperState started = Send(ipc::Command::kStart, cloud);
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
