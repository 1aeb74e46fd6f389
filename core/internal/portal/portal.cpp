#include "core/internal/portal/portal.h"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/logx/logx.h"
#include "core/internal/proxy/url.h"

namespace tw::portal {

namespace assets {
extern const unsigned char kIndexHtml[];
extern const std::size_t kIndexHtmlSize;
}  // namespace assets

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSettingsMark = "__TARNWICK_SETTINGS__";

Error ClosedError() { return Error("http: Server closed", make_error_code(Errc::kCanceled)); }

// The peer's address as the router keys phones: IPv4 in dotted form even on a dual-stack socket.
std::string PeerHost(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Answer(const Request& req, http::status status, std::string_view type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

std::string ShownProxy(std::string_view url) {
  auto u = proxy::ParseURL(url);
  if (!u) return "proxy";
  return u->scheme + "://" + u->host;
}

std::string RenderPage(const PortalSettings& settings) {
  std::string page(reinterpret_cast<const char*>(assets::kIndexHtml), assets::kIndexHtmlSize);
  json::Value cfg = json::Value::object();
  cfg["stun_server"] = settings.stun_server;
  cfg["ipv6_test_url"] = settings.ipv6_test_url;
  cfg["echo_url"] = settings.echo_url;
  // The dump escapes <, > and &, so no value can end the script element.
  if (auto at = page.find(kSettingsMark); at != std::string::npos) page.replace(at, kSettingsMark.size(), json::Dump(cfg));
  return page;
}

bool IsGlobalIPv6(std::string_view address) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v6(std::string(address), ec);
  return !ec && !a.is_v4_mapped() && (a.to_bytes()[0] & 0xE0) == 0x20;
}

std::string GlobalIPv6Beside(std::string_view ipv4) {
  in_addr want{};
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &want) != 1) return {};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string name, found;
  for (ifaddrs* i = list; i != nullptr && name.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want.s_addr) name = i->ifa_name;
  }
  for (ifaddrs* i = list; i != nullptr && !name.empty() && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || name != i->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    if (IsGlobalIPv6(text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

namespace detail {

struct Server : std::enable_shared_from_this<Server> {
  Server(asio::any_io_executor ex, std::shared_ptr<router::Router> rtr, std::string listen, std::string page,
         PortalSettings::Limits limits)
      : strand(asio::make_strand(ex)), acceptor(strand), acceptor6(strand), rtr(std::move(rtr)), listen(std::move(listen)),
        page(std::move(page)), limits(limits) {}

  // On the strand from here on.
  void CloseAll() {
    closed = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    acceptor6.close(ec);
    for (const auto& c : conns) c->close();
  }

  Status OpenListener() {
    auto fail = [&](const boost::system::error_code& ec, std::string_view op) {
      return Error::FromCode(std::error_code(ec), fmt::format("listen tcp {}: {}", listen, op));
    };
    auto hp = proxy::SplitHostPort(listen);
    if (!hp) return Wrapf(std::move(hp).error(), "listen tcp {}", listen);
    boost::system::error_code ec;
    unsigned short port = 0;
    {
      tcp::resolver resolver(strand);
      auto res = resolver.resolve(hp->host.empty() ? std::string("::") : hp->host, hp->port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec) return fail(ec, "lookup");
      if (res.empty()) return Error(fmt::format("listen tcp {}: no address", listen));
      // A name listens on its first IPv4 address when it has one ("localhost" is 127.0.0.1).
      endpoint = res.begin()->endpoint();
      for (const auto& r : res) {
        if (r.endpoint().address().is_v4()) {
          endpoint = r.endpoint();
          break;
        }
      }
      port = endpoint.port();
    }
    auto bind = [&](const tcp::endpoint& ep, bool dual) -> boost::system::error_code {
      boost::system::error_code e;
      acceptor.close(e);
      acceptor.open(ep.protocol(), e);
      if (e) return e;
      if (dual) acceptor.set_option(asio::ip::v6_only(false), e);
      acceptor.set_option(tcp::acceptor::reuse_address(true), e);
      acceptor.bind(ep, e);
      if (e) return e;
      acceptor.listen(asio::socket_base::max_listen_connections, e);
      return e;
    };
    if (hp->host.empty()) {
      // Every address: IPv6 and IPv4 on one socket, or IPv4 alone where there is no IPv6.
      ec = bind(tcp::endpoint(tcp::v6(), port), true);
      every_address = !ec;
      if (ec == asio::error::address_family_not_supported) ec = bind(tcp::endpoint(tcp::v4(), port), false);
    } else {
      ec = bind(endpoint, false);
    }
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return fail(ec, "bind");
    }
    std::lock_guard lock(ep_mu);
    bound = acceptor.local_endpoint(ec);
    if (!every_address && endpoint.address().is_v4()) OpenIPv6Probe();
    return Ok();
  }

  // Listening on one IPv4 address: the page's IPv6 test needs the portal on the same interface's
  // global IPv6 address as well. Without one the test is simply not offered.
  void OpenIPv6Probe() {
    const std::string v6 = GlobalIPv6Beside(endpoint.address().to_string());
    if (v6.empty() || !bound) return;
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v6(v6, ec), bound->port());
    if (!ec) acceptor6.open(ep.protocol(), ec);
    if (!ec) acceptor6.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor6.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor6.bind(ep, ec);
    if (!ec) acceptor6.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      logx::Warn("portal: listen on [{}]:{} for the IPv6 test: {}", v6, bound->port(), ec.message());
      boost::system::error_code ignored;
      acceptor6.close(ignored);
      return;
    }
    probe_host = v6;
  }

  // The probe URL offered to a request that reached this computer at `local`.
  std::string ProbeFor(const asio::ip::address& local) const {
    if (!local.is_v4() || !bound) return {};
    std::string v6 = every_address ? GlobalIPv6Beside(local.to_string()) : probe_host;
    if (v6.empty()) return {};
    return fmt::format("http://[{}]:{}/api/ipv6", v6, bound->port());
  }

  awaitable<Status> Serve() {
    if (closed) co_return ClosedError();
    if (auto st = OpenListener(); !st) co_return st;
    if (acceptor6.is_open()) {
      asio::co_spawn(strand, Accept(shared_from_this(), acceptor6), [](std::exception_ptr, Status st) {
        if (!st && !st.error().Is(Errc::kCanceled)) logx::Warn("portal: {}", st.error());
      });
    }
    co_return co_await Accept(shared_from_this(), acceptor);
  }

  static awaitable<Status> Accept(std::shared_ptr<Server> self, tcp::acceptor& acceptor) {
    auto& conns = self->conns;
    auto& per_source = self->per_source;
    auto& unrouted = self->unrouted;
    const auto& limits = self->limits;
    const auto& rtr = self->rtr;
    auto& strand = self->strand;
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kUseTuple);
      if (self->closed) co_return ClosedError();
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return ClosedError();
        // Out of descriptors and the like: wait a little, as accept loops do, and go on.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted) {
          asio::steady_timer t(strand, 50ms);
          co_await t.async_wait(kUseTuple);
          continue;
        }
        co_return Error::FromCode(std::error_code(ec), "accept");
      }
      std::string peer = PeerHost(sock);
      boost::system::error_code lec;
      const asio::ip::address local = sock.local_endpoint(lec).address();
      const bool routed = rtr && rtr->Lookup(peer);
      std::size_t& mine = per_source[peer];
      if (conns.size() >= limits.max_conns || mine >= limits.per_source || (!routed && unrouted >= limits.unrouted)) {
        // Closed at once: a refused device holds nothing, not even a socket waiting for a read.
        if (mine == 0) per_source.erase(peer);
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      ++mine;
      if (!routed) ++unrouted;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
      conns.insert(stream);
      asio::co_spawn(strand, Session(self, stream, std::move(peer), local, routed), asio::detached);
    }
  }

  void Release(const std::string& peer, bool routed) {
    if (auto it = per_source.find(peer); it != per_source.end() && --it->second == 0) per_source.erase(it);
    if (!routed) --unrouted;
  }

  static awaitable<void> Session(std::shared_ptr<Server> srv, std::shared_ptr<beast::tcp_stream> stream,
                                 std::string peer, asio::ip::address local, bool routed) {
    beast::flat_buffer buf;
    for (bool first = true;; first = false) {
      if (!first && buf.size() == 0) {
        // Between requests the idle limit; the header limit starts with the next request's bytes.
        auto waiting = std::make_shared<bool>(true);
        asio::steady_timer idle(srv->strand, srv->limits.idle);
        idle.async_wait([stream, waiting](boost::system::error_code e) {
          if (!e && *waiting) stream->socket().cancel();
        });
        auto [ec] = co_await stream->socket().async_wait(tcp::socket::wait_read, kUseTuple);
        *waiting = false;
        idle.cancel();
        if (ec || srv->closed) break;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(1 << 20);
      stream->expires_after(srv->limits.header);
      auto [ec, n] = co_await http::async_read_header(*stream, buf, parser, kUseTuple);
      if (srv->closed) break;
      if (ec) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
            ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          static constexpr std::string_view kBad =
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request";
          stream->expires_after(srv->limits.header);
          co_await asio::async_write(*stream, asio::buffer(kBad), kUseTuple);
        }
        break;
      }
      stream->expires_after(srv->limits.body);
      if (!parser.is_done()) {
        auto [bec, bn] = co_await http::async_read(*stream, buf, parser, kUseTuple);
        if (bec || srv->closed) break;
      }
      Request req = parser.release();
      bool keep = req.keep_alive();
      auto res = srv->Handle(req, peer, local);
      bool head = req.method() == http::verb::head;
      if (head) res.body().clear();  // the length stays as it would be
      http::response_serializer<http::string_body> sr(res);
      auto [wec, wn] = co_await http::async_write(*stream, sr, kUseTuple);
      if (wec || srv->closed || !keep) break;
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->close();
    srv->conns.erase(stream);
    srv->Release(peer, routed);
  }

  Response Handle(const Request& req, const std::string& peer, const asio::ip::address& local) const {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/api/status") {
      StatusResp s;
      s.phone_ip = peer;
      if (auto up = rtr ? rtr->Lookup(peer) : nullptr) {
        s.known = true;
        s.label = up->label;
        s.proxy = ShownProxy(up->url);
      }
      auto res = Answer(req, http::status::ok, "application/json", json::Encode(s) + "\n");
      res.set(http::field::cache_control, "no-store");
      return res;
    }
    if (path == "/api/ipv6") {
      Ipv6Resp r;
      if (local.is_v6() && !local.to_v6().is_v4_mapped()) {
        r.source = peer;
        r.global = IsGlobalIPv6(peer);
      } else {
        r.probe = ProbeFor(local.is_v6() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, local.to_v6())) : local);
      }
      auto res = Answer(req, http::status::ok, "application/json", json::Encode(r) + "\n");
      res.set(http::field::cache_control, "no-store");
      // The page asks from its IPv4 origin; the answer names only the asker's own address.
      res.set(http::field::access_control_allow_origin, "*");
      return res;
    }
    if (path == "/") return Answer(req, http::status::ok, "text/html; charset=utf-8", page);
    if (path == "/index.html") {
      // The page lives at the directory's own address.
      auto res = Answer(req, http::status::moved_permanently, "text/plain; charset=utf-8", "");
      res.set(http::field::location, "./");
      return res;
    }
    auto res = Answer(req, http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
    res.set("X-Content-Type-Options", "nosniff");
    return res;
  }

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  tcp::acceptor acceptor6;  // the IPv6 test's listener beside a single IPv4 address, when there is one
  bool every_address = false;
  std::string probe_host;   // the address acceptor6 listens on
  std::shared_ptr<router::Router> rtr;
  std::string listen;
  std::string page;
  PortalSettings::Limits limits;
  tcp::endpoint endpoint;
  bool closed = false;
  std::unordered_set<std::shared_ptr<beast::tcp_stream>> conns;
  std::unordered_map<std::string, std::size_t> per_source;  // open connections by peer address
  std::size_t unrouted = 0;                                 // of those, from addresses without a route

  mutable std::mutex ep_mu;
  std::optional<tcp::endpoint> bound;
};

}  // namespace detail

using detail::Server;

struct Portal::State {
  asio::any_io_executor ex;
  std::shared_ptr<router::Router> rtr;
  std::string listen;
  PortalSettings settings;

  std::mutex mu;  // guards srv and closed
  std::shared_ptr<Server> srv;
  bool closed = false;

  static awaitable<Status> Start(std::shared_ptr<State> st) {
    std::shared_ptr<Server> srv;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) co_return ClosedError();
      if (st->srv) co_return Error("portal: already started");
      st->srv = srv = std::make_shared<Server>(st->ex, st->rtr, st->listen, RenderPage(st->settings),
                                                 st->settings.limits);
    }
    logx::Info("portal: phone page on http://{}", st->listen);
    co_return co_await asio::co_spawn(srv->strand, srv->Serve(), asio::use_awaitable);
  }
};

Portal::Portal(asio::any_io_executor ex, std::shared_ptr<router::Router> rtr, std::string listen,
               PortalSettings settings)
    : st_(std::make_shared<State>()) {
  st_->ex = std::move(ex);
  st_->rtr = std::move(rtr);
  st_->listen = std::move(listen);
  st_->settings = std::move(settings);
}

Portal::~Portal() { Shutdown(); }

// Not a coroutine itself: the awaitable owns the state, so it may start after the Portal is gone.
awaitable<Status> Portal::Start() { return State::Start(st_); }

void Portal::Shutdown() {
  std::shared_ptr<Server> srv;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    srv = st_->srv;
  }
  if (srv) asio::dispatch(srv->strand, [srv] { srv->CloseAll(); });
}

std::optional<tcp::endpoint> Portal::LocalEndpoint() const {
  std::shared_ptr<Server> srv;
  {
    std::lock_guard lock(st_->mu);
    srv = st_->srv;
  }
  if (!srv) return std::nullopt;
  std::lock_guard lock(srv->ep_mu);
  return srv->bound;
}

}  // namespace tw::portal
