// Dials per second through the HTTP CONNECT and SOCKS5 dialers, one at a time and with many in
// flight, against minimal proxies of ours that answer at once (so the figures are the dialer's and
// the loopback's cost, not a proxy's); plus the answer parsers alone. Talks only to 127.0.0.1;
// about one second per case.
//
//   proxy_bench [seconds-per-case]
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/base/asio.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/proxy/wire.h"

namespace {

using namespace tw;
using namespace std::string_literals;

// Answers every connection as a proxy that grants the tunnel at once, then waits for the close.
awaitable<void> Serve(tcp::socket s, bool socks) {
  std::string buf;
  if (socks) {
    auto [e1, n1] = co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(3), kUseTuple);
    if (e1) co_return;
    auto [e2, n2] = co_await asio::async_write(s, asio::buffer("\x05\x00"s), kUseTuple);
    if (e2) co_return;
    // Request for a 9-byte name: 3 + 1 + 1 + 9 + 2 bytes.
    auto [e3, n3] = co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(16), kUseTuple);
    if (e3) co_return;
    auto [e4, n4] = co_await asio::async_write(s, asio::buffer("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s), kUseTuple);
    if (e4) co_return;
  } else {
    auto [e1, n1] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kUseTuple);
    if (e1) co_return;
    auto [e2, n2] =
        co_await asio::async_write(s, asio::buffer("HTTP/1.1 200 Connection established\r\n\r\n"s), kUseTuple);
    if (e2) co_return;
  }
  char b[64];
  co_await s.async_read_some(asio::buffer(b), kUseTuple);
}

awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> a, bool socks) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(kUseTuple);
    if (ec) co_return;
    asio::co_spawn(a->get_executor(), Serve(std::move(s), socks), asio::detached);
  }
}

// One worker: dials until the time is up, counting successes and failures.
awaitable<void> Worker(std::shared_ptr<proxy::ContextDialer> d, Clock::time_point until, long& ok, long& failed) {
  while (Clock::now() < until) {
    auto c = co_await d->DialContext("tcp", "bench.lan:80", kNoDeadline);
    if (c) {
      ++ok;
    } else {
      ++failed;
    }
  }
}

void DialCase(const char* name, const std::string& scheme, bool socks, int in_flight, double seconds) {
  asio::io_context io;
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor->listen(1024);
  asio::co_spawn(io, AcceptLoop(acceptor, socks), asio::detached);
  auto d = proxy::Build(scheme + "://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()));
  if (!d) {
    std::printf("%s: %s\n", name, d.error().message().c_str());
    return;
  }
  long ok = 0, failed = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int running = in_flight;
  for (int i = 0; i < in_flight; ++i) {
    asio::co_spawn(io, Worker(*d, until, ok, failed), [&](std::exception_ptr) {
      if (--running == 0) acceptor->close();
    });
  }
  io.run();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-34s %3d in flight  %9.0f dials/s  %7.1f us latency  failed %ld\n", name, in_flight, ok / secs,
              ok ? secs * 1e6 / static_cast<double>(ok) * in_flight : 0.0, failed);
}

template <typename F>
void ParseCase(const char* name, F f, double seconds) {
  long n = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    for (int i = 0; i < 1000; ++i) n += f();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-34s %9.1f ns/parse\n", name, secs * 1e9 / static_cast<double>(n));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  DialCase("http CONNECT, sequential", "http", false, 1, seconds);
  DialCase("http CONNECT, concurrent", "http", false, 64, seconds);
  DialCase("socks5, sequential", "socks5", true, 1, seconds);
  DialCase("socks5, concurrent", "socks5", true, 64, seconds);

  const std::string head = "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\n\r\n";
  ParseCase("CONNECT answer head", [&] { return proxy::ParseConnectHead(head).Ok() ? 1 : 0; }, seconds);
  const std::string reply = "\x05\x00\x00\x03\x0b" "example.com" "\x00\x50"s;
  ParseCase("SOCKS5 reply (domain)", [&] { return proxy::socks5::ParseConnectReply(reply).Ok() ? 1 : 0; }, seconds);
  return 0;
}
