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
    s.status = std::move(*r->status);
    s.outdated = s.status.version != kVersion;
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

namespace tw::json {

Value Codec<app::HelperState>::Encode(const app::HelperState& h) {
  const ipc::StatusReply& st = h.status;
  Value o = Value::object();
  o["connected"] = h.connected;
  o["running"] = st.running;
  o["mode"] = st.mode;
  o["tunName"] = st.tun_name;
  o["phones"] = st.phones.empty() ? Value(nullptr) : ToValue(st.phones);  // the helper leaves an empty list out
  o["lanes"] = ToValue(st.lanes);
  o["lanIp"] = st.lan_ip;
  o["unknown"] = h.connected ? ToValue(st.unknown) : Value(nullptr);
  o["version"] = st.version;
  o["outdated"] = h.outdated;
  o["lastSync"] = st.last_sync;
  o["problem"] = st.problem;
  o["problemDetail"] = st.problem_detail;
  o["dns"] = st.dns;
  o["unknownCount"] = st.unknown_count;
  o["offLanPackets"] = st.off_lan_packets;
  if (!h.error.empty()) o["error"] = h.error;
  return o;
}

}  // namespace tw::json
