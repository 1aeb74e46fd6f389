// devcloud's service state: users, teams and their lanes, device sign-ins, device keys, session
// tokens, and what the programs sent in (events, diagnostics, heartbeats). No I/O here: the server
// hands requests in and writes out what comes back, so every rule of the API lives in this file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace tw::devcloud {

// ---- persisted records (the state file and the seed file share this form) ---------------------

struct LaneRec {
  std::int64_t lane = 0;
  std::string phone_ip;
  std::optional<std::string> phone_mac;
  std::optional<std::string> label;
  std::optional<std::string> country;
  std::optional<std::string> proxy_url;
  std::optional<std::int64_t> proxy_id;
  std::optional<std::string> exit_ip;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("lane", &LaneRec::lane), json::Field("phone_ip", &LaneRec::phone_ip),
                      json::Field("phone_mac", &LaneRec::phone_mac), json::Field("label", &LaneRec::label),
                      json::Field("country", &LaneRec::country), json::Field("proxy_url", &LaneRec::proxy_url),
                      json::Field("proxy_id", &LaneRec::proxy_id), json::Field("exit_ip", &LaneRec::exit_ip)};
  }
};

struct MemberRec {
  std::string email;
  std::string role = "owner";

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("email", &MemberRec::email), json::Field("role", &MemberRec::role)};
  }
};

struct TeamRec {
  std::string id;
  std::string name;
  std::vector<MemberRec> members;
  std::vector<LaneRec> lanes;
  std::int64_t map_version = 1;
  std::int64_t next_lane = 0;  // 0: one past the highest lane number
  std::vector<std::string> tokens;  // seed only: session tokens that work from the start

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &TeamRec::id), json::Field("name", &TeamRec::name),
                      json::Field("members", &TeamRec::members), json::Field("lanes", &TeamRec::lanes),
                      json::Field("map_version", &TeamRec::map_version),
                      json::Field("next_lane", &TeamRec::next_lane, json::Omit::kEmpty),
                      json::Field("tokens", &TeamRec::tokens, json::Omit::kEmpty)};
  }
};

struct UserRec {
  std::string email;
  std::vector<std::string> device_keys;  // seed only: device keys that work from the start

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("email", &UserRec::email),
                      json::Field("device_keys", &UserRec::device_keys, json::Omit::kEmpty)};
  }
};

// A session token of a team. Each heartbeat replaces the token it came with by a new one; the old
// one keeps working until the new one is first used or `Settings::token_grace_ms` passes, so a
// heartbeat answer lost on the way does not lock the helper out.
struct SessionRec {
  std::string token;
  std::string team;
  std::int64_t issued_ms = 0;
  std::int64_t last_used_ms = 0;
  std::string predecessor;     // dropped when this token is first used
  std::string successor;       // the token a heartbeat gave for this one
  std::int64_t retire_at_ms = 0;  // 0: live

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("token", &SessionRec::token), json::Field("team", &SessionRec::team),
                      json::Field("issued_ms", &SessionRec::issued_ms),
                      json::Field("last_used_ms", &SessionRec::last_used_ms),
                      json::Field("predecessor", &SessionRec::predecessor, json::Omit::kEmpty),
                      json::Field("successor", &SessionRec::successor, json::Omit::kEmpty),
                      json::Field("retire_at_ms", &SessionRec::retire_at_ms, json::Omit::kEmpty)};
  }
};

struct DeviceRec {
  std::string key;
  std::string email;
  std::string device_id;
  std::string name;
  std::string os;
  std::string team;  // chosen by the last team-session request
  std::int64_t created_ms = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("key", &DeviceRec::key), json::Field("email", &DeviceRec::email),
                      json::Field("device_id", &DeviceRec::device_id), json::Field("name", &DeviceRec::name),
                      json::Field("os", &DeviceRec::os), json::Field("team", &DeviceRec::team),
                      json::Field("created_ms", &DeviceRec::created_ms)};
  }
};

// States: "pending", "approved" (key not yet fetched), "used", "denied", "expired".
struct DeviceCodeRec {
  std::string code;
  std::string poll_secret;
  std::string device_id;
  std::string name;
  std::string os;
  std::string state = "pending";
  std::int64_t expires_ms = 0;
  std::string email;
  std::string device_key;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &DeviceCodeRec::code),
                      json::Field("poll_secret", &DeviceCodeRec::poll_secret),
                      json::Field("device_id", &DeviceCodeRec::device_id), json::Field("name", &DeviceCodeRec::name),
                      json::Field("os", &DeviceCodeRec::os), json::Field("state", &DeviceCodeRec::state),
                      json::Field("expires_ms", &DeviceCodeRec::expires_ms),
                      json::Field("email", &DeviceCodeRec::email),
                      json::Field("device_key", &DeviceCodeRec::device_key)};
  }
};

struct PoolProxy {
  std::string proxy_url;
  std::optional<std::string> country;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("proxy_url", &PoolProxy::proxy_url), json::Field("country", &PoolProxy::country)};
  }
};

struct Settings {
  std::int64_t device_interval = 5;      // seconds between sign-in polls, told to the app
  std::int64_t device_expires_in = 600;  // seconds a sign-in code lives
  std::int64_t token_grace_ms = 120000;  // how long a rotated token keeps working

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("device_interval", &Settings::device_interval),
                      json::Field("device_expires_in", &Settings::device_expires_in),
                      json::Field("token_grace_ms", &Settings::token_grace_ms)};
  }
};

struct State {
  std::vector<UserRec> users;
  std::vector<TeamRec> teams;
  std::vector<PoolProxy> proxy_pool;
  std::vector<SessionRec> sessions;
  std::vector<DeviceRec> devices;
  std::vector<DeviceCodeRec> device_codes;
  std::int64_t next_proxy_id = 1;
  Settings settings;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("users", &State::users), json::Field("teams", &State::teams),
                      json::Field("proxy_pool", &State::proxy_pool, json::Omit::kEmpty),
                      json::Field("sessions", &State::sessions, json::Omit::kEmpty),
                      json::Field("devices", &State::devices, json::Omit::kEmpty),
                      json::Field("device_codes", &State::device_codes, json::Omit::kEmpty),
                      json::Field("next_proxy_id", &State::next_proxy_id),
                      json::Field("settings", &State::settings)};
  }
};

// One user and one team without lanes: what a bare start serves.
State DefaultState();

// A seed or state file's text as a State, checked and completed (lane numbers, proxy ids, users of
// members, seed tokens and device keys turned into sessions and devices).
Result<State> ParseState(std::string_view text);

// ---- requests and answers --------------------------------------------------------------------

struct Reply {
  int status = 200;
  json::Value body = json::Value::object();
};

// {"error": code} with the status.
Reply ErrorReply(int status, std::string_view code);

struct ApiRequest {
  std::string method;         // "GET", "POST", "DELETE", ...
  std::string path;           // "/v1/heartbeat", without query and without an "/api" prefix
  std::string authorization;  // the Authorization header as sent
  std::string site;           // "http://host:port" this request reached, for links
  std::string body;
};

// The path of the app's team-session request.
inline constexpr std::string_view kSessionPath = "/v1/session";

// Milliseconds since 1970 on the wall clock.
std::int64_t NowMs();

class Cloud {
 public:
  // `baseline` is what a reset returns to (the seed, or the built-in default); the service starts
  // from it unless Load gives the state a state file kept.
  explicit Cloud(State baseline);
  void Load(State current);

  // One request of the service's API; unknown paths answer 404 {"error":"not_found"}.
  Reply Api(const ApiRequest& req);
  static bool KnownPath(std::string_view path);

  // One test control ("device/approve", "lane", ...) with its JSON body; nullopt for a name this
  // class does not handle.
  std::optional<Reply> Control(std::string_view name, const json::Value& body);

  // Back to the baseline (or to `seed` when given), with every record of received data and every
  // refusal gone.
  void Reset(std::optional<State> seed = std::nullopt);

  // The whole state as the state file keeps it.
  json::Value Snapshot() const;

  // True once after each change that the state file should see.
  bool TakeDirty();

  // The device sign-in page for the browser: "/device" (GET shows a code, POST approves or denies).
  // Answers text/html.
  struct Page {
    int status = 200;
    std::string html;
  };
  Page DevicePage(std::string_view method, std::string_view query, std::string_view form);

 private:
  struct Refusal {
    enum Kind { kToken, kDeviceKey } kind = kToken;
    std::string value;  // empty: every one of the kind
    int status = 401;
    std::string code;
  };
  struct Heartbeat {
    std::string at;
    json::Value body;
  };

  Reply ProxyMap(const json::Value& body);
  Reply HeartbeatCall(const json::Value& body);
  Reply DeviceStart(const ApiRequest& req, const json::Value& body);
  Reply DevicePoll(const json::Value& body);
  Reply Me(DeviceRec& dev);
  Reply Session(DeviceRec& dev, const json::Value& body);
  Reply Signout(DeviceRec& dev);
  Reply LaneAdd(DeviceRec& dev, const json::Value& body);
  Reply LaneDelete(DeviceRec& dev, const json::Value& body);
  Reply Diagnostics(DeviceRec& dev, const json::Value& body);
  Reply Events(const ApiRequest& req, const json::Value& body);

  // The session a token names, after refusals, rotation and retirement; or the refusal.
  SessionRec* UseToken(const std::string& token, Reply& refused);
  DeviceRec* UseDeviceKey(std::string_view authorization, Reply& refused);
  const Refusal* RefusalFor(Refusal::Kind kind, const std::string& value) const;
  // The team a device works for: its chosen one, or the only team of its user.
  TeamRec* DeviceTeam(DeviceRec& dev, Reply& refused);

  TeamRec* FindTeam(std::string_view id);
  UserRec* FindUser(std::string_view email);
  UserRec& EnsureUser(const std::string& email);
  SessionRec* FindSession(std::string_view token);
  DeviceCodeRec* FindCode(std::string_view code);
  std::vector<const TeamRec*> TeamsOf(std::string_view email) const;
  std::string RoleIn(const TeamRec& team, std::string_view email) const;
  SessionRec& IssueToken(const std::string& team, const std::string& keep);
  void DropSession(const std::string& token);
  void ExpireCodes();
  void AssignPoolProxy(TeamRec& team, LaneRec& lane);
  std::int64_t NextLane(TeamRec& team) const;
  void Bump(TeamRec& team);

  Reply ApproveOrDeny(const json::Value& body, std::string_view to);
  Reply LaneControl(const json::Value& body);
  Reply LaneRemove(const json::Value& body);
  Reply Refuse(const json::Value& body);
  Reply Overview() const;

  State initial_;
  State st_;
  std::vector<Refusal> refusals_;
  std::map<std::string, Heartbeat> heartbeats_;  // by team
  std::vector<json::Value> batches_;            // telemetry batches, newest last
  std::vector<json::Value> diagnostics_;
  std::int64_t next_diag_ = 1;
  bool dirty_ = false;
};

// The app's view of a lane (with "status" added where the API answers a lane change).
json::Value AppLane(const LaneRec& lane);
// The helper's proxy-map entry.
json::Value MapLane(const LaneRec& lane);

}  // namespace tw::devcloud
