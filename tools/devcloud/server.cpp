#include "tools/devcloud/server.h"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <list>
#include <map>
#include <unordered_set>

#include "core/base/atomic_file.h"
#include "core/logx/logx.h"
#include "core/internal/proxy/url.h"

namespace tw::devcloud {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kBodyLimit = 1 << 20;
constexpr auto kReadTimeout = 60s;
constexpr std::string_view kControlPrefix = "/_dev/";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Stream = beast::tcp_stream;

// "/api/v1/x" is "/v1/x": the app's base URL ends in "/api", the helper's may not.
std::string Normalize(std::string_view path) {
  // Drops four characters, "/api", and keeps the slash after it. Other paths, "/api/device" among
  // them, stay as they are.
  if (path.starts_with("/api/v1/")) path.remove_prefix(4);
  return std::string(path);
}

std::string EndpointText(const tcp::endpoint& ep) {
  return proxy::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// A Host header fit to go into a link: host name or address characters and a port, nothing else.
bool PlainHost(std::string_view h) {
  if (h.empty() || h.size() > 255) return false;
  for (char c : h) {
    bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == ':' || c == '[' || c == ']';
    if (!good) return false;
  }
  return true;
}

Response JsonResponse(unsigned version, bool keep, int status, const json::Value& body) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::server, "devcloud");
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(keep);
  res.body() = json::Dump(body) + "\n";
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  res.prepare_payload();
  return res;
}

}  // namespace

// Held by shared_ptr because accept loops, sessions and the away timer each keep a reference: they
// may resume after the Server is gone and still need the listeners and the state.
struct Server::Impl : std::enable_shared_from_this<Impl> {
  struct Listener {
    std::string name;  // as configured, for messages
    tcp::endpoint ep;  // the bound one, so a come-back gets the same port
    tcp::acceptor acceptor;
    bool api = false;
    bool controls = false;
    // Goes up with each bind and each go-away. An accept loop remembers the number it was started
    // with and ends once the two differ.
    std::uint64_t generation = 0;
    // Sessions put here so that Close can reach their sockets; each session takes itself out when
    // it ends.
    std::unordered_set<std::shared_ptr<Stream>> conns;

    Listener(asio::io_context& io, std::string n) : name(std::move(n)), acceptor(io) {}
  };

  struct FailRule {
    int status = 500;
    std::string code;
    std::optional<std::string> raw;  // the body as it is, instead of {"error": code}
    std::int64_t remaining = -1;     // -1: until cleared
  };
  struct HangRule {
    std::int64_t remaining = -1;
  };
  // The timer lives in the coroutine frame of Hold, which removes this entry before the timer
  // goes.
  struct Held {
    std::string path;
    asio::steady_timer* timer;
  };

  // What a control wants done once its answer is written.
  enum class After { kNothing, kGoAway };

  Impl(asio::io_context& io, ServerOptions o, Cloud c)
      : io(io), opts(std::move(o)), cloud(std::move(c)), away_timer(io) {}

  asio::io_context& io;
  ServerOptions opts;
  Cloud cloud;
  std::unique_ptr<Listener> api;
  std::unique_ptr<Listener> ctl;  // null when the controls share the API listener
  bool stopped = false;
  bool away = false;
  asio::steady_timer away_timer;
  std::map<std::string, std::int64_t> counters;
  std::map<std::string, FailRule> fails;
  std::map<std::string, HangRule> hangs;
  // A list, because each Hold keeps an iterator to its own entry while other requests come and go
  // around it.
  std::list<Held> held;

  // ---- listeners -----------------------------------------------------------------------------

  Status Bind(Listener& l, std::optional<tcp::endpoint> at) {
    // With `at` the listener takes exactly that endpoint, as a come-back needs; without it, the
    // configured name is looked up, which blocks the thread until the resolver answers.
    tcp::endpoint ep;
    if (at) {
      ep = *at;
    } else {
      auto hp = proxy::SplitHostPort(l.name);
      if (!hp) return Wrapf(std::move(hp).error(), "listen tcp {}", l.name);
      boost::system::error_code ec;
      tcp::resolver resolver(io);
      auto res = resolver.resolve(hp->host.empty() ? std::string("0.0.0.0") : hp->host, hp->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || res.empty()) return Error::FromCode(std::error_code(ec), fmt::format("listen tcp {}: lookup", l.name));
      ep = res.begin()->endpoint();
      for (const auto& r : res) {
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
      }
    }
    boost::system::error_code ec;
    l.acceptor.open(ep.protocol(), ec);
    // Must be set before bind. It lets a come-back take its old port again while connections from
    // before are still winding down in the kernel.
    if (!ec) l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l.acceptor.bind(ep, ec);
    if (!ec) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Asks the system for the endpoint, since a configured port 0 only now has its real number.
    if (!ec) l.ep = l.acceptor.local_endpoint(ec);
    if (ec) {
      boost::system::error_code ignored;
      // Leaves the acceptor closed after a failure in any step, so that a later Bind can open it
      // again.
      l.acceptor.close(ignored);
      return Error::FromCode(std::error_code(ec), fmt::format("listen tcp {}", l.name));
    }
    // The new loop gets the new number. First bind makes it 1, a go-away 2, the come-back 3, so a
    // loop started with 1 cannot go on beside the one started with 3.
    ++l.generation;
    asio::co_spawn(io, AcceptLoop(shared_from_this(), &l, l.generation), asio::detached);
    return Ok();
  }

  // Closing the sockets makes their pending waits and reads finish with an error. The sessions
  // then resume from the io_context, not inside this call, so `conns` does not change while it is
  // walked.
  void Close(Listener& l) {
    boost::system::error_code ec;
    l.acceptor.close(ec);
    for (const auto& c : l.conns) c->socket().close(ec);
  }

  static awaitable<void> AcceptLoop(std::shared_ptr<Impl> self, Listener* l, std::uint64_t gen) {
    for (;;) {
      auto [ec, sock] = co_await l->acceptor.async_accept(kUseTuple);
      // Checked before the error and before the socket is used: a connection accepted just ahead
      // of a close is dropped here, and a loop from before a go-away ends even when the acceptor
      // is open again.
      if (self->stopped || l->generation != gen || !l->acceptor.is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait a little and go on, as accept loops do.
        asio::steady_timer t(self->io, 50ms);
        co_await t.async_wait(kUseTuple);
        continue;
      }
      auto stream = std::make_shared<Stream>(std::move(sock));
      // Entered before the session first runs, so a Close in between still finds the connection.
      l->conns.insert(stream);
      asio::co_spawn(self->io, Session(self, l, stream), asio::detached);
    }
  }

  void GoAway(std::int64_t for_ms) {
    if (away || stopped) return;
    away = true;
    // Raised before closing, so the old accept loop ends even if the listener comes back before
    // that loop gets to run.
    ++api->generation;
    Close(*api);
    logx::Info("devcloud: gone away{}", for_ms > 0 ? fmt::format(" for {} ms", for_ms) : std::string());
    // With 0 no timer is started, and the listener stays away until a come_back or a reset.
    if (for_ms > 0) {
      away_timer.expires_after(std::chrono::milliseconds(for_ms));
      away_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        // A cancelled timer reports an error here, so an early come-back or a stop does not bring
        // the listener back a second time.
        if (!ec) (void)self->ComeBack();
      });
    }
  }

  Status ComeBack() {
    if (!away || stopped) return Ok();
    away = false;
    away_timer.cancel();
    auto st = Bind(*api, api->ep);
    if (!st) {
      logx::Error("devcloud: coming back: {}", st.error());
      return st;
    }
    logx::Info("devcloud: back on {}", EndpointText(api->ep));
    return Ok();
  }

  void Stop() {
    // Set first, because the sessions and holds woken below read it to know that they must end and
    // not answer.
    stopped = true;
    away_timer.cancel();
    Close(*api);
    if (ctl) Close(*ctl);
    Release({});
  }

  // ---- faults --------------------------------------------------------------------------------

  // Lets held requests go on; all of them when `path` is empty.
  std::size_t Release(const std::string& path) {
    std::size_t n = 0;
    for (auto& h : held) {
      if (path.empty() || h.path == path || path == "*") {
        // Only wakes the holder; Hold erases its own entry when it resumes, so the list stays
        // unchanged during this loop.
        h.timer->cancel();
        ++n;
      }
    }
    return n;
  }

  // Looks for a rule for the exact path, then for "*", and uses up one of its times. A count of 2
  // drops to 1 and the rule goes at 0; -1 is never counted down. Once an exact rule is used up,
  // the "*" rule, if there is one, applies to that path. `out` gets its copy before the rule can
  // be erased.
  template <typename Rule>
  static bool Consume(std::map<std::string, Rule>& rules, const std::string& path, Rule* out = nullptr) {
    auto it = rules.find(path);
    if (it == rules.end()) it = rules.find("*");
    if (it == rules.end()) return false;
    if (out) *out = it->second;
    if (it->second.remaining > 0 && --it->second.remaining == 0) rules.erase(it);
    return true;
  }

  // Holds the request until a clear lets it go (true) or the client leaves or the listener
  // closes (false).
  awaitable<bool> Hold(std::shared_ptr<Stream> stream, const std::string& path) {
    asio::steady_timer timer(io, kNoDeadline);
    held.push_back(Held{path, &timer});
    auto self_it = std::prev(held.end());
    bool released = false;
    for (bool watch = true;;) {
      if (!watch) {
        auto [ec] = co_await timer.async_wait(kUseTuple);
        released = ec == asio::error::operation_aborted && !stopped;
        break;
      }
      // Whichever finishes first ends the wait and cancels the other: index 0 is the timer,
      // cancelled by Release, and index 1 the socket.
      auto r = co_await (timer.async_wait(kUseTuple) || stream->socket().async_wait(tcp::socket::wait_read, kUseTuple));
      if (r.index() == 0) {
        released = !stopped;
        break;
      }
      // Readable: either the client is gone or it sent its next request early.
      char b;
      // Peeks without blocking, so a byte of the next request stays in the socket for the session
      // to read. A result of 0 means the client has closed its side.
      ssize_t n = ::recv(stream->socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) {
        // Unread data keeps the socket readable, and watching it further would spin. From here on
        // only the timer counts.
        watch = false;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      break;
    }
    held.erase(self_it);
    // The socket is checked too, as a go-away may have closed it between the release and this
    // point.
    co_return released && stream->socket().is_open();
  }

  // ---- requests ------------------------------------------------------------------------------

  static awaitable<void> Session(std::shared_ptr<Impl> self, Listener* l, std::shared_ptr<Stream> stream) {
    // Lives as long as the connection: a read may take in bytes of the following request, and the
    // next round starts from them.
    beast::flat_buffer buf;
    std::string local;
    {
      boost::system::error_code ec;
      auto ep = stream->socket().local_endpoint(ec);
      if (!ec) local = EndpointText(ep);
    }
    for (bool first = true;; first = false) {
      // Skipped when the buffer already holds bytes, since the whole next request may be in it and
      // the socket might never become readable again.
      if (!first && buf.size() == 0) {
        // Idle keep-alive connections wait without limit; the read limit starts with a request.
        auto [ec] = co_await stream->socket().async_wait(tcp::socket::wait_read, kUseTuple);
        if (ec || self->stopped) break;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(kBodyLimit);
      stream->expires_after(kReadTimeout);
      auto [ec, n] = co_await http::async_read_header(*stream, buf, parser, kUseTuple);
      if (!ec && !parser.is_done()) {
        // Such a client waits for this interim answer before it sends the body, so reading on
        // without it would stall.
        if (auto expect = parser.get()[http::field::expect]; beast::iequals(expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(*stream, asio::buffer(kContinue), kUseTuple);
        }
        std::tie(ec, n) = co_await http::async_read(*stream, buf, parser, kUseTuple);
      }
      // The limit covers the reading only. A request held longer than that would otherwise meet an
      // expired deadline when its answer is written.
      stream->expires_never();
      if (self->stopped) break;
      if (ec) {
        // The connection cannot be used again, because the rest of the body was not read. The
        // answer names HTTP/1.1 itself, as no complete request is at hand to take a version from.
        if (ec == http::error::body_limit) {
          auto res = JsonResponse(11, false, 413, json::Value{{"error", "too_large"}});
          co_await http::async_write(*stream, res, kUseTuple);
          co_await Drain(stream);
        } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                   ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                   ec != asio::error::bad_descriptor) {
          auto res = JsonResponse(11, false, 400, json::Value{{"error", "bad_request"}});
          co_await http::async_write(*stream, res, kUseTuple);
        }
        break;
      }
      Request req = parser.release();
      bool keep = req.keep_alive();
      After after = After::kNothing;
      std::optional<Response> res = co_await self->Handle(l, stream, req, local, after);
      if (!res) break;  // the client left or the listener closed while the request was held
      auto [wec, wn] = co_await http::async_write(*stream, *res, kUseTuple);
      if (after == After::kGoAway) {
        // Shut down the sending side first, so the answer arrives before the connection ends.
        boost::system::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Runs only after the write, because closing the API listener also closes this very
        // connection when the controls share it.
        self->GoAway(self->pending_away_ms);
        break;
      }
      if (wec || self->stopped || !keep) break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
    l->conns.erase(stream);
  }

  // A refused body may still be on its way; closing with unread data would reset the connection
  // and lose the answer, so read and drop what comes for a short while first.
  static awaitable<void> Drain(std::shared_ptr<Stream> stream) {
    // Tells the client that the answer is complete. The reading below ends at the client's close,
    // after two seconds in all, or once 8 MiB have come in.
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->expires_after(2s);
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < 8 * kBodyLimit) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) break;
      total += n;
    }
    stream->expires_never();
  }

  // Controls are split off first and are neither counted nor subject to faults. An API request is
  // counted, then held if a hang rule matches, then failed if a fail rule matches, and only
  // otherwise reaches the model; one request can be both held and failed. For
  // "/api/v1/heartbeat?x=1" the path is "/v1/heartbeat" and the query "x=1". An empty result means
  // that no answer can be sent.
  awaitable<std::optional<Response>> Handle(Listener* l, std::shared_ptr<Stream> stream, const Request& req,
                                            const std::string& local, After& after) {
    std::string_view target = req.target();
    auto q = target.find('?');
    std::string path = Normalize(target.substr(0, q));
    std::string query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    unsigned ver = req.version();
    bool keep = req.keep_alive();
    std::string method(req.method_string());

    Response res;
    if (path.starts_with(kControlPrefix)) {
      if (!l->controls) {
        res = JsonResponse(ver, keep, 404, json::Value{{"error", "not_found"}});
      } else {
        Reply r = Control(path.substr(kControlPrefix.size()), req.body(), after);
        // An answer to go_away also says that the connection will close, since Session ends it
        // right after the write.
        res = JsonResponse(ver, keep && after == After::kNothing, r.status, r.body);
      }
    } else if (!l->api) {
      res = JsonResponse(ver, keep, 404, json::Value{{"error", "not_found"}});
    } else {
      ++counters[path];
      HangRule hang;
      if (Consume(hangs, path, &hang)) {
        if (opts.verbose) logx::Info("devcloud: {} {} held", method, path);
        if (!co_await Hold(stream, path)) co_return std::nullopt;
      }
      FailRule fail;
      // Looked up after the hold, so a fail rule set or cleared while the request waited decides
      // how it ends.
      if (Consume(fails, path, &fail)) {
        res = Response{static_cast<http::status>(fail.status), ver};
        res.set(http::field::server, "devcloud");
        res.keep_alive(keep);
        if (fail.raw) {
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = *fail.raw;
        } else {
          res.set(http::field::content_type, "application/json");
          res.body() = json::Dump(json::Value{{"error", fail.code}}) + "\n";
        }
        res.prepare_payload();
      } else if (path == "/device") {
        auto page = cloud.DevicePage(method, query, req.body());
        res = Response{static_cast<http::status>(page.status), ver};
        res.set(http::field::server, "devcloud");
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.keep_alive(keep);
        res.body() = std::move(page.html);
        res.prepare_payload();
      } else {
        ApiRequest ar;
        ar.method = method;
        ar.path = path;
        ar.authorization = std::string(req[http::field::authorization]);
        std::string_view host = req[http::field::host];
        // The model builds links from this, so a Host header that is missing or has other
        // characters gives way to the address the connection came in on.
        ar.site = "http://" + (PlainHost(host) ? std::string(host) : local);
        ar.body = req.body();
        Reply r = cloud.Api(ar);
        res = JsonResponse(ver, keep, r.status, r.body);
      }
      if (opts.verbose) logx::Info("devcloud: {} {} {}", method, path, res.result_int());
    }
    // The body goes only after the payload was prepared, so Content-Length still tells the size a
    // GET would have.
    if (req.method() == http::verb::head) res.body().clear();
    // Saves before the answer is written, so that a client does not get a new token or key ahead
    // of the attempt to store it.
    Persist();
    co_return res;
  }

  void Persist() {
    // The flag is taken even without a state path. A failed write is logged and does not change
    // the answer.
    if (!cloud.TakeDirty() || opts.state_path.empty()) return;
    // Mode 0600: the state holds tokens and device keys.
    auto st = WriteFileAtomic(opts.state_path, cloud.Snapshot().dump(2) + "\n", 0600, false);
    if (!st) logx::Warn("devcloud: state file: {}", st.error());
  }

  // Carries the duration from the go_away control to Session, which starts the absence once the
  // answer is out.
  std::int64_t pending_away_ms = 0;

  Reply Control(const std::string& name, const std::string& text, After& after) {
    // An empty body counts as {}, so controls without required fields can be called with none;
    // text that is not a JSON object is refused.
    json::Value body = json::Value::object();
    if (!text.empty()) {
      auto v = json::Parse(text);
      if (!v || !v->is_object()) return ErrorReply(400, "bad_request");
      body = std::move(*v);
    }
    auto bad = [](std::string message) {
      Reply r = ErrorReply(400, "bad_request");
      r.body["message"] = std::move(message);
      return r;
    };
    // An absent or null field leaves `out` at its default and counts as fine; only a wrong type
    // gives false. `num` below works the same way and refuses fractions.
    auto str = [&](const char* key, std::string& out) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    auto num = [&](const char* key, std::int64_t& out) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) return true;
      if (!it->is_number_integer()) return false;
      out = it->get<std::int64_t>();
      return true;
    };

    if (name == "fail") {
      std::string path, code = "internal_error", raw;
      std::int64_t status = 500, times = 0;
      if (!str("path", path) || !str("error", code) || !num("status", status) || !num("times", times) ||
          !str("body", raw)) {
        return bad("path, error and body are strings; status and times integers");
      }
      if (path.empty()) return bad("path is needed (\"*\" for every path)");
      if (status < 100 || status > 599) return bad("status must be 100 to 599");
      // A `times` of 3 fails the next three matching requests; 0, a negative number or no number
      // at all keeps the rule until it is cleared.
      FailRule rule{static_cast<int>(status), code, std::nullopt, times > 0 ? times : -1};
      // Looks at the field itself and not at `raw`, so that "" sends an empty body while a missing
      // or null field sends the JSON error.
      if (body.contains("body") && !body["body"].is_null()) rule.raw = raw;
      // The key has the form Handle looks up, so a rule for "/api/v1/session" also meets
      // "/v1/session". A new rule replaces the old one for its path, count included.
      fails[Normalize(path)] = rule;
      return Reply{200, json::Value{{"ok", true}}};
    }
    if (name == "hang") {
      std::string path;
      std::int64_t times = 0;
      if (!str("path", path) || !num("times", times)) return bad("path is a string, times an integer");
      if (path.empty()) return bad("path is needed (\"*\" for every path)");
      hangs[Normalize(path)] = HangRule{times > 0 ? times : -1};
      return Reply{200, json::Value{{"ok", true}}};
    }
    if (name == "clear") {
      std::string path;
      if (!str("path", path)) return bad("path is a string");
      path = Normalize(path);
      if (path.empty() || path == "*") {
        fails.clear();
        hangs.clear();
      } else {
        fails.erase(path);
        hangs.erase(path);
      }
      // Matches the path of the waiting request, not of its rule: clearing one path also frees its
      // requests that a "*" rule holds, though that rule stays for later ones.
      return Reply{200, json::Value{{"released", Release(path)}}};
    }
    if (name == "go_away") {
      std::int64_t for_ms = 0;
      if (!num("for_ms", for_ms) || for_ms < 0) return bad("for_ms is a non-negative integer");
      // With a shared listener the absence cuts off come_back as well, so only a timer could end
      // it.
      if (!ctl && for_ms == 0) return bad("for_ms is needed while the controls share the listener");
      if (away) return Reply{409, json::Value{{"error", "already_away"}}};
      pending_away_ms = for_ms;
      after = After::kGoAway;
      return Reply{200, json::Value{{"ok", true}}};
    }
    if (name == "come_back") {
      // Does nothing when the listener is not away, and the answer then gives the endpoint in use.
      if (auto st = ComeBack(); !st) {
        Reply r = ErrorReply(500, "listen_failed");
        r.body["message"] = st.error().message();
        return r;
      }
      return Reply{200, json::Value{{"ok", true}, {"listen", EndpointText(api->ep)}}};
    }
    if (name == "counters") {
      json::Value req = json::Value::object();
      for (const auto& [p, n] : counters) req[p] = n;
      return Reply{200, json::Value{{"requests", std::move(req)}}};
    }
    if (name == "reset") {
      std::optional<State> seed;
      if (auto it = body.find("seed"); it != body.end() && !it->is_null()) {
        // The seed is parsed before anything is changed, so a bad one leaves the state, the rules
        // and the counters as they were.
        auto st = ParseState(it->dump());
        if (!st) return bad("seed: " + st.error().message());
        seed = std::move(*st);
      }
      cloud.Reset(std::move(seed));
      fails.clear();
      hangs.clear();
      // Comes after the rules are gone, so the freed requests are not failed by an old rule and
      // are answered from the new state.
      Release({});
      counters.clear();
      (void)ComeBack();
      logx::Info("devcloud: reset");
      return Reply{200, json::Value{{"ok", true}}};
    }
    // Names not handled above go to the model; an empty result means that it does not know them
    // either.
    if (auto r = cloud.Control(name, body)) return std::move(*r);
    return ErrorReply(404, "unknown_control");
  }
};

// Only sets up the listeners; nothing is bound until Start. Without a control address one listener
// does both jobs. With one, the API listener answers 404 to control paths, and the control
// listener does so to all others.
Server::Server(asio::io_context& io, ServerOptions opts, Cloud cloud)
    : impl_(std::make_shared<Impl>(io, std::move(opts), std::move(cloud))) {
  impl_->api = std::make_unique<Impl::Listener>(io, impl_->opts.listen);
  impl_->api->api = true;
  if (impl_->opts.control.empty()) {
    impl_->api->controls = true;
  } else {
    impl_->ctl = std::make_unique<Impl::Listener>(io, impl_->opts.control);
    impl_->ctl->controls = true;
  }
}

// Running coroutines may keep the Impl alive a little longer, so the sockets are closed here and
// not left to its destructor. After an explicit Stop this finds them closed already.
Server::~Server() { impl_->Stop(); }

Status Server::Start() {
  if (auto st = impl_->Bind(*impl_->api, std::nullopt); !st) return st;
  if (impl_->ctl) {
    if (auto st = impl_->Bind(*impl_->ctl, std::nullopt); !st) {
      // Start succeeds with both listeners or leaves neither open.
      impl_->Close(*impl_->api);
      return st;
    }
  }
  // Writes the state file at once if the model already has a change waiting, without waiting for a
  // first request.
  impl_->Persist();
  return Ok();
}

void Server::Stop() { impl_->Stop(); }

// Meaningful after a successful Start, when it holds the bound port. It keeps its value during a
// go-away.
tcp::endpoint Server::ApiEndpoint() const { return impl_->api->ep; }

std::optional<tcp::endpoint> Server::ControlEndpoint() const {
  if (!impl_->ctl) return std::nullopt;
  return impl_->ctl->ep;
}

}  // namespace tw::devcloud
