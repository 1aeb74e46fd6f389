#include "app/ops/dispatch.h"

#include <gtest/gtest.h>

#include <set>

#include "app/ops/testing/wired_app.h"
#include "core/base/version.h"

namespace tw::app::testing {
namespace {

class Dispatch : public AppTest {};

// Every operation by its name, with the kind of result the page gets.
TEST_F(Dispatch, EveryOperationAnswersByName) {
  WritePrefs({"team-1", "ann@example.com", false});
  StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
  auto service = std::make_shared<FakeService>();
  App& app = MakeApp([&](AppOptions& o) { o.helper_service = service; });
  using json::Value;
  struct Case {
    const char* name;
    Value args;
    std::function<void(const Value&)> check;
  };
  auto record_with = [](const char* key) {
    return [key](const Value& v) { EXPECT_TRUE(v.is_object() && v.contains(key)) << v.dump(); };
  };
  auto null = [](const Value& v) { EXPECT_TRUE(v.is_null()) << v.dump(); };
  std::vector<Case> cases = {
      {"Version", Value::array(), [](const Value& v) { EXPECT_EQ(v, "0.2.7"); }},
      {"SocketPath", Value::array(), [&](const Value& v) { EXPECT_EQ(v, Socket()); }},
      {"Status", Value::array(), record_with("connected")},
      {"StartRouting", Value::array(), record_with("tunName")},
      {"StopRouting", Value::array(), record_with("lanIp")},
      {"ReportUIError", {"boom"}, null},
      {"SendDiagnostics", {"it broke"}, [](const Value& v) { EXPECT_TRUE(v["id"].get<std::string>().starts_with("D-")) << v.dump(); }},
      {"TelemetryEnabled", Value::array(), [](const Value& v) { EXPECT_EQ(v, true); }},
      {"SetTelemetry", {true}, [](const Value& v) { EXPECT_EQ(v, true); }},
      {"Account", Value::array(), record_with("signedIn")},
      {"RefreshAccount", Value::array(), [](const Value& v) { EXPECT_EQ(v["team"]["id"], "team-1"); }},
      {"ChooseTeam", {"team-1"}, [](const Value& v) { EXPECT_EQ(v["team"]["id"], "team-1"); }},
      {"AddPhone", {"192.168.77.50", "", "Desk"}, [](const Value& v) { EXPECT_EQ(v["ok"], true) << v.dump(); }},
      {"RemovePhone", {99}, [](const Value& v) { EXPECT_EQ(v, "no_such_lane"); }},
      {"OpenWeb", {"/team"}, null},
      {"Onboarding", Value::array(),
       [](const Value& v) {
         EXPECT_EQ(v["gateway"], "\u2014") << v.dump();
         EXPECT_EQ(v["host"], "Test Computer");
       }},
      {"Devices", Value::array({Value::array({"192.168.77.10", "192.168.77.11"})}),
       [](const Value& v) {
         ASSERT_TRUE(v.is_array()) << v.dump();
         ASSERT_EQ(v.size(), 2u);
         EXPECT_EQ(v[1]["ip"], "192.168.77.11");
         EXPECT_TRUE(v[1].contains("privateMac")) << v.dump();
       }},
      {"BeginSignIn", Value::array(), [](const Value& v) { EXPECT_EQ(v["state"], "waiting"); }},
      {"SignInProgress", Value::array(), [](const Value& v) { EXPECT_EQ(v["state"], "waiting"); }},
      {"CancelSignIn", Value::array(), null},
      {"SignOut", Value::array(), [](const Value& v) { EXPECT_EQ(v["signedIn"], false); }},
      {"HelperInstall", Value::array(), [](const Value& v) { EXPECT_EQ(v["installed"], true) << v.dump(); }},
      {"InstallHelper", Value::array(), [](const Value& v) { EXPECT_EQ(v, ""); }},
      {"UninstallHelper", Value::array(), [](const Value& v) { EXPECT_EQ(v, ""); }},
      {"OpenHelperSettings", Value::array(), null},
      {"UpdateState", Value::array(), [](const Value& v) { EXPECT_EQ(v, (Value{{"state", "unsupported"}, {"version", ""}, {"error", ""}})); }},
      {"CheckForUpdates", Value::array(), null},
      {"InstallUpdate", Value::array(), [](const Value& v) { EXPECT_EQ(v, false); }},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app::Dispatch(app, c.name, c.args);
    ASSERT_TRUE(r) << r.error().message();
    c.check(*r);
    covered.insert(c.name);
  }
  for (const auto& op : Operations()) EXPECT_TRUE(covered.count(std::string(op.name))) << op.name << " is not called here";
}

TEST_F(Dispatch, WrongCallsAreRefusedBeforeTheOperationRuns) {
  App& app = MakeApp();
  struct Case {
    const char* name;
    json::Value args;
    const char* want;
  };
  for (const Case& c : {Case{"Nope", json::Value::array(), "no operation Nope"},
                        Case{"ChooseTeam", json::Value::array(), "ChooseTeam: takes 1 argument"},
                        Case{"AddPhone", {"1.2.3.4"}, "AddPhone: takes 3 arguments"},
                        Case{"RemovePhone", {"3"}, "RemovePhone: argument 1 has the wrong type"},
                        Case{"SetTelemetry", {1}, "SetTelemetry: argument 1 has the wrong type"},
                        Case{"Onboarding", {"x"}, "Onboarding: takes 0 arguments"},
                        Case{"Devices", {"192.168.77.10"}, "Devices: argument 1 has the wrong type"},
                        Case{"Devices", json::Value::array({json::Value::array({"192.168.77.10", 7})}),
                             "Devices: argument 1 has the wrong type"},
                        Case{"Version", {{"a", 1}}, "Version: takes 0 arguments"}}) {
    auto r = app::Dispatch(app, c.name, c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(app::Dispatch(app, "Version", nullptr));  // no arguments at all is an empty list
}

}  // namespace
}  // namespace tw::app::testing
