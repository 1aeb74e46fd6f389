#include "core/telemetry/telemetry.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <array>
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

struct Rule {
  RE2 re;
  std::string rewrite;  // RE2 rewrite syntax: \1 is the first group
};

const std::array<Rule, 8>& Rules() {
  static const std::array<Rule, 8> kR{{
      {RE2(R"((?i)([a-z][a-z0-9+.-]*://)[^\s/@]+@)"), R"(\1***@)"},
      {RE2(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"), "<email>"},
      {RE2(R"((?i)\b(?:[0-9a-f]{1,2}[:-]){5}[0-9a-f]{1,2}\b)"), "<mac>"},
      {RE2(R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b)"), "<ip>"},
      {RE2(R"((?i)\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b)"), "<ip6>"},
      {RE2(R"((?i)\b(?:[a-z0-9-]+\.)+(?:com|net|org|io|xyz|co|app|dev|me|tv|gg|ai|us|uk|de|fr|ru|cn|jp|info|biz|live|cloud|link)\b(?::\d+)?)"),
       "<host>"},
      {RE2(R"((?i)(password|passwd|pass|token|key|secret)=\S+)"), R"(\1=***)"},
      {RE2(R"(/Users/[^/\s]+)"), "/Users/<user>"},
  }};
  return kR;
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

std::string Scrub(std::string_view text, std::size_t max) {
  if (max <= std::numeric_limits<std::size_t>::max() / 2 && text.size() > 2 * max) text = text.substr(0, 2 * max);
  std::string out(text);
  for (const auto& r : Rules()) RE2::GlobalReplace(&out, r.re, r.rewrite);
  if (out.size() > max) out.resize(max);
  return out;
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
