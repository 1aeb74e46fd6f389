// Sink/source server of the benchmark: downloads, uploads and echoes (TCP, and UDP datagrams on the
// same port number), one Asio thread. It runs in
// the "internet" namespace behind the proxy, so both paths end at the same server.
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <vector>

#include "bench/engine/roles.h"
#include "core/base/asio.h"

namespace tw::bench {
namespace {

// Waits for the client's end of stream so that our close never turns into a reset.
awaitable<void> Drain(tcp::socket& s) {
  std::array<char, 4096> b;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kUseTuple);
    if (ec) co_return;
  }
}

awaitable<void> Session(tcp::socket s) {
  boost::system::error_code ec0;
  s.set_option(tcp::no_delay(true), ec0);
  std::vector<char> buf(kBlock);
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), asio::transfer_at_least(1), kUseTuple);
  if (ec) co_return;
  const char cmd = buf[0];
  if (cmd == kDownload || cmd == kPacedDownload) {
    const std::size_t want = cmd == kDownload ? 5 : 9;
    if (n < want) {
      auto [ec2, m] = co_await asio::async_read(s, asio::buffer(buf.data() + n, buf.size() - n),
                                                asio::transfer_at_least(want - n), kUseTuple);
      if (ec2) co_return;
    }
    auto word = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(buf[at])) << 24) | (std::uint32_t(std::uint8_t(buf[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(buf[at + 2])) << 8) | std::uint32_t(std::uint8_t(buf[at + 3]));
    };
    std::uint32_t ms = word(1);
    std::uint32_t mb_per_s = cmd == kPacedDownload ? word(5) : 0;
    std::fill(buf.begin(), buf.end(), 'x');
    auto start = Clock::now();
    auto until = start + std::chrono::milliseconds(ms);
    std::uint64_t sent = 0;
    asio::steady_timer pace(s.get_executor());
    while (Clock::now() < until) {
      auto [ec3, w] = co_await asio::async_write(s, asio::buffer(buf), kUseTuple);
      if (ec3) co_return;
      sent += w;
      if (mb_per_s == 0) continue;
      // Ahead of the rate: wait until the bytes sent are due.
      pace.expires_at(start + std::chrono::microseconds(sent / mb_per_s));
      co_await pace.async_wait(kUseTuple);
    }
    s.shutdown(tcp::socket::shutdown_send, ec0);
    co_await Drain(s);
  } else if (cmd == kUpload) {
    std::uint64_t total = n - 1;
    for (;;) {
      auto [ec3, m] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
      total += m;
      if (ec3) break;
    }
    std::array<std::uint8_t, 8> count;
    for (int i = 0; i < 8; ++i) count[static_cast<std::size_t>(i)] = std::uint8_t(total >> (56 - 8 * i));
    co_await asio::async_write(s, asio::buffer(count), kUseTuple);
  } else if (cmd == kRequests) {
    std::size_t have = n - 1;
    std::memmove(buf.data(), buf.data() + 1, have);
    std::vector<char> answer;
    for (;;) {
      if (have < 4) {
        auto [ec3, m] = co_await asio::async_read(s, asio::buffer(buf.data() + have, buf.size() - have),
                                                  asio::transfer_at_least(4 - have), kUseTuple);
        if (ec3) co_return;
        have += m;
      }
      std::size_t size = (std::size_t(std::uint8_t(buf[0])) << 24) | (std::size_t(std::uint8_t(buf[1])) << 16) |
                         (std::size_t(std::uint8_t(buf[2])) << 8) | std::size_t(std::uint8_t(buf[3]));
      have -= 4;
      std::memmove(buf.data(), buf.data() + 4, have);
      answer.resize(std::min<std::size_t>(size, 16 << 20) + kAnswerOverhead, 'a');
      auto [ec4, w] = co_await asio::async_write(s, asio::buffer(answer), kUseTuple);
      if (ec4) co_return;
    }
  } else if (cmd == kEcho) {
    std::size_t have = n - 1;
    std::size_t off = 1;
    for (;;) {
      if (have > 0) {
        auto [ec3, w] = co_await asio::async_write(s, asio::buffer(buf.data() + off, have), kUseTuple);
        if (ec3) co_return;
      }
      auto [ec4, m] = co_await s.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec4) break;
      have = m;
      off = 0;
    }
  }
}

// UDP echo on the same port number, for the UDP case.
awaitable<void> EchoUdp(udp::socket& u) {
  std::vector<char> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await u.async_receive_from(asio::buffer(buf), from, kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    co_await u.async_send_to(asio::buffer(buf.data(), n), from, kUseTuple);
  }
}

awaitable<void> AcceptLoop(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // out of descriptors for a moment, or a client gave up
    asio::co_spawn(a.get_executor(), Session(std::move(s)), asio::detached);
  }
}

}  // namespace

int ServerMain(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args);
  RaiseNofile(65536);
  asio::io_context io(1);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(flags["--listen"], ec);
  if (ec) {
    std::fprintf(stderr, "server: bad --listen %s\n", flags["--listen"].c_str());
    return 2;
  }
  tcp::acceptor a(io);
  tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoi(flags["--port"])));
  a.open(ep.protocol(), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (!ec) a.listen(4096, ec);
  if (ec) {
    std::fprintf(stderr, "server: listen: %s\n", ec.message().c_str());
    return 1;
  }
  asio::signal_set sig(io, SIGTERM, SIGINT);
  sig.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  udp::socket u(io);
  udp::endpoint uep(addr, ep.port());
  u.open(uep.protocol(), ec);
  if (!ec) u.bind(uep, ec);
  if (ec) {
    std::fprintf(stderr, "server: udp: %s\n", ec.message().c_str());
    return 1;
  }
  asio::co_spawn(io, AcceptLoop(a), asio::detached);
  asio::co_spawn(io, EchoUdp(u), asio::detached);
  io.run();
  return 0;
}

}  // namespace tw::bench
