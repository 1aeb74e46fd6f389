/*
 * Answers API calls, test controls and the sign-in page from one State of users, teams, sessions
 * and device sign-ins. State text enters through ParseState, where Complete checks it and fills
 * gaps before a Cloud takes it over. Api passes a request through path, method and credential
 * checks to the handler for its path. Control and DevicePage work on the same records, so an
 * approval made there is what the waiting device's next poll finds. Lasting changes raise dirty_,
 * which TakeDirty reads and lowers. The Find methods return pointers into State's containers, so
 * look a record up again after inserting or erasing.
 */
#include "tools/devcloud/model.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <set>

#include "core/base/format.h"
#include "core/base/time.h"
#include "core/logx/logx.h"
#include "core/internal/proxy/url.h"

namespace tw::devcloud {

namespace {

constexpr std::size_t kMaxSessionsPerTeam = 1000;
// Batches, like the diagnostics below, are stored oldest first; an addition that goes over the
// limit drops the front entry.
constexpr std::size_t kMaxBatches = 1000;
constexpr std::size_t kMaxDiagnostics = 50;
// One hour, counted from a code's expiry time and not from the moment it was used or denied; see
// ExpireCodes.
constexpr std::int64_t kKeepEndedCodesMs = 3600 * 1000;
// Replaces the token in heartbeat bodies before they are stored for the heartbeats control.
constexpr std::string_view kMask = "xxxxx";

// Gives two characters for one byte, so RandomHex(24) is 48 characters long. One draw is made for
// each byte and its low eight bits are kept.
std::string RandomHex(std::size_t bytes) {
  static thread_local std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rd()) & 0xff;
    // The high half comes first: 0xaf gives 10 and then 15, written "af".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Eight letters without look-alikes, as "BCDF-GHJK": easy to compare on two screens.
std::string UserCode() {
  static thread_local std::random_device rd;
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // The dash is part of the stored code. FindCode compares whole strings, so a code sent without
    // it is not found.
    if (i == 4) out += '-';
    out += kLetters[rd() % kLetters.size()];
  }
  return out;
}

bool IsIpv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. The
// remainder is at most 999, so the product fits 32 bits.
std::string Rfc3339Ms(std::int64_t ms) {
  return Time::FromUnix(ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1000000)).Rfc3339();
}

// Keeps the key in the reply with a null value when nothing is set, so a reader can count on
// finding it.
json::Value NullOr(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

json::Value TeamJson(const TeamRec& t, std::string role) {
  return json::Value{{"id", t.id}, {"name", t.name}, {"role", std::move(role)}};
}

// proxy_id decides, not the URL. Complete, AssignPoolProxy and LaneControl keep the two in step: a
// lane has both or neither.
std::string LaneStatus(const LaneRec& l) { return l.proxy_id ? "ready" : "waiting_for_proxy"; }

std::string Redacted(const std::optional<std::string>& url) { return url ? proxy::RedactURL(*url) : "none"; }

// Control arguments: a missing key is nullopt, a key of the wrong type an error text.
struct Args {
  const json::Value& v;
  // The getters return nullopt for a missing key and for a wrong type alike, so callers must look
  // at err before they take nullopt as "not given".
  std::string err;

  std::optional<std::string> Str(const char* key) {
    auto it = v.find(key);
    // A null counts as missing here although Has still reports the key. LaneControl uses that
    // difference to clear a field.
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      err = fmt::format("{} must be a string", key);
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  std::optional<std::int64_t> Num(const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    // Nothing is converted: 1.5 and the string "3" are both refused.
    if (!it->is_number_integer()) {
      err = fmt::format("{} must be an integer", key);
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  }
  bool Has(const char* key) const { return v.contains(key); }
};

// Extends the API's error body with a readable message; replies from ErrorReply alone carry just
// the code.
Reply ControlError(int status, std::string_view code, std::string message) {
  Reply r = ErrorReply(status, code);
  r.body["message"] = std::move(message);
  return r;
}

Reply OkReply(json::Value body = json::Value::object()) { return Reply{200, std::move(body)}; }

// Request bodies of the API; keys match without regard to case, unknown keys are ignored.
struct TokenBody {
  std::string token;
  static constexpr auto JsonFields() { return std::tuple{json::Field("token", &TokenBody::token)}; }
};

// HeartbeatCall finds the lane by phone_ip, not by number, and stores exit_ip in it.
struct LaneReport {
  std::string phone_ip;
  std::string exit_ip;
  bool ok = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("phone_ip", &LaneReport::phone_ip), json::Field("exit_ip", &LaneReport::exit_ip),
                      json::Field("ok", &LaneReport::ok)};
  }
};

struct HeartbeatBody {
  std::string token;
  std::vector<LaneReport> lanes;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("token", &HeartbeatBody::token), json::Field("lanes", &HeartbeatBody::lanes)};
  }
};

// What a device says about itself. DeviceStart keeps it with the code, and an approval copies it
// into the DeviceRec.
struct DeviceStartBody {
  std::string device_id, name, os;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("device_id", &DeviceStartBody::device_id),
                      json::Field("name", &DeviceStartBody::name), json::Field("os", &DeviceStartBody::os)};
  }
};

// The code is shown to people and appears in the page address, so poll_secret is what ties a poll
// to the caller that started the sign-in.
struct DevicePollBody {
  std::string code, poll_secret;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &DevicePollBody::code),
                      json::Field("poll_secret", &DevicePollBody::poll_secret)};
  }
};

// org_id is a team id; left empty, it asks for the one team the user belongs to.
struct SessionBody {
  std::string app_version, org_id;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("app_version", &SessionBody::app_version),
                      json::Field("org_id", &SessionBody::org_id)};
  }
};

struct LaneAddBody {
  std::string phone_ip, phone_mac, label;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("phone_ip", &LaneAddBody::phone_ip),
                      json::Field("phone_mac", &LaneAddBody::phone_mac), json::Field("label", &LaneAddBody::label)};
  }
};

// Optional, so that a body without a lane can be refused instead of being read as lane 0.
struct LaneDeleteBody {
  std::optional<std::int64_t> lane;
  static constexpr auto JsonFields() { return std::tuple{json::Field("lane", &LaneDeleteBody::lane)}; }
};

struct DiagBody {
  std::string version, logs, note, os_version;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &DiagBody::version), json::Field("logs", &DiagBody::logs),
                      json::Field("note", &DiagBody::note), json::Field("os_version", &DiagBody::os_version)};
  }
};

// The events stay raw JSON: Cloud stores and returns them without looking inside.
struct EventsBody {
  std::string source, version, os_version, device_id, token;
  std::vector<json::Value> events;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("source", &EventsBody::source), json::Field("version", &EventsBody::version),
                      json::Field("os_version", &EventsBody::os_version),
                      json::Field("device_id", &EventsBody::device_id), json::Field("token", &EventsBody::token),
                      json::Field("events", &EventsBody::events)};
  }
};

// Drops the error text, because the API handlers answer a bare bad_request. The settings control
// calls DecodeValueInto itself to pass the text on.
template <typename T>
bool DecodeBody(const json::Value& v, T& out) {
  return json::DecodeValueInto(v, out).Ok();
}

// Makes text fit for element content and for quoted attributes; DevicePage needs both. Working
// character by character keeps the '&' of an added entity from being escaped again: "a<b" becomes
// "a&lt;b".
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// application/x-www-form-urlencoded and query strings: key=value pairs, '+' for blanks.
std::map<std::string, std::string> FormValues(std::string_view s) {
  // A '%' is decoded only when two hex digits follow: "a%20b" becomes "a b", while "100%" stays as
  // it is. That test also keeps std::stoi below from throwing.
  auto decode = [](std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out += ' ';
      } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += in[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
    auto eq = pair.find('=');
    // The pair is split before it is decoded, so an encoded '&' or '=' stays inside its value. The
    // first '=' separates: "a=b=c" gives "b=c" for a. A key without '=' gets an empty value, and a
    // repeated key keeps the last one.
    out[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
  }
  return out;
}

// Checks a decoded State and fills what was left out. Team ids and user e-mails must be unique in
// the State, lane numbers and phone addresses within their team. It stops at the first error with
// st partly changed, so the caller must then discard st.
Status Complete(State& st) {
  std::set<std::string> team_ids;
  std::int64_t max_proxy = 0;
  for (auto& t : st.teams) {
    if (t.id.empty()) return Error("team without id");
    if (!team_ids.insert(t.id).second) return Errorf("team {}: listed twice", t.id);
    if (t.name.empty()) t.name = t.id;
    if (t.map_version < 1) t.map_version = 1;
    std::set<std::string> ips;
    std::set<std::int64_t> numbers;
    std::int64_t max_lane = 0;
    // The highest given number is found first, so that numbers filled in below cannot clash with a
    // later lane. Lanes 0, 5, 0 become 6, 5, 7, and next_lane is then at least 8.
    for (const auto& l : t.lanes) max_lane = std::max(max_lane, l.lane);
    for (auto& l : t.lanes) {
      if (!IsIpv4(l.phone_ip)) return Errorf("team {}: lane phone_ip {} is not an IPv4 address", t.id, tw::Quote(l.phone_ip));
      if (!ips.insert(l.phone_ip).second) return Errorf("team {}: phone_ip {} listed twice", t.id, l.phone_ip);
      if (l.lane <= 0) l.lane = ++max_lane;
      if (!numbers.insert(l.lane).second) return Errorf("team {}: lane {} listed twice", t.id, l.lane);
      // An empty URL means no proxy, and without a URL an id from the file is dropped too.
      if (l.proxy_url && l.proxy_url->empty()) l.proxy_url.reset();
      if (!l.proxy_url) l.proxy_id.reset();
      if (l.proxy_id) max_proxy = std::max(max_proxy, *l.proxy_id);
    }
    // A higher counter from the file wins, so numbers of lanes deleted earlier are not handed out
    // again.
    t.next_lane = std::max(t.next_lane, max_lane + 1);
    for (auto& m : t.members) {
      if (m.email.empty()) return Errorf("team {}: member without email", t.id);
      if (m.role.empty()) m.role = "owner";
      // Members without a user record get one. This has to happen before the pass over users
      // below, which collects the e-mails that devices are checked against.
      if (std::none_of(st.users.begin(), st.users.end(), [&](const UserRec& u) { return u.email == m.email; })) {
        st.users.push_back(UserRec{m.email, {}});
      }
    }
    for (auto& tok : t.tokens) {
      if (tok.empty()) continue;
      // Tokens listed with a team are shorthand for sessions. One that already has a session keeps
      // that record with its times, and the list is cleared afterwards so a token is held in one
      // place.
      if (std::any_of(st.sessions.begin(), st.sessions.end(), [&](const SessionRec& s) { return s.token == tok; })) continue;
      st.sessions.push_back(SessionRec{tok, t.id, NowMs(), 0, {}, {}, 0});
    }
    t.tokens.clear();
  }
  // Ids are given out in a second pass, when those from the file are known for all teams. If the
  // first team has a proxy without an id and the second uses id 7, the first gets 8 and
  // next_proxy_id becomes at least 9.
  for (auto& t : st.teams) {
    for (auto& l : t.lanes) {
      if (l.proxy_url && !l.proxy_id) l.proxy_id = ++max_proxy;
    }
  }
  st.next_proxy_id = std::max(st.next_proxy_id, max_proxy + 1);
  std::set<std::string> emails;
  for (auto& u : st.users) {
    if (u.email.empty()) return Error("user without email");
    if (!emails.insert(u.email).second) return Errorf("user {} listed twice", u.email);
    for (auto& k : u.device_keys) {
      if (k.empty()) continue;
      // A key that already has a device record is skipped, so a key listed under two users stays
      // with the first.
      if (std::any_of(st.devices.begin(), st.devices.end(), [&](const DeviceRec& d) { return d.key == k; })) continue;
      st.devices.push_back(DeviceRec{k, u.email, "", "", "", "", NowMs()});
    }
    u.device_keys.clear();
  }
  // Sessions of unknown teams and devices of unknown users are dropped without an error. This must
  // come last, since both sets are complete only now.
  std::erase_if(st.sessions, [&](const SessionRec& s) { return s.token.empty() || !team_ids.count(s.team); });
  std::erase_if(st.devices, [&](const DeviceRec& d) { return d.key.empty() || !emails.count(d.email); });
  // Negative values are raised to 0 when a file is read, whereas the settings control refuses
  // them.
  if (st.settings.device_interval < 0) st.settings.device_interval = 0;
  if (st.settings.device_expires_in < 0) st.settings.device_expires_in = 0;
  if (st.settings.token_grace_ms < 0) st.settings.token_grace_ms = 0;
  return Ok();
}

}  // namespace

// Uses the wall clock because these times are kept in State and compared again after a restart.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Reply ErrorReply(int status, std::string_view code) {
  return Reply{status, json::Value{{"error", std::string(code)}}};
}

// The lane as the app sees it: with proxy_id and exit_ip but without the proxy URL, which MapLane
// gives out instead.
json::Value AppLane(const LaneRec& l) {
  json::Value v = json::Value::object();
  v["lane"] = l.lane;
  v["phone_ip"] = l.phone_ip;
  v["phone_mac"] = NullOr(l.phone_mac);
  v["label"] = NullOr(l.label);
  v["proxy_id"] = l.proxy_id ? json::Value(*l.proxy_id) : json::Value(nullptr);
  v["country"] = NullOr(l.country);
  v["exit_ip"] = NullOr(l.exit_ip);
  return v;
}

// The lane as a token holder gets it through ProxyMap. A field added here should also cause a Bump
// when it changes, or clients comparing map_version will miss it.
json::Value MapLane(const LaneRec& l) {
  json::Value v = json::Value::object();
  v["lane"] = l.lane;
  v["phone_ip"] = l.phone_ip;
  v["label"] = NullOr(l.label);
  v["country"] = NullOr(l.country);
  v["proxy_url"] = NullOr(l.proxy_url);
  return v;
}

// The result of Complete is ignored because this fixed input meets its rules; the call is still
// needed to set derived values such as next_lane.
State DefaultState() {
  State st;
  st.users.push_back(UserRec{"dev@tarnwick.test", {}});
  TeamRec t;
  t.id = "team-1";
  t.name = "Dev Team";
  t.members.push_back(MemberRec{"dev@tarnwick.test", "owner"});
  st.teams.push_back(std::move(t));
  (void)Complete(st);
  return st;
}

// Decodes into a local State, so a failure in decoding or in Complete leaves nothing half filled
// for the caller.
Result<State> ParseState(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::move(v).error();
  if (!v->is_object()) return Error("want a JSON object");
  State st;
  if (auto s = json::DecodeValueInto(*v, st); !s) return std::move(s).error();
  if (auto s = Complete(st); !s) return std::move(s).error();
  return st;
}

// ---- Cloud -----------------------------------------------------------------------------------

Cloud::Cloud(State baseline) : initial_(std::move(baseline)), st_(initial_), dirty_(true) {}

// Replaces the current state alone: initial_, which Reset returns to, stays as it was.
void Cloud::Load(State current) {
  st_ = std::move(current);
  dirty_ = true;
}

// A given seed serves this one reset; initial_ is copied, not moved, so it is there for the next.
// Records kept outside State are cleared as well, and diagnostic ids start again at D-000001.
void Cloud::Reset(std::optional<State> seed) {
  st_ = seed ? std::move(*seed) : initial_;
  refusals_.clear();
  heartbeats_.clear();
  batches_.clear();
  diagnostics_.clear();
  next_diag_ = 1;
  dirty_ = true;
}

// Holds State and nothing else: refusals, heartbeats, event batches and diagnostics are not in it
// and do not outlive the process.
json::Value Cloud::Snapshot() const { return json::ToValue(st_); }

// Reads and clears the mark in one step. A caller that gets true must save, since the mark does
// not come back until the next change.
bool Cloud::TakeDirty() { return std::exchange(dirty_, false); }

// Has to agree with the branches in Api. Events is the fall-through there, so a path added here
// without its own branch would be handled as events.
bool Cloud::KnownPath(std::string_view path) {
  static constexpr std::string_view kPaths[] = {"/v1/proxymap",    "/v1/heartbeat", "/v1/device/start",
                                                "/v1/device/poll", "/v1/me",        kSessionPath,
                                                "/v1/signout",     "/v1/lanes",     "/v1/diagnostics",
                                                "/v1/events"};
  return std::find(std::begin(kPaths), std::end(kPaths), path) != std::end(kPaths);
}

TeamRec* Cloud::FindTeam(std::string_view id) {
  for (auto& t : st_.teams)
    if (t.id == id) return &t;
  return nullptr;
}

UserRec* Cloud::FindUser(std::string_view email) {
  for (auto& u : st_.users)
    if (u.email == email) return &u;
  return nullptr;
}

// Adding a user can move the others, so a UserRec pointer found earlier must not be used after
// this call.
UserRec& Cloud::EnsureUser(const std::string& email) {
  if (auto* u = FindUser(email)) return *u;
  st_.users.push_back(UserRec{email, {}});
  dirty_ = true;
  return st_.users.back();
}

SessionRec* Cloud::FindSession(std::string_view token) {
  for (auto& s : st_.sessions)
    if (s.token == token) return &s;
  return nullptr;
}

DeviceCodeRec* Cloud::FindCode(std::string_view code) {
  for (auto& c : st_.device_codes)
    if (c.code == code) return &c;
  return nullptr;
}

std::vector<const TeamRec*> Cloud::TeamsOf(std::string_view email) const {
  std::vector<const TeamRec*> out;
  for (const auto& t : st_.teams) {
    if (std::any_of(t.members.begin(), t.members.end(), [&](const MemberRec& m) { return m.email == email; })) {
      out.push_back(&t);
    }
  }
  return out;
}

// An empty result means "not a member". Complete gives members without a role the role "owner", so
// the two cases do not mix.
std::string Cloud::RoleIn(const TeamRec& team, std::string_view email) const {
  for (const auto& m : team.members)
    if (m.email == email) return m.role;
  return {};
}

// Pass a copy of the token, not the string inside a session record: erasing moves records while
// the comparison still reads the argument. An unknown token removes nothing.
void Cloud::DropSession(const std::string& token) {
  std::erase_if(st_.sessions, [&](const SessionRec& s) { return s.token == token; });
  dirty_ = true;
}

// The returned reference holds until sessions change again, so callers copy the token out at once.
// keep names a token that must survive the eviction, as HeartbeatCall goes on to use it; empty
// protects none.
SessionRec& Cloud::IssueToken(const std::string& team, const std::string& keep) {
  // A long run of app refreshes leaves many tokens behind; the least recently used go first.
  std::size_t n = std::count_if(st_.sessions.begin(), st_.sessions.end(), [&](const SessionRec& s) { return s.team == team; });
  // Makes room before adding: with 1000 sessions one goes and the new one brings the count back to
  // 1000. A loaded state with 1003 loses four.
  while (n >= kMaxSessionsPerTeam) {
    auto oldest = st_.sessions.end();
    for (auto it = st_.sessions.begin(); it != st_.sessions.end(); ++it) {
      if (it->team != team || it->token == keep) continue;
      // Age counts from the later of issue and last use. A token not used yet has last_used_ms 0
      // and would otherwise be evicted as the oldest right after its issue.
      if (oldest == st_.sessions.end() ||
          std::max(it->last_used_ms, it->issued_ms) < std::max(oldest->last_used_ms, oldest->issued_ms)) {
        oldest = it;
      }
    }
    // Nothing but the kept token is left; erasing end() would be undefined.
    if (oldest == st_.sessions.end()) break;
    st_.sessions.erase(oldest);
    --n;
  }
  st_.sessions.push_back(SessionRec{"tok_" + RandomHex(24), team, NowMs(), 0, {}, {}, 0});
  dirty_ = true;
  return st_.sessions.back();
}

// There is no timer. Api, Control and DevicePage call this first, so the code states they read are
// up to date.
void Cloud::ExpireCodes() {
  auto now = NowMs();
  for (auto& c : st_.device_codes) {
    if (c.state == "pending" && now >= c.expires_ms) {
      c.state = "expired";
      dirty_ = true;
    }
  }
  auto before = st_.device_codes.size();
  // Approved codes stay until the device has fetched its key. Used, denied and expired ones go an
  // hour after expiry: with expires_ms 10000000, from 13600000 on.
  std::erase_if(st_.device_codes, [&](const DeviceCodeRec& c) {
    return c.state != "pending" && c.state != "approved" && now >= c.expires_ms + kKeepEndedCodesMs;
  });
  if (st_.device_codes.size() != before) dirty_ = true;
}

// Takes the first pool entry whose URL this team does not have yet; two teams may share one. With
// none free the lane keeps no proxy and reports "waiting_for_proxy".
void Cloud::AssignPoolProxy(TeamRec& team, LaneRec& lane) {
  for (const auto& p : st_.proxy_pool) {
    bool used = std::any_of(team.lanes.begin(), team.lanes.end(),
                            [&](const LaneRec& l) { return l.proxy_url && *l.proxy_url == p.proxy_url; });
    if (used) continue;
    lane.proxy_url = p.proxy_url;
    lane.country = p.country;
    lane.proxy_id = st_.next_proxy_id++;
    return;
  }
}

// Takes the larger of the counter and the highest lane plus one. With lanes 1 and 2 and next_lane
// 4 the result is 4, so the number of a deleted lane 3 is not reused.
std::int64_t Cloud::NextLane(TeamRec& team) const {
  std::int64_t n = team.next_lane;
  for (const auto& l : team.lanes) n = std::max(n, l.lane + 1);
  return std::max<std::int64_t>(n, 1);
}

// Call after a change to what MapLane shows. Heartbeat replies carry map_version, which is how a
// client learns that its map is out of date.
void Cloud::Bump(TeamRec& team) {
  ++team.map_version;
  dirty_ = true;
}

const Cloud::Refusal* Cloud::RefusalFor(Refusal::Kind kind, const std::string& value) const {
  const Refusal* every = nullptr;
  for (const auto& r : refusals_) {
    if (r.kind != kind) continue;
    // An empty value marks a rule for the whole kind. It is remembered while the search goes on,
    // so a rule for this exact value wins wherever it stands in the list.
    if (r.value.empty()) {
      every = &r;
    } else if (r.value == value) {
      return &r;
    }
  }
  return every;
}

// Checks a token and counts it as used. A non-null result also promises that the session's team
// exists, which ProxyMap and HeartbeatCall rely on. On null, refused holds the answer to send.
SessionRec* Cloud::UseToken(const std::string& token, Reply& refused) {
  // Refusals come before the lookup, so a rule answers with its own status even for a token that
  // does not exist.
  if (const auto* r = RefusalFor(Refusal::kToken, token)) {
    refused = ErrorReply(r->status, r->code);
    return nullptr;
  }
  auto* s = FindSession(token);
  if (token.empty() || !s) {
    refused = ErrorReply(401, "invalid_token");
    return nullptr;
  }
  auto now = NowMs();
  // Zero means no retirement is set. A retired token is removed when it is next presented, not at
  // the moment its time runs out.
  if (s->retire_at_ms != 0 && now >= s->retire_at_ms) {
    DropSession(token);
    refused = ErrorReply(401, "invalid_token");
    return nullptr;
  }
  if (!FindTeam(s->team)) {
    refused = ErrorReply(403, "no_team");
    return nullptr;
  }
  if (!s->predecessor.empty()) {
    // The new token is in use, so the helper has it: the one it replaced is done.
    std::string pred = std::exchange(s->predecessor, {});
    DropSession(pred);
    // The erase may have moved this record, so the old pointer cannot be used.
    s = FindSession(token);
  }
  // Does not raise dirty_, so reading the map alone causes no save. The time feeds the choice of
  // the oldest session in IssueToken.
  s->last_used_ms = now;
  return s;
}

// Reads a header of the form "Device <key>", the scheme in upper or lower case and blanks around
// the key removed: "device  k1 " gives "k1". Another scheme leaves the key empty, which matches no
// device.
DeviceRec* Cloud::UseDeviceKey(std::string_view authorization, Reply& refused) {
  std::string_view key;
  if (authorization.size() > 7 && json::KeysEqualFold(authorization.substr(0, 7), "Device ")) {
    key = authorization.substr(7);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  }
  // Runs with an empty key too, so a rule for every device key also answers requests that carry
  // none.
  if (const auto* r = RefusalFor(Refusal::kDeviceKey, std::string(key))) {
    refused = ErrorReply(r->status, r->code);
    return nullptr;
  }
  for (auto& d : st_.devices) {
    if (!key.empty() && d.key == key) return &d;
  }
  refused = ErrorReply(401, "unauthorized");
  return nullptr;
}

// Prefers the team of the device's last session, which Session records, as long as the user is
// still a member. Otherwise the user must have exactly one team: none gives 403, several give 409.
TeamRec* Cloud::DeviceTeam(DeviceRec& dev, Reply& refused) {
  if (!dev.team.empty()) {
    auto* t = FindTeam(dev.team);
    if (t && !RoleIn(*t, dev.email).empty()) return t;
  }
  auto teams = TeamsOf(dev.email);
  if (teams.empty()) {
    refused = ErrorReply(403, "no_team");
    return nullptr;
  }
  if (teams.size() > 1) {
    refused = ErrorReply(409, "choose_team");
    return nullptr;
  }
  return FindTeam(teams.front()->id);
}

// ---- the API ---------------------------------------------------------------------------------

Reply Cloud::Api(const ApiRequest& req) {
  ExpireCodes();
  const std::string& p = req.path;
  if (!KnownPath(p)) return ErrorReply(404, "not_found");

  bool get = p == "/v1/me";
  bool del_ok = p == "/v1/lanes";
  // /v1/me takes GET alone, the other paths POST, and /v1/lanes also DELETE.
  if (get ? req.method != "GET" : (req.method != "POST" && !(del_ok && req.method == "DELETE"))) {
    return ErrorReply(405, "method_not_allowed");
  }

  // The remaining paths do without a device key here: proxymap and heartbeat carry a token in the
  // body, the device calls come before there is a key, and events are open.
  bool device_auth = p == "/v1/me" || p == kSessionPath || p == "/v1/signout" || p == "/v1/lanes" ||
                     p == "/v1/diagnostics";
  DeviceRec* dev = nullptr;
  if (device_auth) {
    Reply refused;
    dev = UseDeviceKey(req.authorization, refused);
    if (!dev) return refused;
  }
  // Answered before the body is parsed, since a GET need not have one.
  if (p == "/v1/me") return Me(*dev);

  auto body = json::Parse(req.body);
  // Applies to signout as well, although its handler reads nothing from the body; "{}" is enough.
  if (!body || !body->is_object()) return ErrorReply(400, "bad_request");

  if (p == "/v1/proxymap") return ProxyMap(*body);
  if (p == "/v1/heartbeat") return HeartbeatCall(*body);
  if (p == "/v1/device/start") return DeviceStart(req, *body);
  if (p == "/v1/device/poll") return DevicePoll(*body);
  if (p == kSessionPath) return Session(*dev, *body);
  if (p == "/v1/signout") return Signout(*dev);
  if (p == "/v1/lanes") return req.method == "DELETE" ? LaneDelete(*dev, *body) : LaneAdd(*dev, *body);
  if (p == "/v1/diagnostics") return Diagnostics(*dev, *body);
  return Events(req, *body);
}

Reply Cloud::ProxyMap(const json::Value& body) {
  TokenBody b;
  if (!DecodeBody(body, b)) return ErrorReply(400, "bad_request");
  Reply refused;
  auto* s = UseToken(b.token, refused);
  if (!s) return refused;
  auto* team = FindTeam(s->team);
  json::Value lanes = json::Value::array();
  for (const auto& l : team->lanes) lanes.push_back(MapLane(l));
  return OkReply(json::Value{{"map_version", team->map_version}, {"lanes", std::move(lanes)}});
}

// Trades the token for a new one. The old one goes on working until the new one is first used or
// the grace time ends, so a lost reply does not lock the client out. If A was answered with B and
// A comes again, B is dropped and C is issued.
Reply Cloud::HeartbeatCall(const json::Value& body) {
  HeartbeatBody b;
  if (!DecodeBody(body, b)) return ErrorReply(400, "bad_request");
  Reply refused;
  auto* s = UseToken(b.token, refused);
  if (!s) return refused;
  // Copied, because the calls below erase and add sessions and s may then point elsewhere.
  std::string old = s->token, team_id = s->team, unused_successor = s->successor;
  // A repeat with the old token (its answer was lost): the token handed out then never got used.
  if (!unused_successor.empty()) DropSession(unused_successor);
  std::string fresh = IssueToken(team_id, old).token;
  // The records are linked both ways: predecessor lets UseToken drop the old token when the new
  // one arrives, and successor lets a repeat with the old one find the token to discard.
  FindSession(fresh)->predecessor = old;
  s = FindSession(old);
  s->successor = fresh;
  // Without a grace time the old token ends at once, and the link to it is cleared because there
  // is nothing left to drop.
  if (st_.settings.token_grace_ms == 0) {
    DropSession(old);
    FindSession(fresh)->predecessor.clear();
  } else if (s->retire_at_ms == 0) {
    // Set on the first exchange only, so repeats do not extend it. With a grace of 5000 ms an
    // exchange at 100000 ends the token at 105000, even if it is repeated at 104000.
    s->retire_at_ms = NowMs() + st_.settings.token_grace_ms;
  }

  auto* team = FindTeam(team_id);
  for (const auto& r : b.lanes) {
    // An empty exit_ip means nothing was measured and must not wipe the known address.
    if (r.exit_ip.empty()) continue;
    for (auto& l : team->lanes) {
      // No Bump here: MapLane does not show exit_ip, so the client's map is still right.
      if (l.phone_ip == r.phone_ip && l.exit_ip != r.exit_ip) l.exit_ip = r.exit_ip;
    }
  }
  json::Value kept = body;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    // Ignores case because the decoder does: a key written "Token" is accepted as the token and
    // has to be masked too.
    if (json::KeysEqualFold(it.key(), "token")) *it = kMask;
  }
  // One entry for each team; a new heartbeat replaces the last.
  heartbeats_[team_id] = Heartbeat{Time::Now().Rfc3339(), std::move(kept)};
  dirty_ = true;
  return OkReply(json::Value{{"token", fresh}, {"map_version", team->map_version}});
}

Reply Cloud::DeviceStart(const ApiRequest& req, const json::Value& body) {
  DeviceStartBody b;
  if (!DecodeBody(body, b)) return ErrorReply(400, "bad_request");
  DeviceCodeRec c;
  // FindCode returns the first match, so a repeated code would hide the later sign-in.
  do {
    c.code = UserCode();
  } while (FindCode(c.code));
  c.poll_secret = "ps_" + RandomHex(16);
  c.device_id = b.device_id;
  c.name = b.name;
  c.os = b.os;
  // The setting is in seconds and the record in milliseconds: 600 gives now plus 600000.
  c.expires_ms = NowMs() + st_.settings.device_expires_in * 1000;
  // A lifetime of 0 makes the code expired from the start, which lets a client's handling of
  // expiry be tried without waiting.
  if (st_.settings.device_expires_in == 0) c.state = "expired";
  st_.device_codes.push_back(c);
  dirty_ = true;
  return OkReply(json::Value{{"code", c.code},
                              {"poll_secret", c.poll_secret},
                              {"interval", st_.settings.device_interval},
                              {"expires_in", st_.settings.device_expires_in},
                              {"verification_uri_complete", req.site + "/device?code=" + c.code}});
}

Reply Cloud::DevicePoll(const json::Value& body) {
  DevicePollBody b;
  if (!DecodeBody(body, b)) return ErrorReply(400, "bad_request");
  auto* c = FindCode(b.code);
  // An unknown code and a wrong secret get the same answer, so a guess at a code does not show
  // whether it exists.
  if (b.code.empty() || !c || c->poll_secret != b.poll_secret) return ErrorReply(404, "unknown_code");
  if (c->state == "pending") return OkReply(json::Value{{"status", "pending"}});
  if (c->state == "denied") return ErrorReply(403, "denied");
  if (c->state == "expired") return ErrorReply(410, "expired");
  if (c->state == "used") return ErrorReply(410, "already_used");
  // Approved: the key is handed out once.
  c->state = "used";
  dirty_ = true;
  return OkReply(json::Value{{"status", "approved"}, {"device_key", c->device_key}, {"email", c->email}});
}

// The team ids listed here are the values Session accepts as org_id.
Reply Cloud::Me(DeviceRec& dev) {
  json::Value teams = json::Value::array();
  for (const auto* t : TeamsOf(dev.email)) teams.push_back(TeamJson(*t, RoleIn(*t, dev.email)));
  return OkReply(json::Value{{"email", dev.email}, {"teams", std::move(teams)}});
}

Reply Cloud::Session(DeviceRec& dev, const json::Value& body) {
  SessionBody b;
  if (!DecodeBody(body, b)) return ErrorReply(400, "bad_request");
  TeamRec* team = nullptr;
  if (!b.org_id.empty()) {
    team = FindTeam(b.org_id);
    // A team that does not exist and one the user is not in give the same reply.
    if (!team || RoleIn(*team, dev.email).empty()) return ErrorReply(403, "not_a_member");
  } else {
    auto teams = TeamsOf(dev.email);
    if (teams.empty()) return ErrorReply(403, "no_team");
    // The client is expected to ask again with org_id set.
    if (teams.size() > 1) return ErrorReply(409, "choose_team");
    team = FindTeam(teams.front()->id);
  }
  std::string email = dev.email, team_id = team->id, key = dev.key;
  std::string token = IssueToken(team_id, {}).token;
  // Remembers the choice for DeviceTeam, so later lane calls need not name a team. IssueToken has
  // already raised dirty_, which covers this change.
  for (auto& d : st_.devices)
    if (d.key == key) d.team = team_id;
  team = FindTeam(team_id);
  json::Value lanes = json::Value::array();
  for (const auto& l : team->lanes) lanes.push_back(AppLane(l));
  return OkReply(json::Value{{"token", token}, {"team", TeamJson(*team, RoleIn(*team, email))}, {"lanes", lanes}});
}

Reply Cloud::Signout(DeviceRec& dev) {
  // Copied because dev is itself a record in the container being erased from. Team tokens issued
  // to the device earlier stay valid.
  std::string key = dev.key;
  std::erase_if(st_.devices, [&](const DeviceRec& d) { return d.key == key; });
  dirty_ = true;
  return OkReply();
}

Reply Cloud::LaneAdd(DeviceRec& dev, const json::Value& body) {
  LaneAddBody b;
  if (!DecodeBody(body, b)) return ErrorReply(400, "bad_request");
  Reply refused;
  auto* team = DeviceTeam(dev, refused);
  if (!team) return refused;
  if (!IsIpv4(b.phone_ip)) return ErrorReply(400, "invalid_phone_ip");
  // Adding an address that is already there returns the existing lane with created false and
  // changes nothing, so a client can repeat the call. A different label or MAC in the repeat is
  // not taken over.
  for (const auto& l : team->lanes) {
    if (l.phone_ip == b.phone_ip) {
      return OkReply(json::Value{{"lane", AppLane(l)}, {"created", false}, {"status", LaneStatus(l)}});
    }
  }
  LaneRec l;
  l.lane = NextLane(*team);
  l.phone_ip = b.phone_ip;
  if (!b.phone_mac.empty()) l.phone_mac = b.phone_mac;
  if (!b.label.empty()) l.label = b.label;
  // Done before the lane joins the team, and before LaneStatus, which depends on the proxy it
  // finds.
  AssignPoolProxy(*team, l);
  team->next_lane = l.lane + 1;
  team->lanes.push_back(l);
  Bump(*team);
  logx::Info("devcloud: team {} added lane {} ({}), proxy {}", team->id, l.lane, l.phone_ip, Redacted(l.proxy_url));
  return OkReply(json::Value{{"lane", AppLane(l)}, {"created", true}, {"status", LaneStatus(l)}});
}

Reply Cloud::LaneDelete(DeviceRec& dev, const json::Value& body) {
  LaneDeleteBody b;
  if (!DecodeBody(body, b) || !b.lane) return ErrorReply(400, "bad_request");
  Reply refused;
  auto* team = DeviceTeam(dev, refused);
  if (!team) return refused;
  // next_lane is left alone, so the number is not given to another lane later.
  auto n = std::erase_if(team->lanes, [&](const LaneRec& l) { return l.lane == *b.lane; });
  if (n == 0) return ErrorReply(404, "no_such_lane");
  Bump(*team);
  logx::Info("devcloud: team {} removed lane {}", team->id, *b.lane);
  return OkReply();
}

Reply Cloud::Diagnostics(DeviceRec& dev, const json::Value& body) {
  DiagBody b;
  if (!DecodeBody(body, b)) return ErrorReply(400, "bad_request");
  // Ids run D-000001, D-000002 and so on, and keep counting when old entries are dropped.
  // Diagnostics are not part of State, so dirty_ is not raised.
  std::string id = fmt::format("D-{:06d}", next_diag_++);
  diagnostics_.push_back(json::Value{{"id", id},
                                     {"at", Time::Now().Rfc3339()},
                                     {"email", dev.email},
                                     {"device_id", dev.device_id},
                                     {"version", b.version},
                                     {"os_version", b.os_version},
                                     {"note", b.note},
                                     {"logs", b.logs}});
  if (diagnostics_.size() > kMaxDiagnostics) diagnostics_.erase(diagnostics_.begin());
  return OkReply(json::Value{{"id", id}});
}

Reply Cloud::Events(const ApiRequest& req, const json::Value& body) {
  EventsBody b;
  if (!DecodeBody(body, b)) return ErrorReply(400, "bad_request");
  // Events are taken from anyone, as a health channel must; the batch notes who sent it.
  std::string auth = "none", who;
  if (!req.authorization.empty()) {
    Reply ignored;
    // A key that fails the check does not fail the call; the batch is then noted by its token or
    // as "none".
    if (auto* d = UseDeviceKey(req.authorization, ignored)) {
      auth = "device";
      who = d->email;
    }
  }
  if (auth == "none" && !b.token.empty()) {
    // Looks the token up without UseToken, so sending events neither counts as a use nor drops the
    // predecessor of a token just issued.
    if (auto* s = FindSession(b.token)) {
      auth = "token";
      who = s->team;
    }
  }
  batches_.push_back(json::Value{{"received_at", Time::Now().Rfc3339()},
                                 {"source", b.source},
                                 {"version", b.version},
                                 {"os_version", b.os_version},
                                 {"device_id", b.device_id},
                                 {"auth", auth},
                                 {"from", who},
                                 {"events", b.events}});
  if (batches_.size() > kMaxBatches) batches_.erase(batches_.begin());
  return OkReply();
}

// ---- test controls ---------------------------------------------------------------------------

std::optional<Reply> Cloud::Control(std::string_view name, const json::Value& body) {
  ExpireCodes();
  Args a{body, {}};
  // Finds the team a control is meant for; with exactly one team the argument may be left out. On
  // null, err holds the reply.
  auto team_arg = [&](Reply& err) -> TeamRec* {
    auto id = a.Str("team");
    // Must come before the test for a missing id: a team of the wrong type also gives nullopt and
    // would otherwise pick the single team.
    if (!a.err.empty()) {
      err = ControlError(400, "bad_request", a.err);
      return nullptr;
    }
    if (!id) {
      if (st_.teams.size() == 1) return &st_.teams.front();
      err = ControlError(400, "bad_request", "team is needed when there is not exactly one team");
      return nullptr;
    }
    auto* t = FindTeam(*id);
    if (!t) err = ControlError(404, "no_such_team", fmt::format("no team {}", tw::Quote(*id)));
    return t;
  };

  if (name == "device/approve") return ApproveOrDeny(body, "approved");
  if (name == "device/deny") return ApproveOrDeny(body, "denied");
  if (name == "device/expire") return ApproveOrDeny(body, "expired");
  if (name == "session") {
    Reply err;
    auto* t = team_arg(err);
    if (!t) return err;
    std::string id = t->id;
    // Issues a token without a device or a sign-in, through the same call Session uses.
    std::string token = IssueToken(id, {}).token;
    return OkReply(json::Value{{"token", token}, {"team", id}, {"map_version", FindTeam(id)->map_version}});
  }
  if (name == "lane") return LaneControl(body);
  if (name == "lane/remove") return LaneRemove(body);
  if (name == "bump") {
    Reply err;
    auto* t = team_arg(err);
    if (!t) return err;
    Bump(*t);
    return OkReply(json::Value{{"team", t->id}, {"map_version", t->map_version}});
  }
  if (name == "refuse") return Refuse(body);
  if (name == "refuse/clear") {
    refusals_.clear();
    return OkReply(json::Value{{"refusals", 0}});
  }
  if (name == "heartbeats") {
    auto id = a.Str("team");
    if (!a.err.empty()) return ControlError(400, "bad_request", a.err);
    json::Value out = json::Value::object();
    for (const auto& [team, hb] : heartbeats_) {
      if (id && *id != team) continue;
      out[team] = json::Value{{"at", hb.at}, {"body", hb.body}};
    }
    return OkReply(json::Value{{"teams", std::move(out)}});
  }
  if (name == "events") {
    json::Value batches = json::Value::array();
    for (const auto& b : batches_) batches.push_back(b);
    return OkReply(json::Value{{"batches", std::move(batches)}});
  }
  if (name == "diagnostics") {
    json::Value all = json::Value::array();
    for (const auto& d : diagnostics_) all.push_back(d);
    return OkReply(json::Value{{"diagnostics", std::move(all)}});
  }
  if (name == "state") return Overview();
  if (name == "settings") {
    // Works on a copy, so a body that fails to decode or holds a negative value leaves the current
    // settings untouched.
    Settings s = st_.settings;
    if (auto st = json::DecodeValueInto(body, s); !st) return ControlError(400, "bad_request", st.error().message());
    if (s.device_interval < 0 || s.device_expires_in < 0 || s.token_grace_ms < 0) {
      return ControlError(400, "bad_request", "settings must not be negative");
    }
    st_.settings = s;
    dirty_ = true;
    return OkReply(json::ToValue(st_.settings));
  }
  // An unknown name is left to the caller to answer.
  return std::nullopt;
}

// Shared by the controls and DevicePage. "approved" also creates the device and its key, which the
// device collects with its next poll.
Reply Cloud::ApproveOrDeny(const json::Value& body, std::string_view to) {
  Args a{body, {}};
  auto code = a.Str("code");
  auto email = a.Str("email");
  if (!a.err.empty()) return ControlError(400, "bad_request", a.err);
  if (!code) return ControlError(400, "bad_request", "code is needed");
  auto* c = FindCode(*code);
  if (!c) return ControlError(404, "unknown_code", fmt::format("no sign-in with code {}", tw::Quote(*code)));
  // A code is decided once, so a second approval cannot create a second key.
  if (c->state != "pending") {
    return ControlError(409, "not_pending", fmt::format("the sign-in is {}", c->state));
  }
  c->state = std::string(to);
  if (to == "approved") {
    // An e-mail that is missing or empty falls back to the first user, and to the built-in address
    // when there are no users.
    std::string who = email && !email->empty() ? *email
                      : st_.users.empty()       ? std::string("dev@tarnwick.test")
                                                : st_.users.front().email;
    c->email = who;
    c->device_key = "dk_" + RandomHex(20);
    DeviceRec d{c->device_key, who, c->device_id, c->name, c->os, "", NowMs()};
    std::string code_copy = c->code;
    // The device needs a user record: when a saved state is read again, Complete drops devices
    // whose e-mail is unknown.
    EnsureUser(who);
    st_.devices.push_back(std::move(d));
    logx::Info("devcloud: sign-in {} approved for {}", code_copy, who);
    c = FindCode(code_copy);
  }
  dirty_ = true;
  return OkReply(json::Value{{"code", c->code}, {"state", c->state}, {"email", c->email}});
}

// Changes a lane or adds one, found by number or else by phone_ip. Unlike LaneAdd it takes the
// proxy from the arguments and not from the pool.
Reply Cloud::LaneControl(const json::Value& body) {
  Args a{body, {}};
  auto team_id = a.Str("team");
  auto number = a.Num("lane");
  auto phone_ip = a.Str("phone_ip");
  if (!a.err.empty()) return ControlError(400, "bad_request", a.err);
  TeamRec* team = nullptr;
  if (team_id) {
    team = FindTeam(*team_id);
    if (!team) return ControlError(404, "no_such_team", fmt::format("no team {}", tw::Quote(*team_id)));
  } else if (st_.teams.size() == 1) {
    team = &st_.teams.front();
  } else {
    return ControlError(400, "bad_request", "team is needed when there is not exactly one team");
  }
  if (phone_ip && !IsIpv4(*phone_ip)) return ControlError(400, "invalid_phone_ip", "phone_ip must be IPv4");

  LaneRec* lane = nullptr;
  for (auto& l : team->lanes) {
    // A given number decides; phone_ip is used for the search only without one, since with a
    // number it may be the lane's new address.
    if ((number && l.lane == *number) || (!number && phone_ip && l.phone_ip == *phone_ip)) lane = &l;
  }
  if (lane && number && phone_ip && lane->phone_ip != *phone_ip) {
    for (const auto& l : team->lanes) {
      if (&l != lane && l.phone_ip == *phone_ip) {
        return ControlError(409, "conflict", fmt::format("phone_ip {} belongs to lane {}", *phone_ip, l.lane));
      }
    }
  }
  bool created = false;
  if (!lane) {
    if (!phone_ip) return ControlError(404, "no_such_lane", "no such lane; give phone_ip to add one");
    if (number && *number <= 0) return ControlError(400, "bad_request", "lane must be positive");
    LaneRec l;
    l.lane = number ? *number : NextLane(*team);
    l.phone_ip = *phone_ip;
    // A chosen number pushes the counter past it: adding lane 10 makes the next automatic one 11.
    team->next_lane = std::max(team->next_lane, l.lane + 1);
    team->lanes.push_back(l);
    lane = &team->lanes.back();
    created = true;
  }
  if (phone_ip) lane->phone_ip = *phone_ip;
  // Present keys set, null clears, absent keys stay.
  auto opt_field = [&](const char* key, std::optional<std::string>& field) {
    if (!a.Has(key)) return;
    auto v = a.Str(key);
    // An empty string clears the field just as null does.
    field = v && !v->empty() ? v : std::nullopt;
  };
  opt_field("label", lane->label);
  opt_field("country", lane->country);
  opt_field("phone_mac", lane->phone_mac);
  if (a.Has("proxy_url")) {
    auto before = lane->proxy_url;
    opt_field("proxy_url", lane->proxy_url);
    // The id follows the URL: cleared with it, renewed when it changes and kept when the same URL
    // is sent again, so a new proxy_id tells the app that the proxy is another one.
    if (!lane->proxy_url) {
      lane->proxy_id.reset();
    } else if (lane->proxy_url != before || !lane->proxy_id) {
      lane->proxy_id = st_.next_proxy_id++;
    }
  }
  if (!a.err.empty()) return ControlError(400, "bad_request", a.err);
  Bump(*team);
  logx::Info("devcloud: team {} lane {} ({}) {}, proxy {}, map v{}", team->id, lane->lane, lane->phone_ip,
             created ? "added" : "changed", Redacted(lane->proxy_url), team->map_version);
  json::Value l = AppLane(*lane);
  // AppLane leaves the URL out; it is added in full here, while Overview shows it redacted.
  l["proxy_url"] = NullOr(lane->proxy_url);
  return OkReply(json::Value{{"lane", std::move(l)}, {"created", created}, {"map_version", team->map_version}});
}

Reply Cloud::LaneRemove(const json::Value& body) {
  Args a{body, {}};
  auto team_id = a.Str("team");
  auto number = a.Num("lane");
  auto phone_ip = a.Str("phone_ip");
  if (!a.err.empty()) return ControlError(400, "bad_request", a.err);
  if (!number && !phone_ip) return ControlError(400, "bad_request", "lane or phone_ip is needed");
  TeamRec* team = team_id ? FindTeam(*team_id) : (st_.teams.size() == 1 ? &st_.teams.front() : nullptr);
  if (!team) return ControlError(404, "no_such_team", "name an existing team");
  auto n = std::erase_if(team->lanes, [&](const LaneRec& l) {
    // If both are given, the number decides and phone_ip is ignored.
    return number ? l.lane == *number : l.phone_ip == *phone_ip;
  });
  if (n == 0) return ControlError(404, "no_such_lane", "no such lane");
  Bump(*team);
  logx::Info("devcloud: team {} lane removed, map v{}", team->id, team->map_version);
  return OkReply(json::Value{{"team", team->id}, {"map_version", team->map_version}});
}

// Sets up a refusal that UseToken or UseDeviceKey then applies until refuse/clear or a reset. A
// given token goes before a device key, and either before "every".
Reply Cloud::Refuse(const json::Value& body) {
  Args a{body, {}};
  auto token = a.Str("token");
  auto key = a.Str("device_key");
  auto every = a.Str("every");
  auto status = a.Num("status");
  auto code = a.Str("error");
  if (!a.err.empty()) return ControlError(400, "bad_request", a.err);
  Refusal r;
  if (token && !token->empty()) {
    r.kind = Refusal::kToken;
    r.value = *token;
  } else if (key && !key->empty()) {
    r.kind = Refusal::kDeviceKey;
    r.value = *key;
  } else if (every && (*every == "token" || *every == "device_key")) {
    // value stays empty, which is how RefusalFor knows a rule for the whole kind.
    r.kind = *every == "token" ? Refusal::kToken : Refusal::kDeviceKey;
  } else {
    return ControlError(400, "bad_request", "give token, device_key, or every (\"token\" or \"device_key\")");
  }
  r.status = static_cast<int>(status.value_or(401));
  if (r.status < 400 || r.status > 599) return ControlError(400, "bad_request", "status must be 400 to 599");
  r.code = code && !code->empty() ? *code
           : r.status == 401      ? "unauthorized"
           : r.status == 403      ? "forbidden"
                                  : "refused";
  // A rule with the same kind and value is replaced. RefusalFor returns the first exact match, so
  // an older one left in the list would hide the new status.
  std::erase_if(refusals_, [&](const Refusal& x) { return x.kind == r.kind && x.value == r.value; });
  refusals_.push_back(r);
  return OkReply(json::Value{{"refusals", refusals_.size()}});
}

// Sessions and devices appear as counts, and codes without their poll_secret, so the reply holds
// no tokens or keys.
Reply Cloud::Overview() const {
  json::Value users = json::Value::array();
  for (const auto& u : st_.users) users.push_back(u.email);
  json::Value teams = json::Value::array();
  for (const auto& t : st_.teams) {
    json::Value lanes = json::Value::array();
    for (const auto& l : t.lanes) {
      json::Value v = AppLane(l);
      v["proxy_url"] = l.proxy_url ? json::Value(proxy::RedactURL(*l.proxy_url)) : json::Value(nullptr);
      lanes.push_back(std::move(v));
    }
    json::Value members = json::Value::array();
    for (const auto& m : t.members) members.push_back(json::Value{{"email", m.email}, {"role", m.role}});
    auto sessions = std::count_if(st_.sessions.begin(), st_.sessions.end(), [&](const SessionRec& s) { return s.team == t.id; });
    teams.push_back(json::Value{{"id", t.id},
                                {"name", t.name},
                                {"map_version", t.map_version},
                                {"members", std::move(members)},
                                {"lanes", std::move(lanes)},
                                {"sessions", sessions}});
  }
  json::Value codes = json::Value::array();
  for (const auto& c : st_.device_codes) {
    codes.push_back(json::Value{{"code", c.code}, {"state", c.state}, {"name", c.name}, {"email", c.email},
                                {"expires_at", Rfc3339Ms(c.expires_ms)}});
  }
  return OkReply(json::Value{{"users", std::move(users)},
                              {"teams", std::move(teams)},
                              {"device_codes", std::move(codes)},
                              {"devices", st_.devices.size()},
                              {"settings", json::ToValue(st_.settings)}});
}

// ---- the sign-in page ------------------------------------------------------------------------

Cloud::Page Cloud::DevicePage(std::string_view method, std::string_view query, std::string_view form) {
  ExpireCodes();
  // Puts title and content into the HTML as they are, so text from requests or records must go
  // through HtmlEscape before it gets here.
  auto page = [](int status, std::string_view title, std::string content) {
    return Page{status, fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>devcloud: {}</title>"
                                    "</head><body style=\"font-family:sans-serif;max-width:32em;margin:3em auto\">"
                                    "<h1>{}</h1>{}</body></html>\n",
                                    title, title, content)};
  };
  if (method == "POST") {
    auto f = FormValues(form);
    auto* c = FindCode(f["code"]);
    if (!c) return page(404, "Unknown code", "<p>No sign-in has this code.</p>");
    json::Value args{{"code", c->code}, {"email", f["email"]}};
    // Anything other than "approve", a missing action included, denies the sign-in.
    bool approve = f["action"] == "approve";
    Reply r = ApproveOrDeny(args, approve ? "approved" : "denied");
    // A refused ApproveOrDeny has changed nothing, so c still points to the code and shows the
    // state that stood in the way.
    if (r.status != 200) {
      return page(r.status, "Not signed in", "<p>This sign-in is " + HtmlEscape(c->state) + ".</p>");
    }
    return page(200, approve ? "Signed in" : "Sign-in denied", "<p>You can close this page and return to the app.</p>");
  }
  if (method != "GET" && method != "HEAD") return page(405, "Method not allowed", "");
  auto q = FormValues(query);
  auto* c = FindCode(q["code"]);
  if (!c) return page(404, "Unknown code", "<p>No sign-in has this code.</p>");
  if (c->state != "pending") return page(409, "Not pending", "<p>This sign-in is " + HtmlEscape(c->state) + ".</p>");
  // Suggests the same address that ApproveOrDeny falls back to, so clearing the input and keeping
  // the suggestion lead to the same user.
  std::string who = st_.users.empty() ? "dev@tarnwick.test" : st_.users.front().email;
  // The form posts back to this method: the hidden code, the e-mail and the pressed button's
  // action are the three values the POST branch reads. Showing the page changes no sign-in.
  return page(200, "Sign in " + HtmlEscape(c->name.empty() ? "a computer" : c->name),
              "<p>Check that the app shows the code <b>" + HtmlEscape(c->code) +
                  "</b>.</p><form method=\"post\" action=\"/device\"><input type=\"hidden\" name=\"code\" value=\"" +
                  HtmlEscape(c->code) + "\"><p><label>E-mail <input name=\"email\" value=\"" + HtmlEscape(who) +
                  "\"></label></p><p><button name=\"action\" value=\"approve\">Approve</button> "
                  "<button name=\"action\" value=\"deny\">Deny</button></p></form>");
}

}  // namespace tw::devcloud
