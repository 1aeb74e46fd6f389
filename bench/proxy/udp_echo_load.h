// UDP echo load: keeps 1 or N datagrams in flight through a path (a plain socket, or a SOCKS5 UDP
// relay) to an echo server, on one loop thread, and counts round trips, loss and round-trip times.
// Shared by udp_bench (loopback) and engine_bench (a phone through the engine).
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/asio.h"
#include "core/internal/proxy/udp_relay.h"

namespace tw::bench {

using namespace std::chrono_literals;

// A datagram path: the relay, or a plain socket connected to the echo.
class EchoPath {
 public:
  virtual ~EchoPath() = default;
  virtual awaitable<Status> Send(std::span<const std::uint8_t> payload) = 0;
  virtual awaitable<Result<std::size_t>> Receive(std::span<std::uint8_t> buf) = 0;
  virtual void Close() = 0;
};

class SocketPath final : public EchoPath {
 public:
  SocketPath(asio::io_context& io, const udp::endpoint& to) : sock_(io) { sock_.connect(to); }
  awaitable<Status> Send(std::span<const std::uint8_t> payload) override {
    auto [ec, n] = co_await sock_.async_send(asio::buffer(payload.data(), payload.size()), kUseTuple);
    if (ec) co_return AsioError(ec, "send");
    co_return Ok();
  }
  awaitable<Result<std::size_t>> Receive(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto [ec, n] = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()), kUseTuple);
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return AsioError(ec, "receive");
      co_return n;
    }
  }
  void Close() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  udp::socket sock_;
};

class RelayPath final : public EchoPath {
 public:
  RelayPath(std::unique_ptr<proxy::UdpRelay> relay, std::string host, unsigned short port)
      : relay_(std::move(relay)), host_(std::move(host)), port_(port) {}
  awaitable<Status> Send(std::span<const std::uint8_t> payload) override {
    co_return co_await relay_->SendTo(host_, port_, payload);
  }
  awaitable<Result<std::size_t>> Receive(std::span<std::uint8_t> buf) override {
    auto r = co_await relay_->ReceiveFrom(buf);
    if (!r) co_return std::move(r).error();
    co_return r->size;
  }
  void Close() override { relay_->Close(); }

 private:
  std::unique_ptr<proxy::UdpRelay> relay_;
  std::string host_;
  unsigned short port_;
};

// How long without any echo before the datagrams in flight count as lost and the window refills.
inline constexpr auto kStall = 50ms;
// A datagram still in flight when one sent this many later has come back counts as lost, so that
// its slot in the window is free again (one path keeps datagrams nearly in order).
inline constexpr std::uint64_t kReorder = 16;
inline constexpr std::size_t kStart = 256;
// How long the receiver waits for stragglers once sending stopped.
inline constexpr auto kDrain = 300ms;

struct EchoFigures {
  std::uint64_t sent = 0;
  std::uint64_t echoed = 0;  // distinct datagrams that came back, late ones included
  std::uint64_t stalls = 0;
  std::uint64_t lost_at_start = 0;  // of the first kStart datagrams: loss while a path sets itself up
  std::uint64_t allocations = 0;  // by the client and the echo server while the case ran
  double client_cpu = 0;  // the client thread's CPU time over the run's wall time
  double seconds = 0;
  std::vector<double> rtt_us;
};

struct EchoRun {
  EchoPath& path;
  std::size_t size;
  std::size_t window;
  Clock::time_point until;
  EchoFigures fig;
  std::vector<std::uint8_t> state;  // per sequence number: 0 in flight, 1 echoed, 2 counted lost
  std::uint64_t lowest_in_flight = 0;
  std::size_t in_flight = 0;
  bool sending = true;
  std::unique_ptr<asio::steady_timer> wake;
};

inline awaitable<void> EchoSender(EchoRun& run) {
  std::vector<std::uint8_t> payload(run.size, 0x5a);
  std::uint64_t seq = 0;
  while (Clock::now() < run.until) {
    while (run.in_flight < run.window && Clock::now() < run.until) {
      auto now = Clock::now().time_since_epoch().count();
      std::memcpy(payload.data(), &seq, sizeof seq);
      std::memcpy(payload.data() + 8, &now, sizeof now);
      run.state.push_back(0);
      ++run.in_flight;
      ++seq;
      ++run.fig.sent;
      auto st = co_await run.path.Send(payload);
      if (!st) {
        std::fprintf(stderr, "send: %s\n", st.error().message().c_str());
        co_return;
      }
    }
    if (run.in_flight < run.window) continue;
    run.wake->expires_after(kStall);
    auto [ec] = co_await run.wake->async_wait(kUseTuple);
    if (ec) continue;  // an echo came back
    // Nothing for a while: what is in flight is gone.
    ++run.fig.stalls;
    for (auto s = run.lowest_in_flight; s < run.state.size(); ++s) {
      if (run.state[s] == 0) run.state[s] = 2;
    }
    run.lowest_in_flight = run.state.size();
    run.in_flight = 0;
  }
  run.sending = false;
  co_await asio::steady_timer(run.wake->get_executor(), kDrain).async_wait(kUseTuple);
  run.path.Close();
}

inline awaitable<void> EchoReceiver(EchoRun& run) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto r = co_await run.path.Receive(buf);
    if (!r) co_return;
    if (*r < 16) continue;
    std::uint64_t seq = 0;
    Clock::rep sent_at = 0;
    std::memcpy(&seq, buf.data(), sizeof seq);
    std::memcpy(&sent_at, buf.data() + 8, sizeof sent_at);
    if (seq >= run.state.size() || run.state[seq] == 1) continue;
    bool was_in_flight = run.state[seq] == 0;
    run.state[seq] = 1;
    ++run.fig.echoed;
    run.fig.rtt_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch() - Clock::duration(sent_at)).count());
    if (was_in_flight) {
      --run.in_flight;
      for (auto s = run.lowest_in_flight; s + kReorder < seq; ++s) {
        if (run.state[s] == 0) {
          run.state[s] = 2;
          --run.in_flight;
        }
      }
      while (run.lowest_in_flight < run.state.size() && run.state[run.lowest_in_flight] != 0) ++run.lowest_in_flight;
      if (run.sending) run.wake->cancel();
    }
  }
}

inline double RttPercentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Opens a path with `make_path(io)` on a fresh loop and runs the echo load through it for
// `seconds`; nullopt (and `failure` set) when the path did not open. `allocations`, when given,
// is read before and after the run.
template <typename MakePath>
std::optional<EchoFigures> RunEcho(std::size_t size, std::size_t window, double seconds, MakePath make_path,
                               std::string& failure, const std::atomic<std::uint64_t>* allocations = nullptr) {
  asio::io_context io;
  std::unique_ptr<EchoPath> path;
  bool opened = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto p = co_await make_path(io);
    opened = true;
    if (!p) {
      failure = p.error().message();
      co_return;
    }
    path = std::move(*p);
  }, asio::detached);
  // Not run(): an association keeps work on the loop (the watch of its control connection).
  while (!opened) io.run_one();
  if (!path) return std::nullopt;
  auto start = Clock::now();
  EchoRun run{*path, std::max<std::size_t>(size, 16), window,
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), {}, {}, 0, 0,
          true, std::make_unique<asio::steady_timer>(io)};
  run.state.reserve(static_cast<std::size_t>(seconds * 2e6));
  run.fig.rtt_us.reserve(static_cast<std::size_t>(seconds * 2e6));
  bool done = false;
  auto thread_cpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double cpu_before = thread_cpu();
  auto allocations_before = allocations ? allocations->load() : 0;
  asio::co_spawn(io, EchoSender(run), [&](std::exception_ptr) { done = true; });
  asio::co_spawn(io, EchoReceiver(run), asio::detached);
  while (!done) io.run_one();
  if (allocations) run.fig.allocations = allocations->load() - allocations_before;
  run.fig.client_cpu = (thread_cpu() - cpu_before) / std::chrono::duration<double>(Clock::now() - start).count();
  path.reset();
  io.poll();
  for (std::size_t i = 0; i < std::min(kStart, run.state.size()); ++i) run.fig.lost_at_start += run.state[i] != 1;
  run.fig.seconds = std::chrono::duration<double>(run.until - start).count();
  return std::move(run.fig);
}

}  // namespace tw::bench
