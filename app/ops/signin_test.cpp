/*
 * Runs the browser sign-in end to end against devcloud. A test begins a flow on the App, settles
 * its code through cloud_->Control in place of a person in the browser, and waits for
 * SignInProgress to leave "waiting". The outcome is then read from the returned state and,
 * depending on the test, from the key store, the prefs file, the reporter or the service's request
 * counters.
 */
#include <gtest/gtest.h>

#include "app/ops/testing/wired_app.h"

namespace tw::app::testing {
namespace {

using namespace std::chrono_literals;

class SignInTest : public AppTest {
 protected:
  // SetUp asks for this when it builds the key store, so it takes the place of the fixture's usual
  // dk_ann.
  std::string InitialKey() override { return {}; }
  void Settings(int interval, int expires_in) {
    ASSERT_TRUE(cloud_->Control("settings", {{"device_interval", interval}, {"device_expires_in", expires_in}}));
  }
  // Looks every 50 ms and returns the last state seen. At the limit that is still "waiting", so a
  // flow that hangs fails the caller's comparison instead of blocking the run.
  SignIn WaitWhileWaiting(App& app, std::chrono::seconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    SignIn s = app.SignInProgress();
    while (s.state == "waiting" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      s = app.SignInProgress();
    }
    return s;
  }
};

TEST_F(SignInTest, ApprovedInTheBrowserStoresTheKeyAndRefreshesTheAccount) {
  Settings(2, 600);
  // The stored choice belongs to another address than the one approved below, which is what makes
  // the team choice go.
  WritePrefs({"team-2", "someone@else.example", true});
  App& app = MakeApp();
  EXPECT_EQ(app.SignInProgress().state, "");
  SignIn s = app.BeginSignIn();
  ASSERT_EQ(s.state, "waiting") << s.error;
  EXPECT_FALSE(s.code.empty());
  EXPECT_EQ(s.url, cloud_->BaseURL() + "/device?code=" + s.code);
  ASSERT_TRUE(cloud_->Control("device/approve", {{"code", s.code}, {"email", "ann@example.com"}}));
  s = WaitWhileWaiting(app);
  EXPECT_EQ(s, (SignIn{"done", s.code, "", ""}));
  EXPECT_TRUE(keys_->Load().starts_with("dk_"));
  // Another account than the last: the team choice goes, the health switch stays.
  EXPECT_EQ(ReadPrefs(), (Prefs{"", "ann@example.com", true}));
  auto a = app.GetAccount();
  EXPECT_TRUE(a.signed_in);
  // Ann is on both seeded teams and no choice is left, so she has to pick one.
  EXPECT_EQ(a.problem, "choose_team");
}

TEST_F(SignInTest, TheSameAccountKeepsItsTeam) {
  Settings(2, 600);
  WritePrefs({"team-1", "ann@example.com", false});
  App& app = MakeApp();
  SignIn s = app.BeginSignIn();
  ASSERT_TRUE(cloud_->Control("device/approve", {{"code", s.code}, {"email", "ann@example.com"}}));
  EXPECT_EQ(WaitWhileWaiting(app).state, "done");
  EXPECT_EQ(ReadPrefs().team_id, "team-1");
  EXPECT_EQ(app.GetAccount().team->id, "team-1");
}

TEST_F(SignInTest, RefusalsEndTheFlowWithTheirState) {
  struct Case {
    const char* control;
    const char* state;
    const char* error;
  };
  // Both cases share one devcloud and one key store, but MakeApp builds a new App with a new
  // reporter on each pass.
  for (const Case& c : {Case{"device/deny", "denied", "denied"}, Case{"device/expire", "expired", "expired"}}) {
    SCOPED_TRACE(c.control);
    Settings(2, 600);
    App& app = MakeApp();
    SignIn s = app.BeginSignIn();
    ASSERT_TRUE(cloud_->Control(c.control, {{"code", s.code}}));
    EXPECT_EQ(WaitWhileWaiting(app), (SignIn{c.state, s.code, "", c.error}));
    EXPECT_EQ(keys_->Load(), "");
  }
  // app_ is the App of the last pass by now, so the newest event is the one from the expired code.
  auto events = app_->Reporter().Pending();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, "signin_failed");
  EXPECT_EQ(events.back().detail, "poll: expired");
}

TEST_F(SignInTest, ACodeThatExpiresAtOnceEndsWithoutAPoll) {
  // A lifetime of 0 seconds is over before the first 2-second poll interval has passed.
  Settings(2, 0);
  App& app = MakeApp();
  SignIn s = app.BeginSignIn();
  ASSERT_EQ(s.state, "waiting");
  SignIn end = WaitWhileWaiting(app);
  EXPECT_EQ(end, (SignIn{"expired", s.code, s.url, ""}));  // the URL stays when the time ran out
  EXPECT_EQ(Requests("/v1/device/poll"), 0);
}

TEST_F(SignInTest, AnUnreachableServiceGivesTheFixedSentence) {
  // The tweak runs after the fixture's defaults, so this address replaces devcloud's.
  App& app = MakeApp([](AppOptions& o) { o.api_base = "http://127.0.0.1:9/api"; });
  SignIn s = app.BeginSignIn();
  EXPECT_EQ(s, (SignIn{"error", "", "", "Couldn't reach Tarnwick. Check your internet connection and try again."}));
  auto events = app.Reporter().Pending();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "signin_failed");
  // Only the beginning is compared; it names the step that failed and the request it made.
  EXPECT_TRUE(events[0].detail.starts_with("start: Post ")) << events[0].detail;
}

TEST_F(SignInTest, ACancelledFlowIgnoresItsLateAnswer) {
  Settings(2, 600);
  App& app = MakeApp();
  SignIn s = app.BeginSignIn();
  // The next poll is held by the service until the cancel; its answer would be the approval.
  ASSERT_TRUE(cloud_->Control("hang", {{"path", "/v1/device/poll"}, {"times", 1}}));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (Requests("/v1/device/poll") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  // Also catches a failed counter lookup: Requests then gives -1, which ends the loop above but is
  // not 1.
  ASSERT_EQ(Requests("/v1/device/poll"), 1);
  ASSERT_TRUE(cloud_->Control("device/approve", {{"code", s.code}, {"email", "ann@example.com"}}));
  app.CancelSignIn();
  EXPECT_EQ(app.SignInProgress(), (SignIn{"idle", "", "", ""}));
  ASSERT_TRUE(cloud_->Control("clear", {{"path", "/v1/device/poll"}}));
  std::this_thread::sleep_for(3s);  // past the next poll period
  EXPECT_EQ(app.SignInProgress(), (SignIn{"idle", "", "", ""}));
  EXPECT_EQ(keys_->Load(), "");

  // A new flow replaces an old one that is still waiting; only the new one can finish.
  SignIn first = app.BeginSignIn();
  // Begun without a cancel in between, so the replacement itself has to retire the first flow.
  SignIn second = app.BeginSignIn();
  ASSERT_NE(first.code, second.code);
  ASSERT_TRUE(cloud_->Control("device/approve", {{"code", first.code}, {"email", "ann@example.com"}}));
  // Longer than the 2-second poll interval, so a first poller that was still alive would have had
  // time to fetch its approval and store a key.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(app.SignInProgress().state, "waiting");
  EXPECT_EQ(app.SignInProgress().code, second.code);
  EXPECT_EQ(keys_->Load(), "");
}

}  // namespace
}  // namespace tw::app::testing
