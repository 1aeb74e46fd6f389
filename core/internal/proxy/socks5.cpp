// The SOCKS5 dialer (RFC 1928, with RFC 1929 username/password). Target names go to the proxy
// unresolved, so "socks5" and "socks5h" are the same dialer.
#include <fmt/format.h>

#include <charconv>

#include "core/internal/proxy/dial_internal.h"
#include "core/internal/proxy/wire.h"

namespace tw::proxy::detail {

namespace {

awaitable<Result<Conn>> SocksExchange(std::string proxy, std::optional<Credentials> creds, std::string request,
                                       const Stop& stop) {
  auto sock = co_await DialTcp(proxy, stop);
  if (!sock) co_return std::move(sock).error();
  std::string buf;
  if (auto st = co_await SocksNegotiate(*sock, creds, buf, stop); !st) co_return std::move(st).error();
  if (auto st = co_await WriteAll(*sock, request, stop); !st) co_return st.error();
  auto n = co_await ReadAnswer(*sock, buf, kSocksAnswerLimit, socks5::ParseConnectReply, stop);
  if (!n) co_return std::move(n).error();
  buf.erase(0, *n);
  co_return Conn{std::move(*sock), std::move(buf)};
}

class Socks5 final : public ContextDialer {
 public:
  Socks5(std::string proxy, std::optional<Credentials> creds) : proxy_(std::move(proxy)), creds_(std::move(creds)) {}

  awaitable<Result<Conn>> DialContext(std::string network, std::string address, Deadline deadline) override {
    // Copies: the coroutine must not need the dialer once it has started.
    std::string proxy = proxy_;
    std::optional<Credentials> creds = creds_;
    // Every failure reads "socks connect tcp <proxy>-><target>: <reason>".
    auto fail = [&](Error cause) {
      // The text is built before cause is moved from.
      auto msg = fmt::format("socks connect {} {}->{}: {}", network, proxy, address, cause.message());
      return Error::Wrapped(std::move(msg), std::move(cause));
    };
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      co_return fail(Error("network not implemented", make_error_code(Errc::kInvalidArgument)));
    }
    auto hp = SplitHostPort(address);
    if (!hp) co_return fail(std::move(hp).error());
    unsigned port = 0;
    const auto& p = hp->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // The whole string must be a number from 1 to 65535: "443x" stops before the end, "70000"
    // parses but is too large, and a service name such as "https" fails.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 0xffff) {
      co_return fail(Error("port number out of range " + p, make_error_code(Errc::kInvalidArgument)));
    }
    // Encoded before dialling, so a host that cannot be encoded fails without opening a
    // connection.
    auto request = socks5::EncodeConnectRequest(hp->host, static_cast<std::uint16_t>(port));
    if (!request) co_return fail(std::move(request).error());

    // The lambda refers to locals of this coroutine, which stay alive while it is suspended here.
    // It moves request out, so it can serve one attempt only.
    auto conn = co_await Bounded<Conn>(
        [&](const Stop& stop) { return SocksExchange(proxy, creds, std::move(*request), stop); }, deadline);
    if (!conn) co_return fail(std::move(conn).error());
    co_return conn;
  }

 private:
  std::string proxy_;
  std::optional<Credentials> creds_;
};

}  // namespace

awaitable<Status> SocksNegotiate(tcp::socket& sock, const std::optional<Credentials>& creds, std::string& buf,
                                 const Stop& stop) {
  const bool with_password = creds.has_value();
  if (auto st = co_await WriteAll(sock, socks5::EncodeGreeting(with_password), stop); !st) co_return st.error();

  std::uint8_t method = socks5::kNoAuth;
  auto method_reply = [&](std::string_view data) -> Result<std::optional<std::size_t>> {
    auto r = socks5::ParseMethodReply(data, with_password);
    if (!r) return std::move(r).error();
    if (!*r) return std::optional<std::size_t>();
    method = **r;
    return std::optional<std::size_t>(2);
  };
  auto n = co_await ReadAnswer(sock, buf, kSocksAnswerLimit, method_reply, stop);
  if (!n) co_return std::move(n).error();
  buf.erase(0, *n);

  if (method == socks5::kUserPass) {
    auto auth = socks5::EncodeAuthRequest(creds->user, creds->password.Reveal());
    if (!auth) co_return std::move(auth).error();
    if (auto st = co_await WriteAll(sock, *auth, stop); !st) co_return st.error();
    n = co_await ReadAnswer(sock, buf, kSocksAnswerLimit, socks5::ParseAuthReply, stop);
    if (!n) co_return std::move(n).error();
    buf.erase(0, *n);
  }
  co_return Ok();
}

Result<std::optional<Credentials>> SocksCredentials(const URL& proxy_url) {
  if (!proxy_url.user) return std::optional<Credentials>();
  // Checked here so that a route with unusable credentials fails when it is built, not per dial.
  if (auto st = socks5::ValidateCredentials(proxy_url.user->username, proxy_url.user->password.Reveal()); !st) {
    return std::move(st).error();
  }
  return std::optional<Credentials>(Credentials{proxy_url.user->username, proxy_url.user->password});
}

Result<std::shared_ptr<ContextDialer>> NewSocks5(std::string proxy, const URL& proxy_url) {
  auto creds = SocksCredentials(proxy_url);
  if (!creds) return std::move(creds).error();
  return std::shared_ptr<ContextDialer>(std::make_shared<Socks5>(std::move(proxy), std::move(*creds)));
}

}  // namespace tw::proxy::detail
