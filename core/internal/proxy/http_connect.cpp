// The HTTP CONNECT dialer. "https" proxies get the same plain-TCP exchange: no TLS to the proxy.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/base/format.h"
#include "core/internal/proxy/dial_internal.h"
#include "core/internal/proxy/wire.h"

namespace tw::proxy::detail {

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};

awaitable<Result<Conn>> connect_exchange(std::string proxy, std::string request, Deadline deadline,
                                         const Stop& stop) {
  auto connect_by = std::min(deadline, Clock::now() + kConnectTimeout);
  auto sock = co_await Bounded<tcp::socket>([&](const Stop& s) { return dial_tcp(proxy, s); }, connect_by, &stop,
                                            /*io_timeout=*/true);
  if (!sock) co_return wrap(std::move(sock).error(), "dial http proxy");

  if (auto st = co_await write_all(*sock, request, stop); !st) co_return wrap(std::move(st).error(), "write CONNECT");

  std::string buf;
  std::optional<ConnectHead> head;
  auto parse = [&head](std::string_view data) -> Result<std::optional<std::size_t>> {
    auto r = ParseConnectHead(data, kConnectHeadLimit);
    if (!r) return std::move(r).error();
    if (!*r) return std::optional<std::size_t>();
    head = std::move(**r);
    return std::optional<std::size_t>(head->length);
  };
  auto n = co_await read_answer(*sock, buf, kConnectHeadLimit, parse, stop);
  if (!n) co_return wrap(std::move(n).error(), "read CONNECT response");

  // Only 200 opens the tunnel; other 2xx answers are refusals too. The socket closes on the way out.
  if (head->code != 200) {
    co_return Error("proxy CONNECT failed: " + head->status, make_error_code(Errc::unauthorized));
  }
  buf.erase(0, *n);
  co_return Conn{std::move(*sock), std::move(buf)};
}

class HttpConnect final : public ContextDialer {
 public:
  explicit HttpConnect(const URL& u) : proxy_(u.host) {
    if (u.user) credentials_ = Secret(u.user->username + ":" + u.user->password.reveal());
  }

  awaitable<Result<Conn>> DialContext(std::string network, std::string address, Deadline deadline) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      co_return Error("http proxy only supports tcp, got " + quote(network),
                      make_error_code(Errc::invalid_argument));
    }
    std::string proxy = proxy_;  // the coroutine must not need the dialer once it has started
    std::optional<std::string> creds;
    if (credentials_) creds = credentials_->reveal();
    auto request = EncodeConnectRequest(address, UserAgent(), creds);
    if (!request) co_return wrap(std::move(request).error(), "write CONNECT");
    co_return co_await Bounded<Conn>(
        [&](const Stop& stop) { return connect_exchange(proxy, std::move(*request), deadline, stop); }, deadline);
  }

 private:
  std::string proxy_;  // host:port as written in the URL
  std::optional<Secret> credentials_;  // "user:password" for Proxy-Authorization
};

}  // namespace

std::shared_ptr<ContextDialer> NewHttpConnect(const URL& proxy_url) {
  return std::make_shared<HttpConnect>(proxy_url);
}

}  // namespace tw::proxy::detail
