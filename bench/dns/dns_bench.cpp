// Queries per second of the fake-IP DNS server: the real UDP and TCP server on loopback, served by
// one thread, under a load program that keeps a window of queries in flight from another thread
// (over TCP: pipelined on one connection, or one connection per query as dig +tcp asks).
// Prints figures; bounded in time (about two seconds per case); talks only to 127.0.0.1.
// Beside answers per second it prints the serving thread's CPU time per answer, which holds on a
// machine shared with other work, where the rate alone says as much about the neighbours.
//
//   dns_bench [seconds-per-case]
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/internal/dns/fakedns.h"
#include "core/internal/dns/testing/dns_messages.h"
#include "core/logx/logx.h"

namespace {

using tw::dns::testutil::Bytes;
using Clock = std::chrono::steady_clock;

// CPU time a thread has used so far, in seconds.
double ThreadCpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Pin(int cpu) {
  if (std::thread::hardware_concurrency() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The load program is a phone of the lane list whose allowance of new names never runs out, so
// the figures are the server's, not the limit's.
tw::dns::PoolOptions Unlimited() {
  return {.is_lane = [](std::uint32_t) { return true; }, .lane_rate = {1e12, 1e12}};
}

// Query i of a case: the same few names again and again, or a new name every time.
Bytes MakeQuery(bool fresh, std::uint64_t i) {
  const std::string name = fresh ? "n" + std::to_string(i) + ".bench.example" : "host" + std::to_string(i % 16) + ".example.com";
  return tw::dns::testutil::Query(name, 1, 0x0100, static_cast<std::uint16_t>(i));
}

struct Figures {
  std::uint64_t answered = 0;
  std::uint64_t lost = 0;
  double seconds = 0;
};

Figures Load(std::uint16_t port, bool fresh, double seconds, int window, std::uint64_t first) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Queries are built before the clock starts, so the figure is the server's.
  const std::size_t prebuilt = fresh ? 400000 : 4096;
  std::vector<Bytes> queries;
  queries.reserve(prebuilt);
  for (std::size_t i = 0; i < prebuilt; ++i) queries.push_back(MakeQuery(fresh, first + i));

  Figures f;
  std::uint64_t sent = 0;
  int in_flight = 0;
  std::uint8_t buf[1500];
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Repeated names cycle through their few queries; new names stop when the prebuilt ones run out.
  const std::uint64_t limit = fresh ? prebuilt : UINT64_MAX;
  while (Clock::now() < end && sent < limit) {
    while (in_flight < window && sent < limit) {
      const Bytes& q = queries[sent++ % prebuilt];
      if (::send(fd, q.data(), q.size(), 0) > 0) ++in_flight;
    }
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      ++f.answered;
      --in_flight;
    } else {
      f.lost += static_cast<std::uint64_t>(in_flight);  // timed out: refill the window
      in_flight = 0;
    }
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return f;
}

// Over TCP: `window` framed queries written at once on one connection, then their replies read;
// with `per_query`, a new connection for each query instead, closed after its reply.
Figures LoadTcp(std::uint16_t port, double seconds, int window, bool per_query) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto open = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  using tw::dns::testutil::ReadExactly;
  Bytes batch;
  for (int i = 0; i < window; ++i) {
    const Bytes q = tw::dns::testutil::Framed(MakeQuery(false, static_cast<std::uint64_t>(i)));
    batch.insert(batch.end(), q.begin(), q.end());
  }
  Figures f;
  std::uint8_t buf[1500];
  int fd = per_query ? -1 : open();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    if (fd < 0) fd = open();
    if (fd < 0 || ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) {
      f.lost += static_cast<std::uint64_t>(window);
      if (fd >= 0) ::close(fd);
      fd = -1;
      continue;
    }
    for (int i = 0; i < window; ++i) {
      std::uint8_t len[2];
      if (!ReadExactly(fd, len, 2) || !ReadExactly(fd, buf, static_cast<std::size_t>(len[0] << 8 | len[1]))) {
        f.lost += static_cast<std::uint64_t>(window - i);
        ::close(fd);
        fd = -1;
        break;
      }
      ++f.answered;
    }
    if (per_query && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (fd >= 0) ::close(fd);
  return f;
}

// The handler alone, without sockets: what one request costs on this core.
// `asker` 0 has no allowance to run out of; another asker is a device without a lane, whose
// allowance is spent before the clock starts, so that every new name it asks is refused.
double AnswerNs(bool fresh, int n, std::uint32_t asker = 0) {
  boost::asio::io_context io;
  tw::dns::FakeDNS d(io.get_executor(), "127.0.0.1:0");
  std::vector<Bytes> queries;
  for (int i = 0; i < n; ++i) queries.push_back(MakeQuery(fresh, static_cast<std::uint64_t>(i)));
  for (int i = 0; asker != 0 && i < 1000; ++i) d.TryAllocate("spent" + std::to_string(i) + ".", asker);
  const auto start = Clock::now();
  std::size_t bytes = 0;
  for (const auto& q : queries) bytes += d.Answer(q, asker)->size();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
  return bytes > 0 ? ns : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  tw::logx::SetSink([](std::string_view) {});

  std::printf("handler alone (no sockets):\n");
  std::printf("  repeated names: %8.0f ns/query\n", AnswerNs(false, 200000));
  std::printf("  new names:      %8.0f ns/query\n", AnswerNs(true, 200000));
  std::printf("  new names past a device's allowance (REFUSED): %8.0f ns/query\n", AnswerNs(true, 200000, 0xC0A80164));

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  tw::dns::FakeDNS dns(io.get_executor(), "127.0.0.1:0", Unlimited());
  if (auto st = dns.Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 1;
  }
  std::thread server([&] {
    Pin(0);
    io.run();
  });
  Pin(1);
  const std::uint16_t port = dns.LocalEndpoint()->port();

  clockid_t server_clock{};
  pthread_getcpuclockid(server.native_handle(), &server_clock);

  std::printf("UDP server on 127.0.0.1 (one serving thread), %.1f s per case:\n", seconds);
  std::uint64_t first = 0;
  for (int window : {1, 64}) {
    for (bool fresh : {false, true}) {
      const double cpu_before = ThreadCpuSeconds(server_clock);
      Figures f = Load(port, fresh, seconds, window, first);
      const double cpu = ThreadCpuSeconds(server_clock) - cpu_before;
      first += 1000000;
      const double per_answer_us = f.answered > 0 ? cpu * 1e6 / static_cast<double>(f.answered) : 0;
      std::printf("  %-14s window %2d: %9.0f queries/s  (%llu answered, %llu lost; server %.2f us CPU/answer)\n",
                  fresh ? "new names" : "repeated names", window, static_cast<double>(f.answered) / f.seconds,
                  static_cast<unsigned long long>(f.answered), static_cast<unsigned long long>(f.lost), per_answer_us);
    }
  }
  std::printf("TCP on the same port, repeated names, %.1f s per case:\n", seconds);
  struct TcpCase {
    const char* what;
    int window;
    bool per_query;
  };
  for (const TcpCase c : {TcpCase{"one connection, window 1", 1, false}, TcpCase{"one connection, window 64", 64, false},
                          TcpCase{"a connection per query", 1, true}}) {
    const double cpu_before = ThreadCpuSeconds(server_clock);
    Figures f = LoadTcp(port, seconds, c.window, c.per_query);
    const double cpu = ThreadCpuSeconds(server_clock) - cpu_before;
    const double per_answer_us = f.answered > 0 ? cpu * 1e6 / static_cast<double>(f.answered) : 0;
    std::printf("  %-26s: %9.0f queries/s  (%llu answered, %llu lost; server %.2f us CPU/answer)\n", c.what,
                static_cast<double>(f.answered) / f.seconds, static_cast<unsigned long long>(f.answered),
                static_cast<unsigned long long>(f.lost), per_answer_us);
  }
  dns.Shutdown();
  guard.reset();
  server.join();
  return 0;
}
