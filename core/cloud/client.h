// The helper's client of the cloud service: the team's proxy map and the heartbeat, plain JSON POSTs.
// A refusal by the service (a status outside 200-299) comes back as an APIError inside the Error, so
// the caller can tell it from a network failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/httpc/httpc.h"

namespace tw::cloud {

// The service's API when nothing else is configured.
inline constexpr std::string_view kDefaultAPIURL = "https://api.tarnwick.app";
// The client's own limit per request; the caller's context may end it sooner.
inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(20)};

// One proxy-map entry.
struct Lane {
  std::int64_t lane = 0;
  std::string phone_ip;
  std::optional<std::string> label;
  std::optional<std::string> country;
  std::optional<std::string> proxy_url;  // absent or empty: no proxy yet
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("lane", &Lane::lane), json::Field("phone_ip", &Lane::phone_ip),
                      json::Field("label", &Lane::label), json::Field("country", &Lane::country),
                      json::Field("proxy_url", &Lane::proxy_url)};
  }
};

// One lane's report in a heartbeat.
struct LaneReport {
  std::string phone_ip;
  std::string exit_ip;
  bool ok = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("phone_ip", &LaneReport::phone_ip),
                      json::Field("exit_ip", &LaneReport::exit_ip, json::Omit::kEmpty),
                      json::Field("ok", &LaneReport::ok)};
  }
};

struct ProxyMapAnswer {
  std::int64_t map_version = 0;
  std::vector<Lane> lanes;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("map_version", &ProxyMapAnswer::map_version),
                      json::Field("lanes", &ProxyMapAnswer::lanes)};
  }
};

struct HeartbeatAnswer {
  Secret token;
  std::int64_t map_version = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("token", &HeartbeatAnswer::token),
                      json::Field("map_version", &HeartbeatAnswer::map_version)};
  }
};

// The service answered with a status outside 200-299. Its text is "code (status)", e.g.
// "bad_token (401)"; the code is the body's "error", or the status's reason phrase.
struct APIError {
  int status = 0;
  std::string code;

  std::string message() const;
  // As an Error whose code (category "cloud api", value = status) marks it for From.
  Error error() const;
  // The APIError that `err` is or wraps.
  static std::optional<APIError> From(const Error& err);
};

const std::error_category& ApiCategory() noexcept;

// True when err is or wraps an APIError with status 401 or 403.
bool Fatal(const Error& err);
// The code of the APIError that err is or wraps; empty for any other error.
std::string Code(const Error& err);

class Client {
 public:
  // Use New.
  explicit Client(std::string base) : base_(std::move(base)) {}

  const std::string& Base() const noexcept { return base_; }

  // "/v1/proxymap": the team's lanes and the map's version.
  Result<ProxyMapAnswer> ProxyMap(const httpc::Context& ctx, const Secret& token) const;
  // "/v1/heartbeat": the new session token and the current map version. `reports` goes out as an
  // array even when empty.
  Result<HeartbeatAnswer> Heartbeat(const httpc::Context& ctx, const Secret& token,
                                    const std::vector<LaneReport>& reports) const;

  // One call: POSTs `body` to base + path; the body of a 2xx answer, an APIError for another status,
  // or the transport's error.
  Result<std::string> Post(const httpc::Context& ctx, std::string_view path, std::string body) const;

 private:
  std::string base_;
};

// A client for the base URL without its trailing "/"; an empty base means `builtin`.
std::shared_ptr<const Client> New(std::string_view base_url, std::string_view builtin = kDefaultAPIURL);

// Decoders of the answers (the first JSON value of the body; unknown keys ignored, keys matched
// without regard to case). Errors never quote the body, which carries the session token.
Result<ProxyMapAnswer> DecodeProxyMap(std::string_view body);
Result<HeartbeatAnswer> DecodeHeartbeat(std::string_view body);
// The APIError of a non-2xx answer.
APIError DecodeAPIError(long status, std::string_view body);

}  // namespace tw::cloud
