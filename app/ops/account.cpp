// The account picture: who is signed in, the teams, the chosen team and its lanes, and the session
// token the helper needs.
#include "app/ops/app.h"
#include "core/base/version.h"

namespace tw::app {

namespace {

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Reads one optional member. When it is missing or null, or `obj` is not an object, `out` keeps
// the value it had, so callers set their default first.
template <typename T>
void Read(const json::Value& obj, const char* key, T& out) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  (void)json::DecodeValueInto(*it, out);
}

}  // namespace

Account App::GetAccount() { return account_.Get(); }

void App::SetAccount(const std::string& token, Account a) {
  // Reads `a`, so it has to run before the move below.
  NoteAccount(a);
  account_.Set(token, std::move(a), Now());
}

// Rebuilds the account from the key, then /v1/me, then a session call, and stores the result on
// every path before returning it. Without a key it makes no request. A 401 from either call
// deletes the key and signs the computer out; other failures leave the key alone and are told
// through `problem`.
Account App::RefreshAccount() {
  Secret key(keys_->Load());
  Account a;
  a.loaded = true;
  a.site = SiteUrl(api_.Base());
  a.machine = ComputerName();
  a.checked = UnixSeconds(Now());
  if (key.empty()) {
    SetAccount({}, a);
    return a;
  }
  a.signed_in = true;
  Prefs prefs = LoadPrefs();
  a.email = prefs.email;

  auto me = api_.Call("GET", "/v1/me", key, std::nullopt, true);
  if (!me.Ok()) {
    if (me.refusal && me.refusal->status == 401) {
      keys_->Delete();
      a.signed_in = false;
    } else {
      a.problem = "offline";
      a.detail = me.Text();
      // Without an answer from the service, the last known team, teams and lanes are carried over
      // into the new record.
      account_.KeepTeam(a);
    }
    // The empty token leaves a stored one in place while signed in; after a 401 the store clears
    // it.
    SetAccount({}, a);
    return a;
  }
  std::string email;
  Read(*me.answer, "email", email);
  if (!email.empty()) {
    a.email = email;
    if (email != prefs.email) {
      prefs.email = email;
      UpdatePrefs([&](Prefs& p) { p.email = email; });
    }
  }
  std::vector<Team> teams;
  Read(*me.answer, "teams", teams);
  a.teams = teams;

  auto session = [&](const std::string& team_id) {
    json::Value body{{"app_version", kVersion}};
    if (!team_id.empty()) body["org_id"] = team_id;
    return api_.Call("POST", std::string(kSessionPath), key, body, true);
  };
  auto res = session(prefs.team_id);
  // The saved team may no longer include this account. Forgetting it and asking once more without
  // org_id leaves the choice to the service.
  if (!res.Ok() && !prefs.team_id.empty() && res.refusal && res.refusal->code == "not_a_member") {
    prefs.team_id.clear();
    UpdatePrefs([](Prefs& p) { p.team_id.clear(); });
    res = session({});
  }
  if (res.Ok()) {
    std::string token;
    Team team;
    std::vector<Lane> lanes;
    Read(*res.answer, "token", token);
    Read(*res.answer, "team", team);
    Read(*res.answer, "lanes", lanes);
    a.team = team;
    // The role comes from the session's answer, the other fields from the matching entry of /v1/me
    // when there is one.
    for (const auto& t : teams) {
      if (t.id == team.id) {
        a.team = t;
        a.team->role = team.role;
        break;
      }
    }
    a.lanes = std::move(lanes);
    // Saves the team the service settled on, so that the next refresh asks for it by id.
    if (team.id != prefs.team_id) {
      prefs.team_id = team.id;
      UpdatePrefs([&](Prefs& p) { p.team_id = team.id; });
    }
    SetAccount(token, a);
    return a;
  }
  if (res.refusal && res.refusal->status == 401) {
    keys_->Delete();
    a.signed_in = false;
  } else if (res.refusal) {
    // A refusal such as "choose_team" is passed on by its code, with no `detail`.
    a.problem = res.refusal->code;
  } else {
    a.problem = "offline";
    a.detail = res.Text();
  }
  SetAccount({}, a);
  return a;
}

Result<std::string> App::FreshToken() {
  // A token younger than token_max_age is returned without a request.
  if (std::string token = account_.Token(Now(), opts_.token_max_age); !token.empty()) return token;
  Account a = RefreshAccount();
  if (a.signed_in && a.problem.empty()) {
    std::string token = account_.Token();
    if (token.empty()) return Error("no session token");
    return token;
  }
  // Still signed in, but the refresh met a problem: its code, for example "offline", becomes the
  // error.
  if (a.signed_in) return Error(a.problem);
  return Error("signed_out");
}

Account App::ChooseTeam(const std::string& team_id) {
  bool changed = false;
  UpdatePrefs([&](Prefs& prefs) {
    // Compared inside the update, before the assignment replaces the old id.
    changed = team_id != prefs.team_id;
    prefs.team_id = team_id;
  });
  if (changed) {
    // The old team's token must not start the new team's routing when the refresh below cannot
    // reach the service.
    account_.Drop(account_.Token());
    (void)Send(ipc::Command::kStop);  // a running session belongs to the old team
  }
  return RefreshAccount();
}

Account App::SignOut() {
  (void)Send(ipc::Command::kStop);
  // Loaded before the key is deleted below, because the sign-out request has to carry it.
  Secret key(keys_->Load());
  // The result is ignored, so the local sign-out goes ahead when the service cannot be reached.
  if (!key.empty()) (void)api_.Call("POST", "/v1/signout", key, json::Value::object(), false);
  keys_->Delete();
  UpdatePrefs([](Prefs& p) { p.team_id.clear(); });
  CancelSignIn();
  // With the key gone this makes no request; it stores a signed-out account, which also clears the
  // token.
  return RefreshAccount();
}

void App::OpenWeb(std::string path) {
  std::shared_ptr<Shell> shell = CurrentShell();
  if (!shell) return;
  // Keeps the path from running into the host name: "team" becomes "/team".
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  shell->OpenUrl(SiteUrl(api_.Base()) + path);
}

}  // namespace tw::app
