// UDP echo through a SOCKS5 proxy's UDP relay, against the same echo reached directly: round trips
// per second, loss and round-trip time, with 1 and with many datagrams in flight.
//
//   direct  client -> echo server
//   socks5  client (UdpRelay) -> dante's relay -> echo server
//
// The echo server runs on a thread of its own and dante (started here, needs root) in a process of
// its own; the client is one thread, as an engine's flow would be. Talks only to 127.0.0.1.
//
//   udp_bench [--seconds S] [--size BYTES] [--window N] [--cases direct,socks5]
//             [--proxy socks5://user:pass@host:port]   (an existing proxy instead of starting dante)
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/asio.h"
#include "core/internal/proxy/testing/proxy_servers.h"
#include "core/internal/proxy/udp_relay.h"

// Heap allocations of the whole process, to show what the datagram path costs in allocations.
// GCC sees the replaced delete inlined next to new and takes free() for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::uint64_t> g_allocations{0};

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tw;
using namespace std::chrono_literals;

// A datagram path: the relay, or a plain socket connected to the echo.
class Path {
 public:
  virtual ~Path() = default;
  virtual awaitable<Status> Send(std::span<const std::uint8_t> payload) = 0;
  virtual awaitable<Result<std::size_t>> Receive(std::span<std::uint8_t> buf) = 0;
  virtual void Close() = 0;
};

class DirectPath final : public Path {
 public:
  DirectPath(asio::io_context& io, unsigned short port) : sock_(io) {
    sock_.connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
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

class RelayPath final : public Path {
 public:
  RelayPath(std::unique_ptr<proxy::UdpRelay> relay, unsigned short port) : relay_(std::move(relay)), port_(port) {}
  awaitable<Status> Send(std::span<const std::uint8_t> payload) override {
    co_return co_await relay_->SendTo("127.0.0.1", port_, payload);
  }
  awaitable<Result<std::size_t>> Receive(std::span<std::uint8_t> buf) override {
    auto r = co_await relay_->ReceiveFrom(buf);
    if (!r) co_return std::move(r).error();
    co_return r->size;
  }
  void Close() override { relay_->Close(); }

 private:
  std::unique_ptr<proxy::UdpRelay> relay_;
  unsigned short port_;
};

// How long without any echo before the datagrams in flight count as lost and the window refills.
// (A datagram lost while others still come back keeps its slot until then: with a window larger
// than the socket buffers hold, loss also narrows the window.)
constexpr auto kStall = 50ms;
// How long the receiver waits for stragglers once sending stopped.
constexpr auto kDrain = 300ms;

struct Figures {
  std::uint64_t sent = 0;
  std::uint64_t echoed = 0;  // distinct datagrams that came back, late ones included
  std::uint64_t stalls = 0;
  std::uint64_t allocations = 0;  // by the client and the echo server while the case ran
  double seconds = 0;
  std::vector<double> rtt_us;
};

struct Run {
  Path& path;
  std::size_t size;
  std::size_t window;
  Clock::time_point until;
  Figures fig;
  std::vector<std::uint8_t> state;  // per sequence number: 0 in flight, 1 echoed, 2 counted lost
  std::uint64_t lowest_in_flight = 0;
  std::size_t in_flight = 0;
  bool sending = true;
  std::unique_ptr<asio::steady_timer> wake;
};

awaitable<void> Sender(Run& run) {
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

awaitable<void> Receiver(Run& run) {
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
      while (run.lowest_in_flight < run.state.size() && run.state[run.lowest_in_flight] != 0) ++run.lowest_in_flight;
      if (run.sending) run.wake->cancel();
    }
  }
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void Report(const std::string& name, std::size_t size, std::size_t window, Figures& f) {
  double lost = f.sent == 0 ? 0 : 100.0 * static_cast<double>(f.sent - f.echoed) / static_cast<double>(f.sent);
  double p50 = Percentile(f.rtt_us, 0.5);
  double p99 = Percentile(f.rtt_us, 0.99);
  std::printf("%-8s %5zu B  window %3zu  %9.0f echoes/s  %7.2f MB/s each way  loss %6.3f%% (%llu of %llu)  "
              "rtt p50 %7.1f us  p99 %8.1f us  stalls %llu  allocs/echo %.3f\n",
              name.c_str(), size, window, static_cast<double>(f.echoed) / f.seconds,
              static_cast<double>(f.echoed) * static_cast<double>(size) / f.seconds / 1e6, lost,
              static_cast<unsigned long long>(f.sent - f.echoed), static_cast<unsigned long long>(f.sent), p50, p99,
              static_cast<unsigned long long>(f.stalls),
              f.echoed ? static_cast<double>(f.allocations) / static_cast<double>(f.echoed) : 0.0);
  std::fflush(stdout);
}

// One case on a fresh client loop; `make_path` opens the path on it.
template <typename MakePath>
void Case(const std::string& name, std::size_t size, std::size_t window, double seconds, MakePath make_path) {
  asio::io_context io;
  std::unique_ptr<Path> path;
  std::string failure;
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
  if (!path) {
    std::printf("%-8s open failed: %s\n", name.c_str(), failure.c_str());
    return;
  }
  io.restart();
  auto start = Clock::now();
  Run run{*path, std::max<std::size_t>(size, 16), window,
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), {}, {}, 0, 0,
          true, std::make_unique<asio::steady_timer>(io)};
  run.state.reserve(static_cast<std::size_t>(seconds * 2e6));
  run.fig.rtt_us.reserve(static_cast<std::size_t>(seconds * 2e6));
  bool done = false;
  auto allocations_before = g_allocations.load();
  asio::co_spawn(io, Sender(run), [&](std::exception_ptr) { done = true; });
  asio::co_spawn(io, Receiver(run), asio::detached);
  while (!done) io.run_one();
  run.fig.allocations = g_allocations.load() - allocations_before;
  path.reset();
  io.poll();
  run.fig.seconds = std::chrono::duration<double>(run.until - start).count();
  Report(name, run.size, window, run.fig);
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  auto flag = [&](const std::string& k, const std::string& def) { return flags.count(k) ? flags[k] : def; };
  double seconds = std::max(0.2, std::atof(flag("--seconds", "2").c_str()));
  std::vector<std::size_t> sizes;
  for (const auto& s : Split(flag("--size", "64,1200"))) sizes.push_back(std::max<std::size_t>(16, std::stoul(s)));
  std::vector<std::size_t> windows;
  for (const auto& w : Split(flag("--window", "1,64"))) windows.push_back(std::max<std::size_t>(1, std::stoul(w)));
  auto cases = Split(flag("--cases", "direct,socks5"));

  std::printf("udp_bench: %u cores, %.1f s per case\n", std::thread::hardware_concurrency(), seconds);

  asio::io_context echo_io;
  proxy::testing::UdpEchoServer echo(echo_io);
  auto echo_guard = asio::make_work_guard(echo_io);
  std::thread echo_thread([&] { echo_io.run(); });

  proxy::testing::TempDir dir;
  proxy::testing::Daemon dante;
  std::string url = flag("--proxy", "");
  bool want_socks = std::find(cases.begin(), cases.end(), "socks5") != cases.end();
  if (want_socks && url.empty()) {
    if (::geteuid() != 0) {
      std::printf("socks5: needs root to start danted (or pass --proxy)\n");
    } else if (auto port = proxy::testing::StartDanteUdp(dante, dir, /*username_auth=*/false)) {
      url = fmt::format("socks5://127.0.0.1:{}", *port);
    } else {
      std::printf("socks5: danted did not start\n");
    }
  }

  for (const auto& c : cases) {
    for (auto size : sizes) {
      for (auto window : windows) {
        if (c == "direct") {
          Case("direct", size, window, seconds, [&](asio::io_context& io) -> awaitable<Result<std::unique_ptr<Path>>> {
            co_return std::unique_ptr<Path>(std::make_unique<DirectPath>(io, echo.Port()));
          });
        } else if (c == "socks5" && !url.empty()) {
          Case("socks5", size, window, seconds, [&](asio::io_context&) -> awaitable<Result<std::unique_ptr<Path>>> {
            auto relay = co_await proxy::OpenUdpRelay(url, Clock::now() + 10s);
            if (!relay) co_return std::move(relay).error();
            co_return std::unique_ptr<Path>(std::make_unique<RelayPath>(std::move(*relay), echo.Port()));
          });
        }
      }
    }
  }
  echo_guard.reset();
  echo_io.stop();
  echo_thread.join();
  return 0;
}
