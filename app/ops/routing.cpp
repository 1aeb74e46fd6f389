// Routing control: the helper does the routing; the app asks it over the control socket.
#include <thread>

#include "app/ops/app.h"
#include "core/base/version.h"

namespace tw::app {

HelperState App::Send(const std::string& cmd, std::optional<ipc::Cloud> cloud, std::optional<config::Config> cfg,
                      std::optional<bool> telemetry) {
  ipc::Request req;
  req.cmd = cmd;
  req.cloud = std::move(cloud);
  if (cfg) req.config = ipc::RequestConfig(*cfg);
  req.telemetry = telemetry;

  HelperState s;
  auto r = ipc::Call(socket_, req);
  if (!r) {
    s.error = r.error().message();
    return s;
  }
  s.connected = true;
  if (r->status) {
    const auto& st = *r->status;
    s.running = st.running;
    s.mode = st.mode;
    s.tun_name = st.tun_name;
    if (!st.phones.empty()) s.phones = st.phones;  // the helper leaves an empty list out
    s.lanes = st.lanes;
    s.lan_ip = st.lan_ip;
    s.unknown = st.unknown;
    s.version = st.version;
    s.outdated = st.version != kVersion;
    s.last_sync = st.last_sync;
    s.problem = st.problem;
    s.problem_detail = st.problem_detail;
  } else {
    s.unknown = std::vector<std::string>{};
  }
  if (!r->ok && !r->error.empty()) s.error = r->error;
  return s;
}

HelperState App::Status() {
  HelperState s = Send("status");
  NoteHelper(s);
  return s;
}

HelperState App::StartRouting() {
  HelperState first = Send("status");
  if (!first.connected) return first;
  if (first.outdated) {
    (void)Send("restart");
    for (int i = 0; i < opts_.restart_tries; ++i) {
      std::this_thread::sleep_for(opts_.restart_wait);
      HelperState s = Send("status");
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
  HelperState started = Send("start", cloud);
  if (!started.error.empty()) {
    tel_->Report("start_failed", started.error);
    return started;
  }
  // The helper's heartbeat swaps the token for a new one, after which the service refuses it: a
  // later start needs a token of its own.
  {
    std::lock_guard lock(mu_);
    if (token_ == *token) token_.clear();
  }
  return Send("status");
}

HelperState App::StopRouting() {
  HelperState s = Send("stop");
  if (s.error.empty() && s.connected) return Send("status");
  return s;
}

void App::UpgradeHelper() {
  auto r = ipc::Call(socket_, ipc::Request{"status"});
  if (!r || !r->status) return;
  if (r->status->version == kVersion) return;
  (void)ipc::Call(socket_, ipc::Request{"restart"});
}

}  // namespace tw::app
