/*
 * Runs the account methods of App against a test cloud service and, where one is started, a test
 * helper. The fixture supplies the key store, the preferences and the clock. A typical test writes
 * preferences, makes the app, refreshes or changes the account, and then checks the returned
 * record together with the saved preferences, the key and the requests that went out. Outages and
 * refusals are staged through the cloud's Control calls.
 */
#include <gtest/gtest.h>

#include "app/ops/testing/wired_app.h"

namespace tw::app::testing {
namespace {

using namespace std::chrono_literals;

class Account : public AppTest {};

TEST_F(Account, WithoutKeyNoCallIsMadeAndTheComputerIsSignedOut) {
  keys_->Delete();
  App& app = MakeApp();
  auto a = app.RefreshAccount();
  EXPECT_TRUE(a.loaded);
  EXPECT_FALSE(a.signed_in);
  EXPECT_EQ(a.machine, "Test Computer");
  EXPECT_EQ(a.site, cloud_->BaseURL());
  // The time of the check is filled in even though the service was not asked.
  EXPECT_GT(a.checked, 0);
  EXPECT_FALSE(a.teams || a.team || a.lanes);
  EXPECT_EQ(Requests("/v1/me"), 0);
  // The stored copy must agree with the one that was returned.
  EXPECT_FALSE(app.GetAccount().signed_in);
  EXPECT_TRUE(app.GetAccount().loaded);
}

TEST_F(Account, SeveralTeamsAskForAChoiceThenTheChoiceIsKept) {
  App& app = MakeApp();
  auto a = app.RefreshAccount();
  EXPECT_TRUE(a.signed_in);
  EXPECT_EQ(a.email, "ann@example.com");
  // No team is saved yet, so the session request is refused and the refusal's code becomes the
  // problem.
  EXPECT_EQ(a.problem, "choose_team");
  // Only the "offline" paths fill in `detail`; a coded refusal leaves it empty.
  EXPECT_EQ(a.detail, "");
  ASSERT_TRUE(a.teams);
  EXPECT_EQ(a.teams->size(), 2u);
  EXPECT_EQ(ReadPrefs().email, "ann@example.com");  // the service's e-mail is remembered

  // Started after the first refresh; its command list is used below to count the stops that team
  // changes cause.
  auto& helper = StartHelper([](const ipc::Request&) { return StatusOf("0.2.7"); });
  a = app.ChooseTeam("team-1");
  EXPECT_EQ(a.problem, "");
  ASSERT_TRUE(a.team);
  EXPECT_EQ(a.team->name, "First Team");
  EXPECT_EQ(a.team->role, "owner");
  ASSERT_TRUE(a.lanes);
  ASSERT_EQ(a.lanes->size(), 2u);
  EXPECT_EQ((*a.lanes)[0].label, "Phone A");
  // A lane without a label must stay unset and not turn into an empty string.
  EXPECT_FALSE((*a.lanes)[1].label.has_value());
  EXPECT_EQ(ReadPrefs().team_id, "team-1");
  EXPECT_EQ(helper.Commands(), std::vector<std::string>{"stop"});  // a running session was the old team's

  // Choosing the saved team again only refreshes.
  a = app.ChooseTeam("team-1");
  // The list still holds the one earlier stop, because an unchanged team id skips that step.
  EXPECT_EQ(helper.Commands(), std::vector<std::string>{"stop"});
  EXPECT_EQ(a.team->id, "team-1");
}

TEST_F(Account, ServerErrorOnMeIsOfflineAndKeepsTheLastTeam) {
  WritePrefs({"team-1", "ann@example.com", false});
  App& app = MakeApp();
  // This good refresh fills the store with the team and lanes that the failing one has to keep.
  ASSERT_EQ(app.RefreshAccount().problem, "");
  ASSERT_TRUE(cloud_->Control("fail", {{"path", "/v1/me"}, {"status", 500}, {"body", "oops"}}));
  auto a = app.RefreshAccount();
  EXPECT_TRUE(a.signed_in);
  EXPECT_EQ(a.problem, "offline");
  // The body "oops" is not JSON, so the text is built from the status's reason phrase.
  EXPECT_EQ(a.detail, "Internal Server Error (500)");
  ASSERT_TRUE(a.team);
  EXPECT_EQ(a.team->id, "team-1");
  ASSERT_TRUE(a.lanes);
  EXPECT_EQ(a.lanes->size(), 2u);
  // A server error must not cost the user the key; that is left to a 401.
  EXPECT_EQ(keys_->Load(), "dk_ann");
}

TEST_F(Account, UnreachableServiceIsOfflineWithoutSignOutAndTheTokenAgesOut) {
  WritePrefs({"team-1", "ann@example.com", false});
  auto t0 = std::chrono::system_clock::now();
  auto now = t0;
  // Captures `now` by reference, so assigning to it later moves the app's clock.
  now_ = [&] { return now; };
  App& app = MakeApp();
  ASSERT_EQ(app.RefreshAccount().problem, "");
  ASSERT_TRUE(app.FreshToken());
  ASSERT_TRUE(cloud_->Control("go_away", {{"for_ms", 60000}}));
  // Gives the outage time to take hold before the next call.
  std::this_thread::sleep_for(100ms);

  now = t0 + 599s;  // still fresh: handed out without a call
  auto tok = app.FreshToken();
  ASSERT_TRUE(tok) << tok.error().message();

  // The token was stored at t0, so it is now past the ten minutes; FreshToken tries a refresh,
  // which fails.
  now = t0 + 601s;
  tok = app.FreshToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "offline");
  auto a = app.GetAccount();
  EXPECT_TRUE(a.signed_in);
  EXPECT_EQ(a.problem, "offline");
  // The detail carries the transport error, which starts with the method and the address.
  EXPECT_NE(a.detail.find("Get \""), std::string::npos) << a.detail;
  EXPECT_EQ(a.team->id, "team-1");
  EXPECT_EQ(keys_->Load(), "dk_ann");
}

// A team chosen while the service is away: the old team's token is gone, so no start can hand it
// to the helper for the new team.
TEST_F(Account, ChangingTeamWhileOfflineForgetsTheOldTeamsToken) {
  WritePrefs({"team-1", "ann@example.com", false});
  App& app = MakeApp();
  ASSERT_EQ(app.RefreshAccount().problem, "");
  ASSERT_TRUE(app.FreshToken());
  ASSERT_TRUE(cloud_->Control("go_away", {{"for_ms", 60000}}));
  std::this_thread::sleep_for(100ms);
  // The new choice is saved even though the refresh that follows it fails.
  auto a = app.ChooseTeam("team-2");
  EXPECT_EQ(a.problem, "offline");
  EXPECT_EQ(ReadPrefs().team_id, "team-2");
  // The stored token was dropped by the choice, so this call has to refresh and meets the outage.
  auto tok = app.FreshToken();
  ASSERT_FALSE(tok) << "the old team's token was handed out";
  EXPECT_EQ(tok.error().message(), "offline");
}

TEST_F(Account, FreshTokenCallsTheServiceOnlyWhenTheTokenIsOlderThanTenMinutes) {
  WritePrefs({"team-1", "ann@example.com", false});
  auto t0 = std::chrono::system_clock::now();
  auto now = t0;
  now_ = [&] { return now; };
  App& app = MakeApp();
  ASSERT_EQ(app.RefreshAccount().problem, "");
  auto first = app.FreshToken();
  ASSERT_TRUE(first);
  // Taken after the first token, so the later counts show just what the following FreshToken calls
  // add.
  auto calls = Requests("/v1/session");
  now = t0 + 599s;
  EXPECT_EQ(*app.FreshToken(), *first);
  EXPECT_EQ(Requests("/v1/session"), calls);
  // At exactly 600 s the age is no longer below the limit, so one more session request is made and
  // brings a different token.
  now = t0 + 600s;
  auto renewed = app.FreshToken();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(Requests("/v1/session"), calls + 1);
}

TEST_F(Account, UnauthorizedSignsTheComputerOutAndKeepsThePreferences) {
  WritePrefs({"team-1", "ann@example.com", true});
  App& app = MakeApp();
  ASSERT_TRUE(cloud_->Control("fail", {{"path", "/v1/me"}, {"status", 401}, {"error", "bad_key"}}));
  auto a = app.RefreshAccount();
  EXPECT_FALSE(a.signed_in);
  // Being signed out is a state of its own and is not told as a problem.
  EXPECT_EQ(a.problem, "");
  EXPECT_EQ(keys_->Load(), "");
  // The key is gone, but the saved team and e-mail remain for the next sign-in.
  EXPECT_EQ(ReadPrefs(), (Prefs{"team-1", "ann@example.com", true}));
  auto tok = app.FreshToken();
  ASSERT_FALSE(tok);
  // No key is left, so the refresh inside FreshToken ends signed out.
  EXPECT_EQ(tok.error().message(), "signed_out");
}

TEST_F(Account, ASavedTeamThatNoLongerHasTheAccountFallsBackToTheServicesChoice) {
  // The account left team-2; the saved choice is dropped and the one team left is taken.
  json::Value seed = Seed();
  seed["teams"][1]["members"] = json::Value::array();
  ASSERT_TRUE(cloud_->Control("reset", {{"seed", seed}}));
  WritePrefs({"team-2", "ann@example.com", false});
  App& app = MakeApp();
  // Makes two session requests: the one for team-2 is refused as not_a_member, and the one without
  // a team is given team-1.
  auto a = app.RefreshAccount();
  EXPECT_EQ(a.problem, "");
  ASSERT_TRUE(a.team);
  EXPECT_EQ(a.team->id, "team-1");
  EXPECT_EQ(ReadPrefs().team_id, "team-1");

  // Now it leaves every team: the service says so and the app shows it.
  seed["teams"][0]["members"] = json::Value::array();
  ASSERT_TRUE(cloud_->Control("reset", {{"seed", seed}}));
  a = app.RefreshAccount();
  EXPECT_EQ(a.problem, "no_team");
  // A refused session does not go through KeepTeam, so the earlier team is missing from the new
  // record.
  EXPECT_FALSE(a.team);
  auto tok = app.FreshToken();
  ASSERT_TRUE(tok);  // the last token still counts for ten minutes
}

TEST_F(Account, SignOutStopsTheHelperForgetsTheKeyAndTheTeam) {
  WritePrefs({"team-1", "ann@example.com", true});
  auto& helper = StartHelper([](const ipc::Request&) { return StatusOf("0.2.7"); });
  App& app = MakeApp();
  ASSERT_TRUE(app.RefreshAccount().signed_in);
  auto a = app.SignOut();
  EXPECT_TRUE(a.loaded);
  EXPECT_FALSE(a.signed_in);
  EXPECT_EQ(keys_->Load(), "");
  // The team alone is cleared; the e-mail and the flag stay as they were written.
  EXPECT_EQ(ReadPrefs(), (Prefs{"", "ann@example.com", true}));
  EXPECT_EQ(helper.Commands(), std::vector<std::string>{"stop"});
  EXPECT_EQ(Requests("/v1/signout"), 1);
  // SignOut also cancels any sign-in under way.
  EXPECT_EQ(app.SignInProgress().state, "idle");
}

// A window that just records what it is asked to open or show.
class Recorder : public Shell {
 public:
  void OpenUrl(const std::string& url) override { urls.push_back(url); }
  void ShowWindow() override { ++shown; }
  std::vector<std::string> urls;
  int shown = 0;
};

TEST_F(Account, OpenWebOpensPagesOfTheSiteOnlyWithAWindow) {
  // The pages below must open under this base without its "/api".
  App& app = MakeApp([](AppOptions& o) { o.api_base = "http://127.0.0.1:9/api"; });
  app.OpenWeb("team");  // no window: nothing
  auto shell = std::make_shared<Recorder>();
  // Until this call CurrentShell() is null and OpenWeb returns early.
  app.Startup(shell);
  app.OpenWeb("team");
  app.OpenWeb("/join");
  // An empty path opens the site's front page, "/".
  app.OpenWeb("");
  EXPECT_EQ(shell->urls, (std::vector<std::string>{"http://127.0.0.1:9/team", "http://127.0.0.1:9/join",
                                                   "http://127.0.0.1:9/"}));
}

}  // namespace
}  // namespace tw::app::testing
