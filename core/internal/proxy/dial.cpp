#include <fmt/format.h>

#include <boost/asio/write.hpp>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/format.h"
#include "core/base/version.h"
#include "core/internal/proxy/dial_internal.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/proxy/url.h"
#include "core/base/signal_stack.h"

namespace tw::proxy {

namespace detail {

Error Stopped(const Stop& stop) {
  for (const Stop* s = &stop; s != nullptr; s = s->outer) {
    if (s->expired) {
      return Error(s->io_timeout ? "i/o timeout" : "context deadline exceeded",
                   make_error_code(Errc::kDeadlineExceeded));
    }
  }
  return Error("context canceled", make_error_code(Errc::kCanceled));
}

Error IoError(const boost::system::error_code& ec, std::string_view op, const Stop& stop) {
  if (ec == asio::error::operation_aborted) return Wrap(Stopped(stop), op);
  return Error::FromCode(std::error_code(ec), op);
}

namespace {

std::mutex lookup_mu;
LookupFunc lookup_fn;  // empty: the system's resolver

Result<std::vector<tcp::endpoint>> SystemLookup(const std::string& host, const std::string& port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return Error::FromCode(std::error_code(ec), fmt::format("lookup {}", host));
  std::vector<tcp::endpoint> eps;
  for (const auto& e : results) eps.push_back(e.endpoint());
  return eps;
}

// One dial waiting for a lookup. The lookup's thread hands the result over under `mu` and wakes
// the dial on its executor, unless the dial stopped waiting (its frame may be gone by then).
struct Waiter {
  std::mutex mu;
  bool gone = false;
  asio::any_io_executor ex;
  asio::steady_timer* wake = nullptr;
  std::optional<Result<std::vector<tcp::endpoint>>> result;
};

// Lookups in progress by host and port: dials of the same name share one.
std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>>& Pending() {
  static auto* pending = new std::unordered_map<std::string, std::vector<std::shared_ptr<Waiter>>>();
  return *pending;
}

void Deliver(const std::string& key, const Result<std::vector<tcp::endpoint>>& r) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lk(lookup_mu);
    auto it = Pending().find(key);
    if (it != Pending().end()) {
      waiters = std::move(it->second);
      Pending().erase(it);
    }
  }
  for (auto& w : waiters) {
    std::lock_guard lk(w->mu);
    if (w->gone) continue;
    w->result = r;
    asio::post(w->ex, [w] {
      std::lock_guard lk(w->mu);
      if (w->wake) w->wake->cancel();
    });
  }
}

// Name lookups block and cannot be interrupted, and Asio runs them one at a time on a single
// thread per loop: one name that hangs would hold up every phone's dial. Each distinct name gets
// a thread of its own instead; a cancelled or timed-out dial stops waiting and lets it finish.
awaitable<Result<std::vector<tcp::endpoint>>> Resolve(std::string host, std::string port, const Stop& stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, Deadline::max());
  auto w = std::make_shared<Waiter>();
  w->ex = ex;
  w->wake = &wake;
  struct Leave {
    std::shared_ptr<Waiter> w;
    ~Leave() {
      std::lock_guard lk(w->mu);
      w->gone = true;
      w->wake = nullptr;
    }
  } leave{w};
  std::string key = host + '\0' + port;
  bool first = false;
  LookupFunc fn;
  {
    std::lock_guard lk(lookup_mu);
    auto& waiters = Pending()[key];
    first = waiters.empty();
    waiters.push_back(w);
    fn = lookup_fn ? lookup_fn : LookupFunc(SystemLookup);
  }
  if (first) {
    try {
      std::thread([key, host, port, fn = std::move(fn)] {
        ThreadSignalStack crash_stack;  // a fault handler runs even on overflow
        Deliver(key, fn(host, port));
      }).detach();
    } catch (const std::system_error& e) {
      Deliver(key, Error(fmt::format("lookup {}: {}", host, e.what())));
    }
  }
  co_await wake.async_wait(kUseTuple);
  std::optional<Result<std::vector<tcp::endpoint>>> r;
  {
    std::lock_guard lk(w->mu);
    r = std::move(w->result);
  }
  if (!r || co_await Cancelled()) co_return Wrap(Stopped(stop), fmt::format("lookup {}", host));
  if (!*r) co_return std::move(*r).error();
  if ((*r)->empty()) co_return Error(fmt::format("lookup {}: no such host", host));
  co_return std::move(**r);
}

}  // namespace

void SetLookupForTesting(LookupFunc fn) {
  std::lock_guard lk(lookup_mu);
  lookup_fn = std::move(fn);
}

awaitable<Result<tcp::socket>> DialTcp(std::string address, const Stop& stop) {
  if (address.empty()) co_return Error("dial tcp: missing address");
  auto hp = SplitHostPort(address);
  if (!hp) co_return Wrap(std::move(hp).error(), "dial tcp");

  std::vector<tcp::endpoint> eps;
  // Ports are numbers; a service name ("http") is left to the resolver.
  const auto& p = hp->port;
  bool numeric = !p.empty() && p.find_first_not_of("0123456789") == std::string::npos;
  unsigned long port = 0;
  if (numeric) {
    auto [end, perr] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (perr != std::errc() || port > 65535) co_return Error(fmt::format("dial tcp: address {}: invalid port", p));
  }
  boost::system::error_code aec;
  auto ip = hp->host.empty() ? asio::ip::address() : asio::ip::make_address(hp->host, aec);
  if (numeric && !hp->host.empty() && !aec) {
    eps.emplace_back(ip, static_cast<unsigned short>(port));
  } else {
    auto r = co_await Resolve(hp->host, hp->port, stop);
    if (!r) co_return Wrap(std::move(r).error(), "dial tcp");
    eps = std::move(*r);
  }

  auto ex = co_await asio::this_coro::executor;
  std::optional<Error> first;
  for (const auto& ep : eps) {
    tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(ep, kUseTuple);
    if (ec == asio::error::operation_aborted || co_await Cancelled()) {
      co_return Wrapf(Stopped(stop), "dial tcp {}", address);
    }
    if (!ec) co_return sock;
    if (!first) first = Error::FromCode(std::error_code(ec), fmt::format("dial tcp {}: connect", address));
  }
  if (!first) co_return Error(fmt::format("dial tcp {}: no address", address));
  co_return *first;
}

awaitable<Result<std::size_t>> ReadAnswer(tcp::socket& sock, std::string& buf, std::size_t limit,
                                           const AnswerParser& parse, const Stop& stop) {
  bool got_any = false;
  for (;;) {
    auto r = parse(buf);
    if (!r) co_return std::move(r).error();
    if (*r) co_return **r;
    if (buf.size() >= limit) co_return Error("answer too long", make_error_code(Errc::kProtocol));
    std::size_t old = buf.size();
    buf.resize(limit);
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + old, limit - old), kUseTuple);
    buf.resize(old + n);
    got_any = got_any || n > 0;
    if (ec == asio::error::eof) {
      co_return Error(got_any ? "unexpected EOF" : "EOF", make_error_code(Errc::kNoResponse));
    }
    if (ec) co_return IoError(ec, "read", stop);
    if (co_await Cancelled()) co_return Wrap(Stopped(stop), "read");
  }
}

awaitable<Status> WriteAll(tcp::socket& sock, std::string_view data, const Stop& stop) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(data.data(), data.size()), kUseTuple);
  if (ec) co_return IoError(ec, "write", stop);
  if (co_await Cancelled()) co_return Wrap(Stopped(stop), "write");
  co_return Ok();
}

}  // namespace detail

std::string UserAgent() { return fmt::format("tarnwick/{}", kVersion); }

awaitable<Result<tcp::socket>> DialTCP(std::string address, Deadline deadline) {
  co_return co_await detail::Bounded<tcp::socket>(
      [&](const detail::Stop& stop) { return detail::DialTcp(address, stop); }, deadline);
}

Result<std::shared_ptr<ContextDialer>> Build(std::string_view raw_url) {
  auto u = ParseURL(raw_url);
  if (!u) return Wrap(std::move(u).error(), "parse proxy url");
  const auto& scheme = u->scheme;
  if (scheme == "http" || scheme == "https") return detail::NewHttpConnect(*u);
  if (scheme == "socks5" || scheme == "socks5h") {
    auto d = detail::NewSocks5(u->host, *u);
    if (!d) return Wrap(std::move(d).error(), "socks5 dialer");
    return d;
  }
  return Error("unsupported proxy scheme " + Quote(scheme), make_error_code(Errc::kInvalidArgument));
}

}  // namespace tw::proxy
