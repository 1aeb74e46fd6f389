// The engine tests drive the loop themselves: in short slices, until what they wait for holds.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

namespace tw::engine {

// Runs `io` until `cond` holds or `guard` has passed; returns cond().
inline bool RunLoopUntil(boost::asio::io_context& io, const std::function<bool()>& cond,
                         std::chrono::steady_clock::duration guard) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (!cond() && std::chrono::steady_clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace tw::engine
