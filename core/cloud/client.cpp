/*
 * Posts JSON to the cloud service and turns each answer into a typed value or an Error. ProxyMap
 * and Heartbeat put the clear token into a request, send it through Post and decode the body; Post
 * hands refusals to DecodeAPIError. An APIError travels inside an Error as a category and a
 * status, and From recovers it for Fatal and Code. A client holds only its base URL and keeps
 * nothing between calls.
 */
#include "core/cloud/client.h"

#include <fmt/format.h>

#include <sstream>
#include <utility>

#include "core/base/lines.h"

namespace tw::cloud {

namespace {

// Marks an Error's code as an HTTP status from the service; the code's value is the status itself.
class APICategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "cloud api"; }
  std::string message(int status) const override { return fmt::format("status {}", status); }
};

// The library's parse error without its tag and without the excerpt of the input ("last read"),
// which could hold part of a token.
std::string CleanParseError(std::string_view msg) {
  // The tag looks like "[json.exception.parse_error.101] "; text without a closing "] " is kept as
  // it is.
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  auto excerpt = msg.find("; last read:");
  if (excerpt != std::string_view::npos) msg = msg.substr(0, excerpt);
  return std::string(msg);
}

// The first JSON value of a body; what follows it is not looked at.
Result<json::Value> FirstValue(std::string_view body) {
  // A blank body gets this short text instead of the parser's message.
  if (TrimSpace(body).empty()) return Error("EOF", make_error_code(Errc::kProtocol));
  // Reading from a stream stops after one value, where the library's parse function would reject
  // trailing text.
  std::istringstream in{std::string(body)};
  json::Value v;
  try {
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    return Error(CleanParseError(e.what()), make_error_code(Errc::kProtocol));
  }
  return v;
}

// Parsing and field mapping can each fail; either error is passed on unchanged.
template <typename T>
Result<T> DecodeAnswer(std::string_view body) {
  auto v = FirstValue(body);
  if (!v) return std::move(v).error();
  T out{};
  auto st = json::DecodeValueInto(*v, out);
  if (!st) return std::move(st).error();
  return out;
}

struct ErrorBody {
  std::string error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &ErrorBody::error)}; }
};

}  // namespace

const std::error_category& ApiCategory() noexcept {
  // Error categories compare by address, so one object has to serve all callers; From relies on
  // it.
  static const APICategory kC;
  return kC;
}

std::string APIError::message() const { return fmt::format("{} ({})", code, status); }

Error APIError::error() const { return Error(message(), std::error_code(status, ApiCategory())); }

std::optional<APIError> APIError::From(const Error& err) {
  // Goes from the outer error down through its causes, so an APIError is still found after callers
  // wrapped it. The first match wins.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->code().category() != ApiCategory()) continue;
    APIError a;
    a.status = e->code().value();
    std::string_view msg = e->message();
    // Undoes message(): "bad_token (401)" becomes "bad_token". Text without the suffix is taken
    // whole.
    auto suffix = fmt::format(" ({})", a.status);
    if (msg.ends_with(suffix)) msg.remove_suffix(suffix.size());
    a.code = std::string(msg);
    return a;
  }
  return std::nullopt;
}

// An error with no APIError in its chain gives false.
bool Fatal(const Error& err) {
  auto a = APIError::From(err);
  return a && (a->status == 401 || a->status == 403);
}

std::string Code(const Error& err) {
  auto a = APIError::From(err);
  return a ? a->code : std::string();
}

std::shared_ptr<const Client> New(std::string_view base_url, std::string_view builtin) {
  // Post appends paths that begin with "/", so trailing slashes are dropped to avoid a double one.
  std::string_view base = base_url.empty() ? builtin : base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::make_shared<const Client>(std::string(base));
}

Result<ProxyMapAnswer> DecodeProxyMap(std::string_view body) { return DecodeAnswer<ProxyMapAnswer>(body); }

Result<HeartbeatAnswer> DecodeHeartbeat(std::string_view body) { return DecodeAnswer<HeartbeatAnswer>(body); }

APIError DecodeAPIError(long status, std::string_view body) {
  APIError a;
  a.status = static_cast<int>(status);
  // Any body is tolerated; only a string "error" is used.
  if (auto v = FirstValue(body); v) {
    ErrorBody e;
    if (json::DecodeValueInto(*v, e)) a.code = std::move(e.error);
  }
  // Reached when the body is blank, is not JSON, or has a missing or empty "error", so a refusal
  // still gets a readable code.
  if (a.code.empty()) a.code = httpc::ReasonPhrase(status);
  return a;
}

Result<std::string> Client::Post(const httpc::Context& ctx, std::string_view path, std::string body) const {
  auto answer = httpc::PostJSON(base_ + std::string(path), std::move(body), {}, kRequestTimeout, ctx);
  // Without an answer there is no status to look at, so the transport's error goes back as it is.
  if (!answer) return std::move(answer).error();
  if (answer->status < 200 || answer->status > 299) return DecodeAPIError(answer->status, answer->body).error();
  return std::move(answer->body);
}

Result<ProxyMapAnswer> Client::ProxyMap(const httpc::Context& ctx, const Secret& token) const {
  json::Value req = json::Value::object();
  req["token"] = token.Reveal();
  auto body = Post(ctx, "/v1/proxymap", json::Dump(req));
  if (!body) return std::move(body).error();
  return DecodeProxyMap(*body);
}

Result<HeartbeatAnswer> Client::Heartbeat(const httpc::Context& ctx, const Secret& token,
                                          const std::vector<LaneReport>& reports) const {
  json::Value req = json::Value::object();
  req["lanes"] = json::ToValue(reports);  // an array even when empty
  req["token"] = token.Reveal();
  auto body = Post(ctx, "/v1/heartbeat", json::Dump(req));
  if (!body) return std::move(body).error();
  // The new token goes only to the caller: the client stores none, and later calls send whatever
  // token they are given.
  return DecodeHeartbeat(*body);
}

}  // namespace tw::cloud
