/*
 * Exercises adding and removing phones against a fake cloud service, with a fake helper where its
 * commands matter. The tests follow one operation through all it touches: the result returned, the
 * lanes in the app's account, the commands the helper received and the events waiting in the
 * reporter. Failure rules given to the cloud stand in for refusals and for answers that lack a
 * field.
 */
#include <gtest/gtest.h>

#include "app/ops/testing/wired_app.h"
#include "core/base/version.h"

namespace tw::app::testing {
namespace {

class Phones : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    WritePrefs({"team-1", "ann@example.com", false});
  }
};

TEST_F(Phones, AddedPhoneIsInTheAccountAndTheHelperIsToldToReload) {
  // Answers any command with a status of this app's own version, and records the commands for the
  // checks below.
  auto& helper = StartHelper([](const ipc::Request&) { return StatusOf(kVersion); });
  App& app = MakeApp();
  ASSERT_EQ(app.RefreshAccount().problem, "");  // the page has the account before it adds
  auto r = app.AddPhone("192.168.77.20", "", "  ");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.created);
  ASSERT_TRUE(r.lane);
  EXPECT_EQ(r.lane->phone_ip, "192.168.77.20");
  EXPECT_EQ(r.lane->label, "  ");  // sent as given
  EXPECT_EQ(r.lane->lane, 3);
  EXPECT_FALSE(r.status.empty());
  // Read without another refresh: AddPhone has already renewed the account, so the new lane joins
  // the two that were there.
  auto lanes = *app.GetAccount().lanes;
  EXPECT_EQ(lanes.size(), 3u);
  EXPECT_EQ(helper.Commands(), std::vector<std::string>{"reload"});

  // The same address again is the same lane.
  r = app.AddPhone("192.168.77.20", "", "");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.created);

  EXPECT_EQ(app.RemovePhone(3), "");
  EXPECT_EQ(app.GetAccount().lanes->size(), 2u);
  // The lane is gone by now, and the service's refusal code is returned as it came.
  EXPECT_EQ(app.RemovePhone(3), "no_such_lane");
  // One reload for each change the service accepted: two adds and the first removal. The refused
  // removal sends none, while the repeated add does, although it created nothing.
  EXPECT_EQ(helper.Commands(), (std::vector<std::string>{"reload", "reload", "reload"}));
}

TEST_F(Phones, StatusIsWorkedOutWhenTheServiceSendsNone) {
  App& app = MakeApp();
  ASSERT_EQ(app.RefreshAccount().problem, "");
  // Only the proxy differs between the two answers: null must give "waiting_for_proxy" and 7 must
  // give "ready".
  for (const auto& [proxy, want] : {std::pair{json::Value(nullptr), "waiting_for_proxy"}, std::pair{json::Value(7), "ready"}}) {
    json::Value body{{"lane", {{"lane", 9}, {"phone_ip", "192.168.77.40"}, {"proxy_id", proxy}}}, {"created", true}};
    // Despite the rule's name this is a successful answer, status 200, used once. Its body has no
    // "status", which forces AddPhone to derive one from the lane.
    ASSERT_TRUE(cloud_->Control("fail", {{"path", "/v1/lanes"}, {"status", 200}, {"body", json::Dump(body)}, {"times", 1}}));
    auto r = app.AddPhone("192.168.77.40", "", "");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.status, want);
  }
}

TEST_F(Phones, FailuresAreCodes) {
  struct Case {
    const char* name;
    json::Value fail;  // devcloud's failure rule for /v1/lanes; null: none
    bool signed_out;
    bool offline;
    const char* want;
  };
  for (const Case& c : {Case{"bad request whatever the code", {{"status", 400}, {"error", "weird"}}, false, false, "invalid"},
                        Case{"conflict keeps the code", {{"status", 409}, {"error", "lane_limit"}}, false, false, "lane_limit"},
                        Case{"service away", nullptr, false, true, "offline"},
                        Case{"signed out", nullptr, true, false, "signed_out"}}) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's rule, which would otherwise still apply to this one.
    ASSERT_TRUE(cloud_->Control("clear", {{"path", "*"}}));
    if (!c.fail.is_null()) {
      json::Value rule = c.fail;
      rule["path"] = "/v1/lanes";
      ASSERT_TRUE(cloud_->Control("fail", rule));
    }
    if (c.signed_out) keys_->Delete();
    // For the offline case the app gets an address where no service is expected, so the call ends
    // without a refusal and the code becomes "offline".
    App& app = MakeApp([&](AppOptions& o) {
      if (c.offline) o.api_base = "http://127.0.0.1:9/api";
    });
    auto before = Requests("/v1/lanes");
    auto r = app.AddPhone("192.168.77.30", "aa:bb:cc:dd:ee:ff", "x");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.lane);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.status, "");
    if (c.signed_out) {
      EXPECT_EQ(Requests("/v1/lanes"), before);  // no call
      EXPECT_EQ(app.RemovePhone(1), "signed_out");
      // Being signed out is found before any request is made, and that early return reports
      // nothing.
      EXPECT_TRUE(app.Reporter().Pending().empty());
    } else {
      auto events = app.Reporter().Pending();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].code, "add_phone_failed");
      // The event carries the code the caller got, not the service's own: for the first case
      // "invalid", not "weird".
      EXPECT_EQ(events[0].detail, c.want);
    }
  }
}

}  // namespace
}  // namespace tw::app::testing
