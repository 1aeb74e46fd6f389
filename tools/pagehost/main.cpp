// pagehost: the built page and the app's operations over HTTP on 127.0.0.1, for development and
// browser tests. Every call needs the token printed at start. Not part of the shipped program.
//
//   pagehost [--listen 127.0.0.1:PORT] [--token-file FILE]
#include <sys/random.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/ops/app.h"
#include "app/ops/dispatch.h"
#include "app/shell/assets.h"
#include "core/base/atomic_file.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// 1,048,576 bytes. A request with a larger body makes the read in Serve fail, so its connection
// closes without an HTTP answer.
constexpr std::size_t kBodyLimit = 1 << 20;

// 24 random bytes become 48 lowercase hex digits, which need no escaping in the printed URL or in
// a header. If the kernel delivers fewer bytes the process aborts, so it never runs with a
// guessable token.
std::string RandomToken() {
  unsigned char raw[24];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) std::abort();
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Compares every byte even after a mismatch, so the time taken doesn't tell how many leading
// characters were right. Only a wrong length returns early, and the token's length is fixed.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The shell of a browser-hosted page: links are printed, not opened, and there is no window.
class PrintingShell : public tw::app::Shell {
 public:
  void OpenUrl(const std::string& url) override { std::printf("pagehost: open %s\n", url.c_str()); std::fflush(stdout); }
  void ShowWindow() override {}
};

using Response = http::response<http::string_body>;

// Every answer is built here, so all carry the same caching and sniffing headers. The body has to
// be in place before prepare_payload, which derives Content-Length from it.
Response Answer(unsigned version, http::status status, std::string_view type, std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response Handle(tw::app::App& app, const std::string& token, const http::request<http::string_body>& req) {
  std::string target(req.target());
  unsigned v = req.version();
  // Matches the whole target, query string included: "/api/call?x=1" is looked up as an asset
  // instead. Assets need no token, because the page must load before its script can send one.
  if (target == "/api/call") {
    if (req.method() != http::verb::post) return Answer(v, http::status::method_not_allowed, "application/json", R"({"error":"POST only"})");
    std::string auth(req[http::field::authorization]);
    // The prefix test must come first: substr(7) throws on a value shorter than seven characters,
    // such as the empty one a missing header gives.
    if (!auth.starts_with("Bearer ") || !SameText(auth.substr(7), token)) {
      return Answer(v, http::status::unauthorized, "application/json", R"({"error":"unauthorized"})");
    }
    auto body = tw::json::Parse(req.body());
    // Each test guards the next: the key lookup needs an object, and the get below needs "op" to
    // be a string.
    if (!body || !body->is_object() || !body->contains("op") || !(*body)["op"].is_string()) {
      return Answer(v, http::status::bad_request, "application/json", R"({"error":"want {\"op\": name, \"args\": [...]}"})");
    }
    // "args" may be left out and then counts as an empty list.
    tw::json::Value args = body->value("args", tw::json::Value::array());
    auto r = tw::app::Dispatch(app, (*body)["op"].get<std::string>(), args);
    if (!r) {
      return Answer(v, http::status::bad_request, "application/json",
                    tw::json::Dump(tw::json::Value{{"error", r.error().message()}}));
    }
    return Answer(v, http::status::ok, "application/json", tw::json::Dump(tw::json::Value{{"result", *r}}));
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return Answer(v, http::status::method_not_allowed, "text/plain", "GET only\n");
  }
  const tw::app::Asset* a = tw::app::FindAsset(target);
  if (a == nullptr) return Answer(v, http::status::not_found, "text/plain", "not found\n");
  Response res = Answer(v, http::status::ok, a->mime, std::string(a->data));
  if (a->path == "index.html") {
    res.set("Content-Security-Policy",
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'");
  }
  return res;
}

// Runs one connection on its own thread until the peer closes, an error occurs or a request
// declines keep-alive. The buffer outlives the loop's passes because a read may already hold the
// start of the next request; a parser takes one message only, so each pass makes a new one.
void Serve(tcp::socket sock, tw::app::App& app, const std::string& token) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto req = parser.release();
    Response res = Handle(app, token, req);
    res.keep_alive(req.keep_alive());
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", token_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--listen" || a == "--token-file") && i + 1 < argc) {
      (a == "--listen" ? listen : token_file) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: pagehost [--listen 127.0.0.1:PORT] [--token-file FILE]\n");
      return 2;
    }
  }
  // Splits at the last colon, so "::1:8080" gives ::1 and 8080. Without a colon, substr takes the
  // whole text and the check below rejects it.
  auto colon = listen.rfind(':');
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(listen.substr(0, colon), ec);
  if (colon == std::string::npos || ec || !addr.is_loopback()) {
    std::fprintf(stderr, "pagehost: --listen must be a loopback address and port\n");
    return 2;
  }
  // PrintingShell writes to stdout at any time; a closed pipe there would otherwise end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep, ec);
  if (ec) {
    std::fprintf(stderr, "pagehost: listen %s: %s\n", listen.c_str(), ec.message().c_str());
    return 1;
  }
  acceptor.listen();

  // Made only after the bind has succeeded, so a start that fails on a busy port leaves an
  // existing token file untouched.
  std::string token = RandomToken();
  // The token is the page's whole access check: only the user who started pagehost may read it.
  if (!token_file.empty()) {
    // Written before the address is printed, so whoever waits for that line finds the file
    // complete.
    if (auto st = tw::WriteFileAtomic(token_file, token + "\n", 0600, true); !st) {
      std::fprintf(stderr, "pagehost: token file: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  // One App serves all connection threads, and no lock is taken here around Dispatch. It and the
  // token are captured by reference, which holds because the accept loop below never returns.
  tw::app::App app;
  app.Startup(std::make_shared<PrintingShell>());
  // With port 0 the system picks the port, so the real one is read back from the socket.
  auto bound = acceptor.local_endpoint();
  // Browsers keep the part after # to themselves, so the token stays out of the page request.
  std::printf("pagehost: http://%s:%u/#token=%s\n", bound.address().to_string().c_str(), bound.port(), token.c_str());
  // Stdout is fully buffered when redirected to a file, and the test polls such a file for this
  // line.
  std::fflush(stdout);
  for (;;) {
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) continue;
    // One thread per connection: a long call (a sign-in poll, a helper restart wait) holds up no other.
    std::thread([s = std::move(sock), &app, &token]() mutable { Serve(std::move(s), app, token); }).detach();
  }
}
