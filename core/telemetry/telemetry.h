// Health events for the cloud service: a bounded queue of coded events with scrubbed details, folded
// by code and detail, and sent in batches to "/v1/events".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/target_os.h"
#include "core/base/runner.h"
#include "core/base/secret.h"
#include "core/base/time.h"
#include "core/httpc/httpc.h"

namespace tw::telemetry {

inline constexpr std::size_t kMaxQueue = 200;   // entries
inline constexpr std::size_t kBatch = 50;       // entries per request
inline constexpr std::size_t kMaxDetail = 400;  // bytes of detail per event
inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(15)};

// One queued event, and its form on the wire.
struct Event {
  std::string code;
  std::string detail;
  std::int64_t count = 0;
  Time at;  // first occurrence, UTC
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &Event::code),
                      json::Field("detail", &Event::detail, json::Omit::kEmpty),
                      json::Field("count", &Event::count), json::Field("at", &Event::at)};
  }
};

// Credentials of one flush: the app sends its device key and identifier, the helper its token.
struct Auth {
  Secret device_key;
  Secret token;
  std::string device_id;
};

class Reporter {
 public:
  // Use New.
  Reporter(std::string url, std::string source, std::string version, std::string os_version);

  void SetEnabled(bool on);  // off also empties the queue
  bool Enabled() const noexcept { return enabled_.load(); }

  void Report(std::string_view code, std::string_view detail) { ReportN(code, detail, 1); }
  // Queues an event or adds n to a queued one with the same code and scrubbed detail.
  void ReportN(std::string_view code, std::string_view detail, std::int64_t n);

  // Sends the oldest (up to 50) entries. A transport error or a status outside 200-299 ("events: 500")
  // leaves the queue as it was; after a success only what was counted up meanwhile remains.
  Status Flush(const Auth& auth, const httpc::Context& ctx = {});

  std::string URL() const;
  void SetURL(std::string url);  // stored as given
  const std::string& Source() const noexcept { return source_; }
  const std::string& Version() const noexcept { return version_; }
  const std::string& OS() const noexcept { return os_version_; }

  // A copy of the queue, oldest first (for tests and diagnostics).
  std::vector<Event> Pending() const;

 private:
  const std::string source_;
  const std::string version_;
  const std::string os_version_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex mu_;
  std::string url_;         // guarded by mu_
  std::vector<Event> q_;    // guarded by mu_
};

// A reporter for the API base URL (trailing "/" removed), enabled and empty. The operating-system
// text is read once here unless given.
std::shared_ptr<Reporter> New(std::string_view url, std::string source, std::string version,
                              std::optional<std::string> os_version = std::nullopt);

// Removes personal data (URL credentials, authorization headers, JSON and other credential values,
// e-mail, MAC, IPv4, IPv6, host names, home-folder user names) and cuts the result to `max` bytes
// (the input first to 2*max).
std::string Scrub(std::string_view text, std::size_t max);
// The same, but the names in `keep_hosts` (the service's own, which is nobody's secret) stay.
std::string Scrub(std::string_view text, std::size_t max, const std::vector<std::string>& keep_hosts);

// The host of "scheme://user@host:port/path" ("" without a scheme).
std::string HostOfURL(std::string_view url);

// "macOS 14.5" on a Mac ("macOS" when sw_vers fails); on Linux the PRETTY_NAME of /etc/os-release
// ("Linux" when unreadable).
std::string OSVersion();
// The same for a given platform, with the tool run through `runner` and os-release read from `os_release`.
std::string OSVersionFor(Platform platform, Runner& runner, const std::string& os_release = "/etc/os-release");

}  // namespace tw::telemetry
