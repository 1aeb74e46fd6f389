// Pieces shared by the dialers: bounding a dial by the caller's cancellation and a deadline, the TCP
// connect, and reading a proxy's answer.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/proxy/url.h"

namespace tw::proxy::detail {

// Why the operations of a dial were aborted: a limit that ran out (this one or an outer one), or
// else the caller's cancellation.
struct Stop {
  const Stop* outer = nullptr;
  bool expired = false;
  bool io_timeout = false;  // a step's own limit: reads "i/o timeout" rather than "context deadline exceeded"
};

Error Stopped(const Stop& stop);

// An aborted operation reads as stopped(); anything else as "op: message".
Error IoError(const boost::system::error_code& ec, std::string_view op, const Stop& stop);

// For bodies run by Bounded (which never throw on cancellation).
inline awaitable<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

template <typename T>
awaitable<void> RunInto(awaitable<Result<T>> body, std::optional<Result<T>>& out) {
  // Our own coroutine thread: a cancelled state must not turn the next co_await into an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    out.emplace(co_await std::move(body));
  } catch (const std::exception& e) {
    out.emplace(Error(e.what()));
  }
}

inline awaitable<void> Expire(asio::steady_timer& timer, Stop& stop) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  if (!ec) stop.expired = true;  // set before the body is cancelled, so the body reports why
}

// Runs body(stop) in a coroutine of its own, ended by the caller's cancellation or by `deadline`.
template <typename T, typename Body>
awaitable<Result<T>> Bounded(Body body, Deadline deadline, const Stop* outer = nullptr, bool io_timeout = false) {
  Stop stop{outer, false, io_timeout};
  // This runs in the caller's coroutine thread: only this query is safe while it may be cancelled.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return Stopped(stop);
  if (deadline != kNoDeadline && deadline <= Clock::now()) {
    stop.expired = true;
    co_return Stopped(stop);
  }
  auto ex = co_await asio::this_coro::executor;
  std::optional<Result<T>> out;
  try {
    if (deadline == kNoDeadline) {
      co_await asio::co_spawn(ex, RunInto<T>(body(stop), out), asio::use_awaitable);
    } else {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(ex, deadline);
      co_await (RunInto<T>(body(stop), out) || Expire(timer, stop));
    }
  } catch (const std::exception& e) {
    if (!out) out.emplace(Error(e.what()));
  }
  if (!out) co_return Stopped(stop);
  co_return std::move(*out);
}

// How host names become addresses (blocking; runs on a thread of its own per name in progress).
using LookupFunc = std::function<Result<std::vector<tcp::endpoint>>(const std::string& host, const std::string& port)>;
// Tests put a resolver of their own in place; empty goes back to the system's.
void SetLookupForTesting(LookupFunc fn);

// The TCP connect of DialTCP, inside a bounded body.
awaitable<Result<tcp::socket>> DialTcp(std::string address, const Stop& stop);

// Reads from `sock` into `buf` (which may already hold bytes) until `parse` reports a complete
// answer, and returns the answer's length. `limit` bounds `buf`. A close before the answer is
// "EOF" (nothing received) or "unexpected EOF".
using AnswerParser = std::function<Result<std::optional<std::size_t>>(std::string_view)>;
awaitable<Result<std::size_t>> ReadAnswer(tcp::socket& sock, std::string& buf, std::size_t limit,
                                           const AnswerParser& parse, const Stop& stop);

awaitable<Status> WriteAll(tcp::socket& sock, std::string_view data, const Stop& stop);

inline constexpr std::chrono::seconds kHttpConnectTimeout{15};
// `connect_timeout` bounds the TCP connect to the proxy; only tests pass another value.
std::shared_ptr<ContextDialer> NewHttpConnect(const URL& proxy_url,
                                              Clock::duration connect_timeout = kHttpConnectTimeout);
// proxy: "host:port"; user and password only when the URL has user info.
Result<std::shared_ptr<ContextDialer>> NewSocks5(std::string proxy, const URL& proxy_url);

// ---- SOCKS5 pieces shared by the TCP dialer and the UDP relay

// The longest SOCKS5 answer: a reply with a 255-byte domain name.
inline constexpr std::size_t kSocksAnswerLimit = 4 + 1 + 255 + 2;

struct Credentials {
  std::string user;
  Secret password;
};

// The URL's user info as RFC 1929 credentials (none without user info); unusable ones fail.
Result<std::optional<Credentials>> SocksCredentials(const URL& proxy_url);

// Method negotiation and, when the proxy asks for it, username/password authentication. Bytes read
// past the answers stay in `buf`.
awaitable<Status> SocksNegotiate(tcp::socket& sock, const std::optional<Credentials>& creds, std::string& buf,
                                 const Stop& stop);

}  // namespace tw::proxy::detail
