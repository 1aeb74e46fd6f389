#include "core/httpc/httpc.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/base/format.h"

namespace tw::httpc {

namespace {

using SteadyClock = std::chrono::steady_clock;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool too_big = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  std::size_t len = size * n;
  if (len > kMaxBody - s->body.size()) {
    s->too_big = true;
    return 0;  // curl stops with a write error
  }
  s->body.append(data, len);
  return len;
}

struct Easy {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  bool added = false;
  ~Easy() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

}  // namespace

Context Context::WithTimeout(SteadyClock::duration d, const CancelSignal* cancel) {
  Context c;
  c.deadline = SteadyClock::now() + d;
  c.cancel = cancel;
  return c;
}

Result<Answer> PostJSON(const std::string& url, std::string body, const std::vector<std::string>& headers,
                        std::chrono::milliseconds timeout, const Context& ctx) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers.reserve(headers.size() + 1);
  req.headers.emplace_back("Content-Type: application/json");
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  req.timeout = timeout;
  return Send(req, ctx);
}

Result<Answer> Send(const Request& req, const Context& ctx) {
  const std::string& url = req.url;
  const auto timeout = req.timeout;
  std::string verb = req.method;
  for (std::size_t i = 1; i < verb.size(); ++i) verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
  auto fail = [&](std::string_view cause, std::error_code code = {}) {
    return Error(fmt::format("{} {}: {}", verb, Quote(url), cause), code);
  };
  auto deadline_exceeded = [&] {
    return fail("context deadline exceeded", make_error_code(Errc::kDeadlineExceeded));
  };
  auto canceled = [&] { return fail("context canceled", make_error_code(Errc::kCanceled)); };

  if (ctx.cancel != nullptr && ctx.cancel->Canceled()) return canceled();
  auto start = SteadyClock::now();
  auto until = ctx.deadline;
  if (timeout.count() > 0 && timeout < until - start) until = start + timeout;
  if (until <= start) return deadline_exceeded();

  GlobalInit();
  Easy h;
  if (h.easy == nullptr || h.multi == nullptr) return fail("cannot create an HTTP client");
  h.headers = curl_slist_append(h.headers, "Expect:");  // no 100-continue round trip for larger bodies
  for (const auto& line : req.headers) h.headers = curl_slist_append(h.headers, line.c_str());

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(until - start).count();
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (req.body.has_value()) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(left_ms, 0x7fffffff)));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return fail("cannot start the request");
  h.added = true;

  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(h.multi, &running);
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      }
      break;
    }
    if (ctx.cancel != nullptr && ctx.cancel->Canceled()) return canceled();
    auto now = SteadyClock::now();
    if (now >= until) return deadline_exceeded();
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int wait_ms = static_cast<int>(std::clamp<long long>(wait, 1, 1000));
    if (ctx.cancel != nullptr) {
      curl_waitfd wake{ctx.cancel->Fd(), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(h.multi, &wake, 1, wait_ms, nullptr);
    } else {
      curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR && sink.too_big) {
      return fail(fmt::format("answer body longer than {} bytes", kMaxBody));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return deadline_exceeded();
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // curl says how long a failed connect took; the same failure must read the same every time,
    // so that repeated reports of it fold into one.
    if (auto at = cause.find(" after "); at != std::string::npos) {
      auto end = at + 7;
      while (end < cause.size() && std::isdigit(static_cast<unsigned char>(cause[end]))) ++end;
      if (end > at + 7 && cause.compare(end, 3, " ms") == 0) cause.erase(at, end + 3 - at);
    }
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    constexpr std::string_view kVague = "Couldn't connect to server";
    if (os_errno != 0 && std::string_view(cause).ends_with(kVague)) {
      // The system's reason says more ("connection refused", "network is unreachable").
      std::string why = std::strerror(static_cast<int>(os_errno));
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      cause.replace(cause.size() - kVague.size(), kVague.size(), why);
    }
    return fail(cause);
  }
  Answer a;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(sink.body);
  return a;
}

std::string ReasonPhrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace tw::httpc
