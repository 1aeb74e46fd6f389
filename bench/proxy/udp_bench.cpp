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
#include "bench/proxy/udp_echo_load.h"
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

void Report(const std::string& name, std::size_t size, std::size_t window, bench::EchoFigures& f) {
  double lost = f.sent == 0 ? 0 : 100.0 * static_cast<double>(f.sent - f.echoed) / static_cast<double>(f.sent);
  double p50 = bench::RttPercentile(f.rtt_us, 0.5);
  double p99 = bench::RttPercentile(f.rtt_us, 0.99);
  std::printf("%-8s %5zu B  window %3zu  %9.0f echoes/s  %7.2f MB/s each way  loss %6.3f%% (%llu of %llu)  "
              "rtt p50 %7.1f us  p99 %8.1f us  stalls %llu  lost at start %llu  allocs/echo %.3f  client %3.0f%% of a core\n",
              name.c_str(), size, window, static_cast<double>(f.echoed) / f.seconds,
              static_cast<double>(f.echoed) * static_cast<double>(size) / f.seconds / 1e6, lost,
              static_cast<unsigned long long>(f.sent - f.echoed), static_cast<unsigned long long>(f.sent), p50, p99,
              static_cast<unsigned long long>(f.stalls), static_cast<unsigned long long>(f.lost_at_start),
              f.echoed ? static_cast<double>(f.allocations) / static_cast<double>(f.echoed) : 0.0, f.client_cpu * 100);
  std::fflush(stdout);
}

// One case on a fresh client loop; `make_path` opens the path on it.
template <typename MakePath>
void Case(const std::string& name, std::size_t size, std::size_t window, double seconds, MakePath make_path) {
  std::string failure;
  auto fig = bench::RunEcho(size, window, seconds, make_path, failure, &g_allocations);
  if (!fig) {
    std::printf("%-8s open failed: %s\n", name.c_str(), failure.c_str());
    return;
  }
  Report(name, std::max<std::size_t>(size, 16), window, *fig);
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
          Case("direct", size, window, seconds, [&](asio::io_context& io) -> awaitable<Result<std::unique_ptr<bench::EchoPath>>> {
            co_return std::unique_ptr<bench::EchoPath>(std::make_unique<bench::SocketPath>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), echo.Port())));
          });
        } else if (c == "socks5" && !url.empty()) {
          Case("socks5", size, window, seconds, [&](asio::io_context&) -> awaitable<Result<std::unique_ptr<bench::EchoPath>>> {
            auto relay = co_await proxy::OpenUdpRelay(url, Clock::now() + 10s);
            if (!relay) co_return std::move(relay).error();
            co_return std::unique_ptr<bench::EchoPath>(std::make_unique<bench::RelayPath>(std::move(*relay), "127.0.0.1", echo.Port()));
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
