/*
 * Reads the helper's environment variables over a set of defaults and checks them. LoadSettings
 * takes the defaults by value, overwrites a field only when its variable is set and not empty, and
 * returns that copy at the end. The first invalid value ends it with an error, so a caller never
 * gets half-applied settings. Durations go through ParseDuration and lists through SplitList.
 */
#include "helper/settings.h"

#include <charconv>

#include "core/base/format.h"
#include "core/base/lines.h"

namespace tw::helper {

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  std::string_view s = TrimSpace(text);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // What follows the digits is the unit, taken exactly: "15s" gives s, while "15 s" leaves a space
  // in front and is refused.
  std::string_view unit(end, s.data() + s.size() - end);
  if (ec != std::errc() || n <= 0) return Errorf("invalid duration {}", Quote(text));
  std::int64_t scale = 0;
  if (unit == "ms") scale = 1;
  else if (unit == "s" || unit.empty()) scale = 1000;
  else if (unit == "m") scale = 60'000;
  else return Errorf("invalid duration {}", Quote(text));
  // Checked by division, before the product could overflow: for minutes the largest n is
  // 153722867280912.
  if (n > INT64_MAX / scale) return Errorf("invalid duration {}", Quote(text));
  return std::chrono::milliseconds(n * scale);
}

namespace {

// Blank items are dropped: "a, ,b" gives a and b, and "," gives an empty list, which stands for
// the built-in defaults.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = TrimSpace(s.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

Result<Settings> LoadSettings(Settings s, const std::function<const char*(const char*)>& getenv) {
  auto value = [&](const char* name) -> std::optional<std::string_view> {
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string_view(v);
  };
  auto duration = [&](const char* name, std::chrono::milliseconds& out) -> tw::Status {
    if (auto v = value(name)) {
      auto d = ParseDuration(*v);
      if (!d) return Wrap(std::move(d).error(), name);
      out = *d;
    }
    return Ok();
  };
  if (auto v = value("TARNWICK_CLOUD_URL")) s.api_url = std::string(*v);
  if (auto st = duration("TARNWICK_HEARTBEAT_INTERVAL", s.heartbeat_interval); !st) return st.error();
  if (auto st = duration("TARNWICK_EXIT_CHECK_INTERVAL", s.exit_check_interval); !st) return st.error();
  if (auto st = duration("TARNWICK_RESUME_SPACING", s.resume_spacing); !st) return st.error();
  if (auto v = value("TARNWICK_RESUME_ATTEMPTS")) {
    int n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size() || n < 1)
      return Errorf("TARNWICK_RESUME_ATTEMPTS: invalid count {}", Quote(*v));
    s.resume_attempts = n;
  }
  if (auto v = value("TARNWICK_EXIT_ECHO_URLS")) s.exit_echo_urls = SplitList(*v);
  if (auto v = value("TARNWICK_PROBE_NAMES")) s.probe_names = SplitList(*v);
  if (auto v = value("TARNWICK_CRASH_FILE")) s.crash_file = std::string(*v);
  return s;
}

}  // namespace tw::helper
