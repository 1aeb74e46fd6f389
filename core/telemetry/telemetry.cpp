#include "core/telemetry/telemetry.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cctype>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include "core/base/lines.h"

namespace tw::telemetry {

namespace {

std::string StripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Time NowUtc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto sec = ns / 1000000000;
  auto frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  return Time::FromUnix(sec, static_cast<std::int32_t>(frac), 0);
}

std::string FoldKey(std::string_view code, std::string_view detail) {
  std::string k(code);
  k += '\0';
  k += detail;
  return k;
}

// A match a rule may still turn down (`groups[0]` is the whole match).
using Accept = bool (*)(const re2::StringPiece* groups);

struct Rule {
  Rule(const char* pattern, const char* rw, Accept a) : re(pattern), rewrite(rw), accept(a) {}
  RE2 re;
  std::string rewrite;  // RE2 rewrite syntax: \1 is the first group
  Accept accept;
};

bool HasDigit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A compressed IPv6 address has a digit or brackets: "std::" or "bad::add" in a C++ name is no address.
bool LooksLikeIp6(const re2::StringPiece* g) {
  std::string_view m(g[0].data(), g[0].size());
  return HasDigit(m) || m.find('[') != std::string_view::npos;
}

// The name before ":port" ends in a label that starts with a letter (not a date, time or count)
// and is no source file ("engine.cpp:97" in a crash report).
bool LooksLikeHostPort(const re2::StringPiece* g) {
  std::string_view name(g[2].data(), g[2].size());
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  auto dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last.empty() || !std::isalpha(static_cast<unsigned char>(last.front()))) return false;
  if (dot == std::string_view::npos) return true;
  static constexpr std::array<std::string_view, 16> kFileTypes = {
      "c", "cc", "cpp", "cxx", "h", "hpp", "mm", "m", "ts", "tsx", "js", "py", "go", "rs", "json", "log"};
  std::string lower;
  for (char c : last) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kFileTypes.begin(), kFileTypes.end(), lower) == kFileTypes.end();
}

// Only a dotted name after "dial" or "lookup" ("dial failed" stays).
bool HasDot(const re2::StringPiece* g) { return std::string_view(g[2].data(), g[2].size()).find('.') != std::string_view::npos; }

// Credentials first, so that the address and host rules below never split one; then addresses;
// then names; then home folders.
const std::deque<Rule>& Rules() {
  static const std::deque<Rule> kR = [] {
    std::deque<Rule> r;
    auto add = [&r](const char* pattern, const char* rewrite, Accept accept = nullptr) {
      r.emplace_back(pattern, rewrite, accept);
    };
    // User information in a URL, up to the last "@" of the authority; the scheme stays.
    add(R"re((?i)([a-z][a-z0-9+.-]*://)[^\s/?#]+@)re", R"re(\1***@)re");
    // Authorization headers (Bearer, Device, Basic, ...) and bearer tokens on their own.
    add(R"re((?i)(\bauthorization"?\s*[:=]\s*"?(?:(?:bearer|device|basic|digest|token)\s+)?)[^\s",;]+)re", R"re(\1***)re");
    add(R"re((?i)(\bbearer\s+)[A-Za-z0-9._~+/=-]+)re", R"re(\1***)re");
    // JSON credentials, also inside a quoted text ("token":"...", \"secret\":\"...\").
    add(R"re((?i)("[a-z0-9_.-]*(?:token|secret|password|passwd|key)"\s*:\s*)"(?:[^"\\]|\\.)*")re", R"re(\1"***")re");
    add(R"re((?i)(\\"[a-z0-9_.-]*(?:token|secret|password|passwd|key)\\"\s*:\s*)\\"(?:[^"\\]|\\[^"])*\\")re",
        R"re(\1\\"***\\")re");
    // user:password@ without a scheme.
    add(R"re((^|[\s(\[<>"'=,;])[^\s/@:"'<>()\[\]]+:[^\s/@"'<>]+@)re", R"re(\1***@)re");
    add(R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})re", "<email>");
    // Compressed IPv6 ("::"), with a zone, in brackets with a port; before the MAC rule, which
    // would take its last six groups.
    add(R"re((?i)\[?(?:\b[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})?::(?:(?:[0-9a-f]{1,4}:){0,5}(?:\d{1,3}\.){3}\d{1,3}\b|[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}\b)?(?:%[0-9a-z_.-]+)?(?:\](?::\d+)?)?)re",
        "<ip6>", LooksLikeIp6);
    add(R"re((?i)\b(?:[0-9a-f]{1,2}[:-]){5}[0-9a-f]{1,2}\b)re", "<mac>");
    add(R"re(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b)re", "<ip>");
    add(R"re((?i)\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b)re", "<ip6>");
    // Any name a phone or a proxy setting brings: the host of a URL, a name with a port (before the
    // listed domains, which would leave the rest of "a.com.b.se:443"), the listed domains, and the
    // names in the engine's and the dialers' own lines.
    add(R"re((?i)([a-z][a-z0-9+.-]*://(?:\*\*\*@)?)[^\s/?#:<>\[\]"'@*\x00-\x1f]+(?::\d+)?)re", R"re(\1<host>)re");
    add(R"re((?i)(^|[\s(\[<>"'=,;])([a-z0-9_-]+(?:\.[a-z0-9_-]+)*\.?):\d{1,5}\b)re", R"re(\1<host>)re", LooksLikeHostPort);
    add(R"re((?i)\b(?:[a-z0-9-]+\.)+(?:com|net|org|io|xyz|co|app|dev|me|tv|gg|ai|us|uk|de|fr|ru|cn|jp|info|biz|live|cloud|link)\b(?::\d+)?)re",
        "<host>");
    add(R"re((?i)(\b(?:dial|lookup)\s+)([a-z0-9_][a-z0-9_.-]*[a-z0-9_]))re", R"re(\1<host>)re", HasDot);
    add(R"re((refuse \S+ → )[^\s(<]+)re", R"re(\1<host>)re");
    add(R"re((dns: )\S+( not answered))re", R"re(\1<host>\2)re");
    add(R"re((?i)(host header )"[^"]*")re", R"re(\1"<host>")re");
    // Credential-like settings keep their name: quoted values whole, "password: x" as well.
    add(R"re((?i)(password|passwd|pass|token|key|secret)=(?:"[^"]*"|'[^']*'))re", R"re(\1=***)re");
    add(R"re((?i)(password|passwd|pass|token|key|secret)=\S+)re", R"re(\1=***)re");
    add(R"re((?i)(\b(?:password|passwd|passphrase|secret)\s*(?::|\s=)\s*)(?:"[^"]*"|'[^']*'|[^\s"']+))re", R"re(\1***)re");
    add(R"re(/Users/[^/\s]+)re", "/Users/<user>");
    add(R"re(/home/[^/\s]+)re", "/home/<user>");
    return r;
  }();
  return kR;
}

// Every match `accept` allows is rewritten; a turned-down one is passed over by one byte, so that
// a match starting inside it is still found.
std::string ReplaceAccepted(const std::string& in, const Rule& rule) {
  const int n = rule.re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(n));
  std::string out;
  std::size_t pos = 0;
  while (pos <= in.size() && rule.re.Match(in, pos, in.size(), RE2::UNANCHORED, g.data(), n)) {
    auto start = static_cast<std::size_t>(g[0].data() - in.data());
    auto end = start + g[0].size();
    if (g[0].empty() || !rule.accept(g.data())) {
      out.append(in, pos, start + 1 - pos);
      pos = start + 1;
      continue;
    }
    out.append(in, pos, start - pos);
    rule.re.Rewrite(&out, rule.rewrite, g.data(), n);
    pos = end;
  }
  if (pos < in.size()) out.append(in, pos, std::string::npos);
  return out;
}

bool NameByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Stands in for the i-th kept name while the rules run: control bytes no rule matches.
std::string Placeholder(std::size_t i) { return "\x01" + std::string(i + 1, '\x02') + "\x01"; }

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Whether `text` holds `host` at `i` as a whole name, not as a part of a longer one.
bool WholeNameAt(std::string_view text, std::size_t i, std::string_view host) {
  if (i + host.size() > text.size() || !SameTextIgnoringCase(text.substr(i, host.size()), host)) return false;
  if (i > 0 && (NameByte(text[i - 1]) || text[i - 1] == '.')) return false;
  std::size_t end = i + host.size();
  if (end == text.size()) return true;
  if (NameByte(text[end])) return false;
  return !(text[end] == '.' && end + 1 < text.size() && NameByte(text[end + 1]));
}

// Replaces each kept name by a placeholder; `found` gets the texts as they were written.
std::string Protect(std::string_view text, const std::vector<std::string>& keep, std::vector<std::string>& found) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto host = std::find_if(keep.begin(), keep.end(),
                             [&](const std::string& h) { return !h.empty() && WholeNameAt(text, i, h); });
    if (host == keep.end()) {
      out += text[i++];
      continue;
    }
    out += Placeholder(found.size());
    found.emplace_back(text.substr(i, host->size()));
    i += host->size();
  }
  return out;
}

std::string Restore(std::string text, const std::vector<std::string>& found) {
  for (std::size_t k = found.size(); k-- > 0;) {
    const std::string ph = Placeholder(k);
    if (auto at = text.find(ph); at != std::string::npos) text.replace(at, ph.size(), found[k]);
  }
  return text;
}

// The value of KEY= in os-release text: quotes removed, "" when missing.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  std::string out;
  ForEachLine(text, [&](std::string_view line) {
    line = TrimSpace(line);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') return true;
    auto v = TrimSpace(line.substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    // Shell quoting: a backslash keeps the next character.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return false;
  });
  return out;
}

}  // namespace

Reporter::Reporter(std::string url, std::string source, std::string version, std::string os_version)
    : source_(std::move(source)),
      version_(std::move(version)),
      os_version_(std::move(os_version)),
      url_(std::move(url)) {}

std::shared_ptr<Reporter> New(std::string_view url, std::string source, std::string version,
                              std::optional<std::string> os_version) {
  return std::make_shared<Reporter>(StripTrailingSlashes(url), std::move(source), std::move(version),
                                    os_version ? std::move(*os_version) : OSVersion());
}

void Reporter::SetEnabled(bool on) {
  enabled_.store(on);
  if (!on) {
    std::lock_guard lock(mu_);
    q_.clear();
  }
}

void Reporter::ReportN(std::string_view code, std::string_view detail, std::int64_t n) {
  if (!Enabled() || n <= 0) return;
  std::string scrubbed = Scrub(detail, kMaxDetail);
  std::lock_guard lock(mu_);
  for (auto& e : q_) {
    if (e.code == code && e.detail == scrubbed) {
      constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
      e.count = e.count > kMax - n ? kMax : e.count + n;
      return;
    }
  }
  if (q_.size() >= kMaxQueue) return;
  q_.push_back(Event{std::string(code), std::move(scrubbed), n, NowUtc()});
}

Status Reporter::Flush(const Auth& auth, const httpc::Context& ctx) {
  if (!Enabled()) return Ok();
  std::vector<Event> batch;
  std::string url;
  {
    std::lock_guard lock(mu_);
    auto n = std::min(q_.size(), kBatch);
    batch.assign(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(n));
    url = url_;
  }
  if (batch.empty()) return Ok();

  json::Value body = json::Value::object();
  body["source"] = source_;
  body["version"] = version_;
  body["os_version"] = os_version_;
  body["device_id"] = auth.device_id;
  body["token"] = auth.token.Reveal();
  body["events"] = json::ToValue(batch);

  std::vector<std::string> headers;
  if (!auth.device_key.empty()) headers.push_back("Authorization: Device " + auth.device_key.Reveal());
  auto answer = httpc::PostJSON(url + "/v1/events", json::Dump(body), headers, kRequestTimeout, ctx);
  if (!answer) return std::move(answer).error();
  if (answer->status < 200 || answer->status > 299) return Errorf("events: {}", answer->status);

  std::map<std::string, std::int64_t> sent;
  for (const auto& e : batch) sent[FoldKey(e.code, e.detail)] = e.count;
  std::lock_guard lock(mu_);
  std::vector<Event> kept;
  kept.reserve(q_.size());
  for (auto& e : q_) {
    auto it = sent.find(FoldKey(e.code, e.detail));
    if (it == sent.end()) {
      kept.push_back(std::move(e));
    } else if (e.count > it->second) {
      e.count -= it->second;
      kept.push_back(std::move(e));
    }
  }
  q_ = std::move(kept);
  return Ok();
}

std::string Reporter::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

void Reporter::SetURL(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

std::vector<Event> Reporter::Pending() const {
  std::lock_guard lock(mu_);
  return q_;
}

std::string Scrub(std::string_view text, std::size_t max) { return Scrub(text, max, {}); }

std::string Scrub(std::string_view text, std::size_t max, const std::vector<std::string>& keep_hosts) {
  if (max <= std::numeric_limits<std::size_t>::max() / 2 && text.size() > 2 * max) text = text.substr(0, 2 * max);
  std::vector<std::string> kept;
  std::string out = keep_hosts.empty() ? std::string(text) : Protect(text, keep_hosts, kept);
  for (const auto& r : Rules()) {
    if (r.accept != nullptr) {
      out = ReplaceAccepted(out, r);
    } else {
      RE2::GlobalReplace(&out, r.re, r.rewrite);
    }
  }
  if (!kept.empty()) out = Restore(std::move(out), kept);
  if (out.size() > max) out.resize(max);
  return out;
}

std::string HostOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

std::string OSVersionFor(Platform platform, Runner& runner, const std::string& os_release) {
  if (platform == Platform::kDarwin) {
    auto r = runner.Run(Command{.argv = {"/usr/bin/sw_vers", "-productVersion"}});
    if (!r.Ok()) return "macOS";
    return "macOS " + std::string(TrimSpace(r.out));
  }
  std::ifstream in(os_release);
  if (!in) return "Linux";
  std::stringstream ss;
  ss << in.rdbuf();
  auto name = OsReleaseValue(ss.str(), "PRETTY_NAME");
  return name.empty() ? "Linux" : name;
}

std::string OSVersion() {
  SystemRunner runner;
  return OSVersionFor(ThisPlatform(), runner);
}

}  // namespace tw::telemetry
