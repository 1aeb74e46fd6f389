/*
 * Makes one HTTP request per call and sorts the result into exactly one of three fields. A 2xx
 * status gives an answer, provided the body need not be read or parses as JSON. Another status
 * gives a refusal, and a transport or parsing failure gives an error. The helpers above the class
 * work out the API base and the web site's address from it.
 */
#include "app/ops/api.h"

#include <fmt/format.h>

#include "app/os/platform.h"
#include "core/base/version.h"

#ifndef TW_CLOUD_URL
#define TW_CLOUD_URL "https://tarnwick.app/api"
#endif

namespace tw::app {

std::string DefaultApiBase() { return TW_CLOUD_URL; }

std::string ApiBase() {
  std::string base = EnvOr("TARNWICK_CLOUD_URL", DefaultApiBase());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string SiteUrl(const std::string& base) {
  // Cuts the four characters of "/api"; a base ending in "/v2" comes back whole.
  if (base.size() > 3 && base.ends_with("/api")) return base.substr(0, base.size() - 4);
  return base;
}

std::string ApiRefusal::Text() const { return fmt::format("{} ({})", code, status); }

std::string ApiOutcome::Text() const {
  if (refusal) return refusal->Text();
  if (error) return error->message();
  return {};
}

ApiOutcome Api::Call(const std::string& method, const std::string& path, const Secret& device_key,
                     const std::optional<json::Value>& body, bool read_answer, const httpc::Context& ctx) const {
  httpc::Request req;
  req.method = method;
  req.url = base_ + path;
  if (body) req.body = json::Dump(*body);
  req.headers = {"Content-Type: application/json", fmt::format("User-Agent: Tarnwick/{}", kVersion)};
  // An empty key sends no Authorization header at all, as for the calls made before sign-in.
  if (!device_key.empty()) req.headers.push_back("Authorization: Device " + device_key.Reveal());
  req.timeout = kApiTimeout;
  req.follow_redirects = true;

  ApiOutcome out;
  auto answer = httpc::Send(req, ctx);
  if (!answer) {
    out.error = std::move(answer).error();
    return out;
  }
  if (answer->status >= 200 && answer->status <= 299) {
    if (!read_answer) {
      // A null value still counts as present, so Ok() is true.
      out.answer = json::Value();
      return out;
    }
    auto v = json::Parse(answer->body);
    if (!v) {
      out.error = std::move(v).error();
      return out;
    }
    out.answer = std::move(*v);
    return out;
  }
  ApiRefusal r;
  r.status = static_cast<int>(answer->status);
  // A body that is not a JSON object leaves r.body as the empty object.
  if (auto v = json::Parse(answer->body); v && v->is_object()) {
    r.body = std::move(*v);
    // An "error" that is a number, say, is passed over, and the reason phrase below is used.
    if (auto it = r.body.find("error"); it != r.body.end() && it->is_string()) r.code = it->get<std::string>();
  }
  if (r.code.empty()) r.code = httpc::ReasonPhrase(answer->status);
  out.refusal = std::move(r);
  return out;
}

}  // namespace tw::app
