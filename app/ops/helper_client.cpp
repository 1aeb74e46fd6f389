/*
 * Sends one control request to the helper over its socket and folds whatever comes back into a
 * HelperState, which the codec at the end turns into the page's JSON. Failures take two paths.
 * Without an answer, the record stays unconnected and its code comes from the transport's error.
 * With one, the record is marked connected, any status is taken over, and only then is a refusal
 * given its code, because that code can depend on the status.
 */
#include "app/ops/helper_client.h"

#include "core/base/version.h"

namespace tw::app {

namespace {

// The code of a request the helper refused, or of the problem its status names.
std::string CodeOf(const HelperState& s) {
  if (s.error == "unauthorized") return "unauthorized";
  if (s.error.starts_with("busy")) return "helper_busy";
  const std::string& problem = s.status.problem;
  // The status's problem explains a refusal only while the helper is not running; with `running`
  // true the same problem is passed over and the code is "refused".
  if (!problem.empty() && !s.status.running) return problem;
  return "refused";
}

// The code of a request that never got an answer, from the transport's own error code.
std::string CodeOf(const Error& err) {
  if (err.Is(Errc::kUnreachable)) return "helper_unreachable";
  if (err.Is(Errc::kUnauthorized)) return "helper_not_root";
  return "helper_no_answer";
}

}  // namespace

HelperState HelperClient::Send(ipc::Command cmd, std::optional<ipc::Cloud> cloud,
                               std::optional<config::Config> cfg, std::optional<bool> telemetry) const {
  ipc::Request req;
  req.cmd = ipc::CommandName(cmd);
  req.cloud = std::move(cloud);
  if (cfg) req.config = ipc::RequestConfig(*cfg);
  req.telemetry = telemetry;

  HelperState s;
  auto r = ipc::Call(socket_, req, cmd == ipc::Command::kStart || cmd == ipc::Command::kReload ? slow_ : timeout_);
  if (!r) {
    s.error = r.error().message();
    s.code = CodeOf(r.error());
    return s;
  }
  s.connected = true;
  if (r->status) {
    s.status = std::move(*r->status);
    s.outdated = s.status.version != kVersion;
  }
  // An answer that is not ok but carries no error text leaves both `error` and `code` empty, so
  // the encoder omits both keys.
  if (!r->ok && !r->error.empty()) {
    s.error = r->error;
    // Reads `s.error` and `s.status`, so both must be filled in by now.
    s.code = CodeOf(s);
  }
  return s;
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
  o["lanProblem"] = st.lan_problem;
  o["lanProblemDetail"] = st.lan_problem_detail;
  if (!h.error.empty()) o["error"] = h.error;
  if (!h.code.empty()) o["code"] = h.code;
  return o;
}

}  // namespace tw::json
