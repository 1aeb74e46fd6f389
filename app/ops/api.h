// The app's one way to the service's JSON API: common headers, the device key, the 20-second limit
// and the decoding of refusals.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/httpc/httpc.h"

namespace tw::app {

inline constexpr std::chrono::seconds kApiTimeout{20};

// The built-in service URL; a setting of the build (TW_CLOUD_URL), overridden by TARNWICK_CLOUD_URL.
std::string DefaultApiBase();
// TARNWICK_CLOUD_URL when set and non-empty, trailing "/" removed; else the default.
std::string ApiBase();
// The web site: the base without a trailing "/api".
std::string SiteUrl(const std::string& base);

// A refusal: the service answered with a status outside 200-299.
struct ApiRefusal {
  int status = 0;
  std::string code;  // the body's "error" string, else the status's reason phrase
  json::Value body = json::Value::object();  // the answer's members, when it was an object
  std::string Text() const;  // "code (status)"
};

// The outcome of one call: an answer, a refusal, or no usable answer (transport error, time-out,
// an undecodable success body), which callers read as "offline".
struct ApiOutcome {
  std::optional<json::Value> answer;  // set on success (null when the body was not read)
  std::optional<ApiRefusal> refusal;
  std::optional<Error> error;

  bool Ok() const noexcept { return answer.has_value(); }
  std::string Text() const;  // why it failed
};

class Api {
 public:
  explicit Api(std::string base) : base_(std::move(base)) {}
  const std::string& Base() const noexcept { return base_; }

  // `path` begins with "/" and goes after the base unchanged. `read_answer`: decode the body as
  // JSON (an empty or malformed body is then a failure); otherwise the body is not looked at.
  ApiOutcome Call(const std::string& method, const std::string& path, const Secret& device_key,
                  const std::optional<json::Value>& body, bool read_answer, const httpc::Context& ctx = {}) const;

 private:
  std::string base_;
};

}  // namespace tw::app
