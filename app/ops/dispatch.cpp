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

using enum ArgKind;

const std::array kOps = {
    Operation{"Version", {}, [](App& a, const json::Value&) { return json::Value(a.Version()); }},
    Operation{"SocketPath", {}, [](App& a, const json::Value&) { return json::Value(a.SocketPath()); }},
    Operation{"Status", {}, [](App& a, const json::Value&) { return Out(a.Status()); }},
    Operation{"StartRouting", {}, [](App& a, const json::Value&) { return Out(a.StartRouting()); }},
    Operation{"StopRouting", {}, [](App& a, const json::Value&) { return Out(a.StopRouting()); }},
    Operation{"ReportUIError", {kString},
              [](App& a, const json::Value& x) {
                a.ReportUIError(Str(x, 0));
                return json::Value();
              }},
    Operation{"SendDiagnostics", {kString}, [](App& a, const json::Value& x) { return Out(a.SendDiagnostics(Str(x, 0))); }},
    Operation{"TelemetryEnabled", {}, [](App& a, const json::Value&) { return json::Value(a.TelemetryEnabled()); }},
    Operation{"SetTelemetry", {kBoolean},
              [](App& a, const json::Value& x) { return json::Value(a.SetTelemetry(x.at(0).get<bool>())); }},
    Operation{"BeginSignIn", {}, [](App& a, const json::Value&) { return Out(a.BeginSignIn()); }},
    Operation{"SignInProgress", {}, [](App& a, const json::Value&) { return Out(a.SignInProgress()); }},
    Operation{"CancelSignIn", {},
              [](App& a, const json::Value&) {
                a.CancelSignIn();
                return json::Value();
              }},
    Operation{"Account", {}, [](App& a, const json::Value&) { return Out(a.GetAccount()); }},
    Operation{"RefreshAccount", {}, [](App& a, const json::Value&) { return Out(a.RefreshAccount()); }},
    Operation{"ChooseTeam", {kString}, [](App& a, const json::Value& x) { return Out(a.ChooseTeam(Str(x, 0))); }},
    Operation{"SignOut", {}, [](App& a, const json::Value&) { return Out(a.SignOut()); }},
    Operation{"OpenWeb", {kString},
              [](App& a, const json::Value& x) {
                a.OpenWeb(Str(x, 0));
                return json::Value();
              }},
    Operation{"AddPhone", {kString, kString, kString},
              [](App& a, const json::Value& x) { return Out(a.AddPhone(Str(x, 0), Str(x, 1), Str(x, 2))); }},
    Operation{"RemovePhone", {kNumber},
              [](App& a, const json::Value& x) { return json::Value(a.RemovePhone(x.at(0).get<std::int64_t>())); }},
    Operation{"Onboarding", {}, [](App& a, const json::Value&) { return Out(a.Onboarding()); }},
    Operation{"Devices", {kStringList},
              [](App& a, const json::Value& x) { return Out(a.Devices(x.at(0).get<std::vector<std::string>>())); }},
    Operation{"HelperInstall", {}, [](App& a, const json::Value&) { return Out(a.HelperInstall()); }},
    Operation{"InstallHelper", {}, [](App& a, const json::Value&) { return json::Value(a.InstallHelper()); }},
    Operation{"UninstallHelper", {}, [](App& a, const json::Value&) { return json::Value(a.UninstallHelper()); }},
    Operation{"OpenHelperSettings", {},
              [](App& a, const json::Value&) {
                a.OpenHelperSettings();
                return json::Value();
              }},
    Operation{"UpdateState", {}, [](App& a, const json::Value&) { return Out(a.UpdateState()); }},
    Operation{"CheckForUpdates", {},
              [](App& a, const json::Value&) {
                a.CheckForUpdates();
                return json::Value();
              }},
    Operation{"InstallUpdate", {}, [](App& a, const json::Value&) { return json::Value(a.InstallUpdate()); }},
};

bool Fits(ArgKind kind, const json::Value& v) {
  switch (kind) {
    case ArgKind::kString:
      return v.is_string();
    case ArgKind::kNumber:
      return v.is_number_integer();  // the only number an operation takes is a lane's
    case ArgKind::kBoolean:
      return v.is_boolean();
    case ArgKind::kStringList:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_string(); });
  }
  return false;
}

}  // namespace

std::string_view KindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::kString:
      return "string";
    case ArgKind::kNumber:
      return "number";
    case ArgKind::kBoolean:
      return "boolean";
    case ArgKind::kStringList:
      return "string[]";
  }
  return "";
}

std::span<const Operation> Operations() { return kOps; }

Result<json::Value> Dispatch(App& app, std::string_view name, const json::Value& args) {
  for (const auto& op : kOps) {
    if (op.name != name) continue;
    json::Value list = args.is_null() ? json::Value::array() : args;
    const std::size_t arity = op.args.size();
    if (!list.is_array() || list.size() != arity) {
      return Errorf("{}: takes {} argument{}", name, arity, arity == 1 ? "" : "s");
    }
    for (std::size_t i = 0; i < arity; ++i) {
      if (!Fits(op.args[i], list[i])) return Errorf("{}: argument {} has the wrong type", name, i + 1);
    }
    return op.call(app, list);
  }
  return Errorf("no operation {}", std::string(name));
}

}  // namespace tw::app
