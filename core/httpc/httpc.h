// One small HTTP client call: a JSON POST with libcurl, bounded by the client's own time limit and
// by the caller's deadline and cancel signal. Shared by telemetry, the cloud client and the app.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/process.h"

namespace tw::httpc {

// The caller's bound on one call.
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const CancelSignal* cancel = nullptr;  // ends the request early when signalled

  // A context that ends `d` from now (and with `cancel`, when given).
  static Context WithTimeout(std::chrono::steady_clock::duration d, const CancelSignal* cancel = nullptr);
};

struct Answer {
  long status = 0;
  std::string body;
};

// Answers with a longer body fail: nothing this client talks to sends that much.
inline constexpr std::size_t kMaxBody = 4 << 20;

// One request. `headers` are "Name: value" lines, sent as given. Without a body a GET sends none; with
// one, any method sends it (a DELETE may carry a JSON body). `timeout` is the client's own overall
// limit (connect to the end of the body); the earlier of it and ctx.deadline applies. Redirects are
// followed only when asked (at most 10, http and https only); curl then keeps an Authorization header
// to the original host.
struct Request {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::vector<std::string> headers;
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = false;
};

// Transport failures come back as `Get "URL": <cause>` (the method word as Go's client writes it).
Result<Answer> Send(const Request& req, const Context& ctx = {});

// One POST with a JSON body ("Content-Type: application/json" is set here). `headers` are extra
// "Name: value" lines. `timeout` is the client's own overall limit (connect to the end of the body);
// the earlier of it and ctx.deadline applies. Redirects are not followed; no proxy from the
// environment is used; only http and https.
//
// Transport failures come back as `Post "URL": <cause>`, the cause e.g. "context deadline exceeded"
// (code Errc::kDeadlineExceeded), "context canceled" (Errc::kCanceled) or curl's own text.
Result<Answer> PostJSON(const std::string& url, std::string body, const std::vector<std::string>& headers,
                        std::chrono::milliseconds timeout, const Context& ctx = {});

// The standard reason phrase of a status ("Forbidden", "Unauthorized", ...); empty when unknown.
std::string ReasonPhrase(long status);

}  // namespace tw::httpc
