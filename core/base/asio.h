// The event loop: Boost.Asio with C++20 coroutines.
//
// Cancellation follows Asio's per-operation model: a coroutine started with co_spawn and a bound
// cancellation slot passes a cancel on to whatever it awaits. Deadlines are steady-clock instants;
// `kNoDeadline` means none. Bound one awaited operation with a timer through the awaitable
// operators, e.g. `co_await (op || timer.async_wait(use_awaitable))`.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string_view>
#include <system_error>

#include "core/base/error.h"

namespace tw {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Awaitable results as (error_code, value...) tuples instead of exceptions.
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// An Asio error as one of ours: "op: message"; an aborted operation counts as canceled.
inline Error AsioError(const boost::system::error_code& ec, std::string_view op = {}) {
  if (ec == asio::error::operation_aborted) {
    return Error(op.empty() ? std::string("context canceled") : std::string(op) + ": context canceled",
                 make_error_code(Errc::kCanceled));
  }
  return Error::FromCode(std::error_code(ec), op);
}

}  // namespace tw
