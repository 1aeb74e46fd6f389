// The HTTP CONNECT dialer. "https" proxies get the same plain-TCP exchange: no TLS to the proxy.
#include <fmt/format.h>

#include <chrono>

#include "core/base/format.h"
#include "core/internal/proxy/dial_internal.h"
#include "core/internal/proxy/wire.h"

namespace tw::proxy::detail {

namespace {

awaitable<Result<Conn>> ConnectExchange(std::string proxy, std::string request, Clock::duration connect_timeout,
                                         Deadline deadline, const Stop& stop) {
  // The connect's own limit, unless the caller's deadline comes first and ends it anyway.
  auto connect_by = Clock::now() + connect_timeout;
  if (connect_by >= deadline) connect_by = kNoDeadline;
  auto sock = co_await Bounded<tcp::socket>([&](const Stop& s) { return DialTcp(proxy, s); }, connect_by, &stop,
                                            /*io_timeout=*/true);
  if (!sock) co_return Wrap(std::move(sock).error(), "dial http proxy");

  if (auto st = co_await WriteAll(*sock, request, stop); !st) co_return Wrap(std::move(st).error(), "write CONNECT");

  std::string buf;
  std::optional<ConnectHead> head;
  auto parse = [&head](std::string_view data) -> Result<std::optional<std::size_t>> {
    auto r = ParseConnectHead(data, kConnectHeadLimit);
    if (!r) return std::move(r).error();
    if (!*r) return std::optional<std::size_t>();
    head = std::move(**r);
    return std::optional<std::size_t>(head->length);
  };
  auto n = co_await ReadAnswer(*sock, buf, kConnectHeadLimit, parse, stop);
  if (!n) co_return Wrap(std::move(n).error(), "read CONNECT response");

  // Only 200 opens the tunnel; other 2xx answers are refusals too. The socket closes on the way out.
  if (head->code != 200) {
    std::error_code kind;
    if (head->code == 407) kind = make_error_code(Errc::kUnauthorized);
    co_return Error("proxy CONNECT failed: " + head->status, kind);
  }
  buf.erase(0, *n);
  co_return Conn{std::move(*sock), std::move(buf)};
}

class HttpConnect final : public ContextDialer {
 public:
  HttpConnect(const URL& u, Clock::duration connect_timeout) : proxy_(u.host), connect_timeout_(connect_timeout) {
    if (u.user) credentials_ = Secret(u.user->username + ":" + u.user->password.Reveal());
  }

  awaitable<Result<Conn>> DialContext(std::string network, std::string address, Deadline deadline) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      co_return Error("http proxy only supports tcp, got " + Quote(network),
                      make_error_code(Errc::kInvalidArgument));
    }
    std::string proxy = proxy_;  // the coroutine must not need the dialer once it has started
    std::optional<std::string> creds;
    if (credentials_) creds = credentials_->Reveal();
    auto request = EncodeConnectRequest(address, UserAgent(), creds);
    if (!request) co_return Wrap(std::move(request).error(), "write CONNECT");
    co_return co_await Bounded<Conn>(
        [&](const Stop& stop) { return ConnectExchange(proxy, std::move(*request), connect_timeout_, deadline, stop); }, deadline);
  }

 private:
  std::string proxy_;  // host:port as written in the URL
  Clock::duration connect_timeout_;
  std::optional<Secret> credentials_;  // "user:password" for Proxy-Authorization
};

}  // namespace

std::shared_ptr<ContextDialer> NewHttpConnect(const URL& proxy_url, Clock::duration connect_timeout) {
  return std::make_shared<HttpConnect>(proxy_url, connect_timeout);
}

}  // namespace tw::proxy::detail
