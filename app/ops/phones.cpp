// Adding and removing phones: the service keeps the lanes; the helper is told to pick them up.
#include "app/ops/app.h"

namespace tw::app {

// Creates a lane for the phone at the service, then refreshes the account and tells the helper to
// reload. Only the service's answer decides `ok`: the results of the refresh and the reload are
// dropped, so a helper that is away does not turn an added phone into a failure.
AddPhoneResult App::AddPhone(const std::string& phone_ip, const std::string& phone_mac, const std::string& label) {
  AddPhoneResult r;
  Secret key(keys_->Load());
  if (key.empty()) {
    r.error = "signed_out";
    return r;
  }
  json::Value body{{"phone_ip", phone_ip}};
  if (!phone_mac.empty()) body["phone_mac"] = phone_mac;
  if (!label.empty()) body["label"] = label;
  auto res = api_.Call("POST", "/v1/lanes", key, body, true);
  if (!res.Ok()) {
    if (res.refusal) {
      // A 400 becomes "invalid" whatever code came with it; other refusals keep the service's
      // code, such as "lane_limit".
      r.error = res.refusal->status == 400 ? "invalid" : res.refusal->code;
    } else {
      r.error = "offline";
    }
    tel_->Report("add_phone_failed", r.error);
    return r;
  }
  const auto& a = *res.answer;
  Lane lane;
  if (a.is_object()) {
    if (auto it = a.find("lane"); it != a.end() && !it->is_null()) (void)json::DecodeValueInto(*it, lane);
    if (auto it = a.find("created"); it != a.end() && it->is_boolean()) r.created = it->get<bool>();
    if (auto it = a.find("status"); it != a.end() && it->is_string()) r.status = it->get<std::string>();
  }
  // Has to come before `lane` is moved from below. A lane with proxy 7 is "ready", one with a null
  // proxy "waiting_for_proxy".
  if (r.status.empty()) r.status = lane.proxy_id ? "ready" : "waiting_for_proxy";
  r.ok = true;
  r.lane = std::move(lane);
  (void)RefreshAccount();  // before "reload", so the page shows the lane even without a helper
  (void)Send(ipc::Command::kReload);
  return r;
}

// Returns an empty string on success and a code otherwise. A failed removal neither refreshes nor
// reloads, since nothing has changed.
std::string App::RemovePhone(std::int64_t lane) {
  Secret key(keys_->Load());
  if (key.empty()) return "signed_out";
  auto res = api_.Call("DELETE", "/v1/lanes", key, json::Value{{"lane", lane}}, false);
  if (res.Ok()) {
    (void)RefreshAccount();
    (void)Send(ipc::Command::kReload);
    return {};
  }
  return res.refusal ? res.refusal->code : "offline";
}

}  // namespace tw::app
