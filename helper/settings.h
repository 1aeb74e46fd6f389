// Values the helper takes from its environment: the service's address, the cloud session's
// intervals and the outside endpoints it probes. Defaults are the product's; tests shorten them.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace tw::helper {

struct Settings {
  std::string api_url;  // the service's API base URL
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(60)};
  std::chrono::milliseconds exit_check_interval{std::chrono::seconds(300)};
  int resume_attempts = 20;
  std::chrono::milliseconds resume_spacing{std::chrono::seconds(15)};
  std::vector<std::string> exit_echo_urls;  // empty: the exit checks' own defaults
  std::vector<std::string> probe_names;     // empty: the conflict probe's own defaults
  std::string crash_file;                   // where fatal crashes are written
};

// Reads TARNWICK_CLOUD_URL, TARNWICK_HEARTBEAT_INTERVAL, TARNWICK_EXIT_CHECK_INTERVAL,
// TARNWICK_RESUME_ATTEMPTS, TARNWICK_RESUME_SPACING, TARNWICK_EXIT_ECHO_URLS,
// TARNWICK_PROBE_NAMES and TARNWICK_CRASH_FILE over `defaults`. `getenv` is a seam for tests.
Result<Settings> LoadSettings(Settings defaults, const std::function<const char*(const char*)>& getenv);

// "250ms", "15s", "2m" or a plain number of seconds; positive only.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace tw::helper
