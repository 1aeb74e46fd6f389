#include "app/ops/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tw::app {

namespace {

// Arguments are checked by Dispatch before a call, so these only convert.
std::string Str(const json::Value& args, std::size_t i) { return args.at(i).get<std::string>(); }

template <typename T>
json::Value Out(const T& v) {
  return json::ToValue(v);
}

const std::array kOps = {
    Operation{"Version", 0, [](App& a, const json::Value&) { return json::Value(a.Version()); }},
    Operation{"SocketPath", 0, [](App& a, const json::Value&) { return json::Value(a.SocketPath()); }},
    Operation{"Status", 0, [](App& a, const json::Value&) { return Out(a.Status()); }},
    Operation{"StartRouting", 0, [](App& a, const json::Value&) { return Out(a.StartRouting()); }},
    Operation{"StopRouting", 0, [](App& a, const json::Value&) { return Out(a.StopRouting()); }},
    Operation{"ReportUIError", 1,
              [](App& a, const json::Value& x) {
                a.ReportUIError(Str(x, 0));
                return json::Value();
              }},
    Operation{"SendDiagnostics", 1, [](App& a, const json::Value& x) { return Out(a.SendDiagnostics(Str(x, 0))); }},
    Operation{"TelemetryEnabled", 0, [](App& a, const json::Value&) { return json::Value(a.TelemetryEnabled()); }},
    Operation{"SetTelemetry", 1,
              [](App& a, const json::Value& x) { return json::Value(a.SetTelemetry(x.at(0).get<bool>())); }},
    Operation{"BeginSignIn", 0, [](App& a, const json::Value&) { return Out(a.BeginSignIn()); }},
    Operation{"SignInProgress", 0, [](App& a, const json::Value&) { return Out(a.SignInProgress()); }},
    Operation{"CancelSignIn", 0,
              [](App& a, const json::Value&) {
                a.CancelSignIn();
                return json::Value();
              }},
    Operation{"Account", 0, [](App& a, const json::Value&) { return Out(a.GetAccount()); }},
    Operation{"RefreshAccount", 0, [](App& a, const json::Value&) { return Out(a.RefreshAccount()); }},
    Operation{"ChooseTeam", 1, [](App& a, const json::Value& x) { return Out(a.ChooseTeam(Str(x, 0))); }},
    Operation{"SignOut", 0, [](App& a, const json::Value&) { return Out(a.SignOut()); }},
    Operation{"OpenWeb", 1,
              [](App& a, const json::Value& x) {
                a.OpenWeb(Str(x, 0));
                return json::Value();
              }},
    Operation{"AddPhone", 3,
              [](App& a, const json::Value& x) { return Out(a.AddPhone(Str(x, 0), Str(x, 1), Str(x, 2))); }},
    Operation{"RemovePhone", 1,
              [](App& a, const json::Value& x) { return json::Value(a.RemovePhone(x.at(0).get<std::int64_t>())); }},
    Operation{"Onboarding", 0, [](App& a, const json::Value&) { return Out(a.Onboarding()); }},
    Operation{"Devices", 1,
              [](App& a, const json::Value& x) { return Out(a.Devices(x.at(0).get<std::vector<std::string>>())); }},
    Operation{"HelperInstall", 0, [](App& a, const json::Value&) { return Out(a.HelperInstall()); }},
    Operation{"InstallHelper", 0, [](App& a, const json::Value&) { return json::Value(a.InstallHelper()); }},
    Operation{"UninstallHelper", 0, [](App& a, const json::Value&) { return json::Value(a.UninstallHelper()); }},
    Operation{"OpenHelperSettings", 0,
              [](App& a, const json::Value&) {
                a.OpenHelperSettings();
                return json::Value();
              }},
    Operation{"UpdateState", 0, [](App& a, const json::Value&) { return Out(a.UpdateState()); }},
    Operation{"CheckForUpdates", 0,
              [](App& a, const json::Value&) {
                a.CheckForUpdates();
                return json::Value();
              }},
    Operation{"InstallUpdate", 0, [](App& a, const json::Value&) { return json::Value(a.InstallUpdate()); }},
};

// The kind each operation's arguments must have.
bool ArgumentFits(std::string_view op, std::size_t i, const json::Value& v) {
  if (op == "SetTelemetry") return v.is_boolean();
  if (op == "RemovePhone") return v.is_number_integer();
  if (op == "Devices") {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_string(); });
  }
  (void)i;
  return v.is_string();
}

}  // namespace

std::span<const Operation> Operations() { return kOps; }

Result<json::Value> Dispatch(App& app, std::string_view name, const json::Value& args) {
  for (const auto& op : kOps) {
    if (op.name != name) continue;
    json::Value list = args.is_null() ? json::Value::array() : args;
    if (!list.is_array() || list.size() != op.arity) {
      return Errorf("{}: takes {} argument{}", name, op.arity, op.arity == 1 ? "" : "s");
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!ArgumentFits(name, i, list[i])) return Errorf("{}: argument {} has the wrong type", name, i + 1);
    }
    return op.call(app, list);
  }
  return Errorf("no operation {}", std::string(name));
}

}  // namespace tw::app
