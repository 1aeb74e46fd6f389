// Load generator of the benchmark, run inside a phone namespace, one Asio thread. It reaches the
// sink/source server either through the engine (a plain connect to a fake address) or directly
// through the SOCKS5 proxy with the product's own dialer, so the proxy leg is the same either way.
// Prints one line of "key value" pairs.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/engine/roles.h"
#include "bench/proxy/udp_echo_load.h"
#include "core/base/asio.h"
#include "core/internal/proxy/dialer.h"
#include "core/internal/proxy/udp_relay.h"

namespace tw::bench {
namespace {

using namespace std::chrono_literals;

// Every load coroutine holds this by reference, so LoadMain keeps it alive and unchanged until
// io.run() has returned.
struct Options {
  bool engine = true;
  std::string fake_net;  // "198.18.3": connections spread over 198.18.3.1 to .64
  std::string server;    // the server as the proxy reaches it
  int port = 0;
  std::shared_ptr<proxy::ContextDialer> dialer;  // direct path
  std::chrono::milliseconds duration{3000};
  std::uint32_t mb_per_s = 0;  // downloads: the server's rate; 0: as fast as it goes
};

// Through the engine, i picks the fake host: 0 gives .1, 63 gives .64 and 64 is back at .1. The
// direct path ignores i, since the proxy is always asked for the same server.
awaitable<Result<tcp::socket>> OpenConn(const Options& o, std::size_t i) {
  // A placeholder: both branches overwrite it or return early, so a caller never sees this text.
  Result<tcp::socket> s = Error("unset");
  if (o.engine) {
    s = co_await proxy::DialTCP(fmt::format("{}.{}:{}", o.fake_net, 1 + i % 64, o.port), kNoDeadline);
  } else {
    auto c = co_await o.dialer->DialContext("tcp", fmt::format("{}:{}", o.server, o.port), kNoDeadline);
    if (!c) co_return std::move(c).error();
    // The server never speaks first, so nothing can have come with the proxy's answer.
    s = std::move(c->socket);
  }
  // Without no_delay the kernel may hold back a small write until earlier data is acknowledged,
  // and that wait would end up in the latency figures. A failure to set it is ignored and the
  // connection used as it is.
  if (s) {
    boost::system::error_code ec;
    s->set_option(tcp::no_delay(true), ec);
  }
  co_return s;
}

// One instance collects the results of all coroutines of a run. It has no lock because a single
// thread runs the io_context. first_start begins at the maximum and last_end at the clock's epoch,
// so the first min and max replace them.
struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t done = 0, failed = 0;
  Clock::time_point first_start = Clock::time_point::max(), last_end{};
  std::vector<double> samples_us;
  std::string first_error;
  // Counts each failure but keeps the text of the first one; an empty first_error means none has
  // been kept yet.
  void Fail(const std::string& why) {
    ++failed;
    if (first_error.empty()) first_error = why;
  }
};

// Sends one request, then counts what arrives until the server closes the connection. The length
// of the run is therefore the server's to keep; there is no timer here.
awaitable<void> Download(const Options& o, std::size_t i, Totals& t) {
  auto s = co_await OpenConn(o, i);
  if (!s) co_return t.Fail(s.error().message());
  auto ms = static_cast<std::uint32_t>(o.duration.count());
  const std::uint32_t r = o.mb_per_s;
  // The command byte, then the duration and the rate as 32-bit numbers, high byte first. 3000 ms
  // goes out as 0, 0, 11, 184 and a rate of 600 as 0, 0, 2, 88.
  std::array<std::uint8_t, 9> req{std::uint8_t(r ? kPacedDownload : kDownload), std::uint8_t(ms >> 24),
                                  std::uint8_t(ms >> 16), std::uint8_t(ms >> 8), std::uint8_t(ms),
                                  std::uint8_t(r >> 24), std::uint8_t(r >> 16), std::uint8_t(r >> 8), std::uint8_t(r)};
  auto start = Clock::now();
  t.first_start = std::min(t.first_start, start);
  // The plain command is five bytes long; the rate follows only the paced one.
  auto [ec, n] = co_await asio::async_write(*s, asio::buffer(req.data(), r ? 9 : 5), kUseTuple);
  if (ec) co_return t.Fail(ec.message());
  std::vector<char> buf(kBlock);
  for (;;) {
    auto [ec2, m] = co_await s->async_read_some(asio::buffer(buf), kUseTuple);
    // Added before the error is looked at, so the bytes of a stream that breaks off later stay in
    // the sum.
    t.bytes += m;
    // End of file is the one good ending. Any other error counts as a failure and leaves last_end
    // and done untouched.
    if (ec2 == asio::error::eof) break;
    if (ec2) co_return t.Fail(ec2.message());
  }
  t.last_end = std::max(t.last_end, Clock::now());
  ++t.done;
}

// Writes blocks until the time is up, then asks the server how much it got. The figure is the
// server's count, because bytes accepted by a local write may still sit in a buffer on the way.
awaitable<void> Upload(const Options& o, std::size_t i, Totals& t) {
  auto s = co_await OpenConn(o, i);
  if (!s) co_return t.Fail(s.error().message());
  auto start = Clock::now();
  t.first_start = std::min(t.first_start, start);
  std::vector<char> buf(kBlock, 'y');
  // The command travels as the first byte of the first block; it is turned back into filler after
  // that write so that later blocks are plain data.
  buf[0] = kUpload;
  auto until = start + o.duration;
  while (Clock::now() < until) {
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(buf), kUseTuple);
    if (ec) co_return t.Fail(ec.message());
    buf[0] = 'y';
  }
  boost::system::error_code ec;
  // Closes the sending side only: the server sees the end of the data, and its count can still
  // come back on the same connection.
  s->shutdown(tcp::socket::shutdown_send, ec);
  std::array<std::uint8_t, 8> count;
  auto [ec2, n] = co_await asio::async_read(*s, asio::buffer(count), kUseTuple);
  if (ec2) co_return t.Fail("reading the count: " + ec2.message());
  std::uint64_t got = 0;
  // The count comes high byte first: 0, 0, 0, 0, 0, 1, 0, 0 gives 65536.
  for (auto b : count) got = (got << 8) | b;
  t.bytes += got;
  // Taken after the count has arrived, so the time covers the data that was still in flight when
  // writing stopped.
  t.last_end = std::max(t.last_end, Clock::now());
  ++t.done;
}

// One request and its answer on an open echo connection.
awaitable<bool> Exchange(tcp::socket& s, std::array<char, kMessage>& msg) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), kUseTuple);
  if (ec) co_return false;
  // The answer lands in the request's buffer, so the next request sends back what was just
  // received.
  auto [ec2, m] = co_await asio::async_read(s, asio::buffer(msg), kUseTuple);
  co_return !ec2;
}

// The first request on a fresh echo connection: its command byte is not echoed back.
awaitable<boost::system::error_code> FirstExchange(tcp::socket& s, std::array<char, kMessage>& msg) {
  msg[0] = kEcho;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(msg), kUseTuple);
  // One byte less than was sent: waiting for a full kMessage would hang, since the server consumes
  // the command byte.
  if (!ec) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(msg.data(), kMessage - 1), kUseTuple);
  co_return ec;
}

// Connect, one small request and answer, close; again and again until the time is up.
awaitable<void> Churn(const Options& o, std::size_t worker, std::size_t workers, Clock::time_point until, Totals& t) {
  std::array<char, kMessage> msg;
  msg.fill('r');
  // Stepping by the number of workers keeps their indexes apart: worker 3 of 32 takes 3, 35, 67,
  // which are the fake hosts .4, .36 and .4 again.
  for (std::size_t i = worker; Clock::now() < until; i += workers) {
    auto t0 = Clock::now();
    auto s = co_await OpenConn(o, i);
    if (!s) {
      t.Fail(s.error().message());
      // A connect that fails at once would otherwise make this loop spin and take the one thread
      // from the other workers.
      asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    if (auto ec = co_await FirstExchange(*s, msg)) {
      t.Fail(ec.message());
      continue;
    }
    s->close();
    ++t.done;
    // The sample covers connect, exchange and close; failed rounds leave none.
    t.samples_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

awaitable<void> PingPong(const Options& o, Totals& t) {
  auto s = co_await OpenConn(o, 0);
  if (!s) co_return t.Fail(s.error().message());
  std::array<char, 1> cmd{kEcho};
  // Sent on its own, so that each later message is echoed in full and Exchange can read as many
  // bytes as it wrote.
  co_await asio::async_write(*s, asio::buffer(cmd), kUseTuple);
  std::array<char, kMessage> msg;
  msg.fill('p');
  auto until = Clock::now() + o.duration;
  for (int i = 0; Clock::now() < until; ++i) {
    auto t0 = Clock::now();
    if (!co_await Exchange(*s, msg)) co_return t.Fail("echo broke off");
    // The first 50 round trips are warm-up and are not recorded; a run that ends before that has
    // no samples.
    if (i >= 50) t.samples_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ++t.done;
}

// One of a burst of connections opened at once: the connect time, then one exchange to show the
// connection works; it stays open until the burst is over.
awaitable<void> BurstOne(const Options& o, std::size_t i, std::vector<tcp::socket>& held, Totals& t,
                         std::vector<double>& answered_us) {
  auto t0 = Clock::now();
  auto s = co_await OpenConn(o, i);
  if (!s) co_return t.Fail(s.error().message());
  t.samples_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  std::array<char, kMessage> msg;
  msg.fill('b');
  if (auto ec = co_await FirstExchange(*s, msg)) co_return t.Fail(ec.message());
  // Measured from the same t0 as the connect sample, so this time includes the connect.
  answered_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  held.push_back(std::move(*s));
  ++t.done;
}

// Opens connections that each carry one exchange and then stay idle.
awaitable<void> OpenIdle(const Options& o, std::size_t worker, std::size_t workers, std::size_t count,
                          std::vector<tcp::socket>& held, Totals& t) {
  std::array<char, kMessage> msg;
  // The workers split the indexes below count between them: for 300 connections and 128 workers,
  // worker 43 opens 43, 171 and 299, worker 44 only 44 and 172. A failed one is not tried again,
  // so fewer than count may end up open.
  for (std::size_t i = worker; i < count; i += workers) {
    auto s = co_await OpenConn(o, i);
    if (!s) {
      t.Fail(s.error().message());
      continue;
    }
    msg.fill('i');
    if (auto ec = co_await FirstExchange(*s, msg)) {
      t.Fail(ec.message());
      continue;
    }
    held.push_back(std::move(*s));
    ++t.done;
  }
}

// Requests for answers of `size` bytes on one kept-alive connection, one after the other, until
// the time is up.
awaitable<void> Requests(const Options& o, std::size_t i, std::size_t size, Clock::time_point until, Totals& t) {
  auto s = co_await OpenConn(o, i);
  if (!s) co_return t.Fail(s.error().message());
  // async_read returns only when this buffer is full, so its size must match the server's answer
  // exactly, headers included.
  std::vector<char> answer(size + kAnswerOverhead);
  // The command byte is followed by the size, high byte first: 16100 is 0, 0, 62, 228.
  std::array<char, 5> req{kRequests, char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  bool first = true;
  while (Clock::now() < until) {
    // The command is sent once per connection; later requests start at the size, four bytes.
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(req.data() + (first ? 0 : 1), first ? 5 : 4), kUseTuple);
    if (ec) co_return t.Fail(ec.message());
    first = false;
    auto [ec2, m] = co_await asio::async_read(*s, asio::buffer(answer), kUseTuple);
    if (ec2) co_return t.Fail(ec2.message());
    t.bytes += m;
    // Here done counts answers, not connections, and bytes includes the answers' overhead.
    ++t.done;
  }
}

// User and system CPU seconds of a process so far.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. If the process is gone the text is empty and the result is 0.
  auto p = stat.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(stat.substr(p + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; rest >> f && i <= 15; ++i) {  // field 3 is the state; 14 and 15 user and system
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}

// Ends the line each mode has begun. The error is quoted because it may contain spaces, and
// ParsePairs reads a quoted value up to its closing quote.
void PrintCommon(const Totals& t) {
  std::printf(" done %llu failed %llu", (unsigned long long)t.done, (unsigned long long)t.failed);
  if (!t.first_error.empty()) std::printf(" error \"%s\"", t.first_error.c_str());
  std::printf("\n");
}

}  // namespace

// Failed connections do not change the exit code: they are reported in the printed line. A proxy
// that cannot be built or an unknown mode returns 2 without printing one.
int LoadMain(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args);
  RaiseNofile(65536);
  Options o;
  o.engine = flags["--via"] == "engine";
  o.fake_net = flags["--fake-net"];
  o.server = flags["--server"];
  o.port = std::stoi(flags["--port"]);
  // ParseFlags keeps the last value of a repeated flag, so a case can append its own --ms after
  // the default one that Bench::Load passes.
  o.duration = std::chrono::milliseconds(std::stol(flags.count("--ms") ? flags["--ms"] : "3000"));
  if (flags.count("--mb-per-s")) o.mb_per_s = static_cast<std::uint32_t>(std::stoul(flags["--mb-per-s"]));
  if (!o.engine) {
    auto d = proxy::Build(flags["--proxy"]);
    if (!d) {
      std::fprintf(stderr, "load: %s\n", d.error().message().c_str());
      return 2;
    }
    o.dialer = *d;
  }
  const std::string mode = flags["--mode"];
  asio::io_context io(1);
  Totals t;
  // Declared after io so that it is destroyed first: the sockets must not outlive their
  // io_context.
  std::vector<tcp::socket> held;
  if (mode == "down" || mode == "up") {
    int streams = std::stoi(flags["--streams"]);
    for (int i = 0; i < streams; ++i) {
      asio::co_spawn(io, mode == "down" ? Download(o, static_cast<std::size_t>(i), t) : Upload(o, static_cast<std::size_t>(i), t),
                     asio::detached);
    }
    // Returns once the last stream has ended, as nothing else is queued on io.
    io.run();
    double secs = std::chrono::duration<double>(t.last_end - t.first_start).count();
    // If no stream finished, last_end was never set and the difference means nothing, so 0 is
    // printed.
    std::printf("bytes %llu secs %.4f", (unsigned long long)t.bytes, t.done ? secs : 0.0);
  } else if (mode == "rate") {
    auto workers = static_cast<std::size_t>(std::stoi(flags["--concurrency"]));
    auto start = Clock::now();
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(io, Churn(o, w, workers, start + o.duration, t), asio::detached);
    io.run();
    // Includes the rounds that were under way at the deadline, as their connections are counted
    // too.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("secs %.4f p50_us %.1f p99_us %.1f", secs, Percentile(t.samples_us, 0.5),
                Percentile(t.samples_us, 0.99));
  } else if (mode == "requests") {
    auto workers = static_cast<std::size_t>(std::stoi(flags["--concurrency"]));
    auto size = static_cast<std::size_t>(std::stoul(flags["--size"]));
    auto start = Clock::now();
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(io, Requests(o, w, size, start + o.duration, t), asio::detached);
    io.run();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bytes %llu secs %.4f", (unsigned long long)t.bytes, secs);
  } else if (mode == "latency") {
    asio::co_spawn(io, PingPong(o, t), asio::detached);
    io.run();
    std::printf("samples %zu p50_us %.1f p99_us %.1f", t.samples_us.size(), Percentile(t.samples_us, 0.5),
                Percentile(t.samples_us, 0.99));
  } else if (mode == "burst") {
    auto count = static_cast<std::size_t>(std::stoul(flags["--count"]));
    std::vector<double> answered_us;
    held.reserve(count);
    // Nothing runs until io.run(), so the whole burst is queued before the first connect starts.
    for (std::size_t i = 0; i < count; ++i) asio::co_spawn(io, BurstOne(o, i, held, t, answered_us), asio::detached);
    io.run();
    std::printf("connect_p50_us %.1f connect_p99_us %.1f connect_max_us %.1f answer_p99_us %.1f",
                Percentile(t.samples_us, 0.5), Percentile(t.samples_us, 0.99), Percentile(t.samples_us, 1.0),
                Percentile(answered_us, 0.99));
  } else if (mode == "idle") {
    int pid = std::stoi(flags["--rss-pid"]);
    auto count = static_cast<std::size_t>(std::stoul(flags["--count"]));
    long before = RssKb(pid);
    held.reserve(count);
    auto start = Clock::now();
    // At most 128 connects are under way at a time, whatever the count.
    for (std::size_t w = 0; w < 128; ++w) asio::co_spawn(io, OpenIdle(o, w, 128, count, held, t), asio::detached);
    io.run();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the gateway finish with the last exchanges before reading its memory; then what the
    // connections cost it while they idle.
    std::this_thread::sleep_for(1s);
    // The sockets in held stay open until the function returns, so this reading and the CPU one
    // are taken with the connections in place.
    long after = RssKb(pid);
    double cpu0 = CpuSeconds(pid);
    std::this_thread::sleep_for(2s);
    // Divided by the two seconds slept above, which gives a share of one core: 0.04 CPU seconds
    // become 0.02. Change the sleep and the divisor together.
    double idle_cpu = (CpuSeconds(pid) - cpu0) / 2;
    std::printf("rss_before_kb %ld rss_after_kb %ld open %zu secs %.2f idle_cpu %.4f", before, after, held.size(), secs,
                idle_cpu);
  } else if (mode == "udp") {
    // Datagram echoes: to a fake address through the engine, or through the proxy's UDP relay.
    auto size = static_cast<std::size_t>(std::stoul(flags["--size"]));
    auto window = static_cast<std::size_t>(std::stoul(flags["--window"]));
    std::string proxy_url = flags["--proxy"];
    // RunEcho calls this with an io_context of its own choosing; the io above is not run in this
    // mode. The lambda holds references to locals, so it must not be used after this branch.
    auto make_path = [&](asio::io_context& lio) -> awaitable<Result<std::unique_ptr<EchoPath>>> {
      if (o.engine) {
        udp::endpoint to(asio::ip::make_address(o.fake_net + ".1"), static_cast<unsigned short>(o.port));
        co_return std::unique_ptr<EchoPath>(std::make_unique<SocketPath>(lio, to));
      }
      auto relay = co_await proxy::OpenUdpRelay(proxy_url, Clock::now() + 10s);
      if (!relay) co_return std::move(relay).error();
      co_return std::unique_ptr<EchoPath>(
          std::make_unique<RelayPath>(std::move(*relay), o.server, static_cast<unsigned short>(o.port)));
    };
    std::string failure;
    auto fig = RunEcho(size, window, std::chrono::duration<double>(o.duration).count(), make_path, failure);
    if (!fig) {
      t.Fail(failure);
      // The same keys as on success, so the reader still finds pairs and takes a rate of 0 from
      // secs 0.
      std::printf("sent 0 echoed 0 secs 0");
    } else {
      t.done = fig->echoed;
      std::printf("sent %llu echoed %llu stalls %llu lost_at_start %llu secs %.4f p50_us %.1f p99_us %.1f",
                  (unsigned long long)fig->sent, (unsigned long long)fig->echoed, (unsigned long long)fig->stalls,
                  (unsigned long long)fig->lost_at_start,
                  fig->seconds, RttPercentile(fig->rtt_us, 0.5), RttPercentile(fig->rtt_us, 0.99));
    }
  } else {
    std::fprintf(stderr, "load: unknown --mode %s\n", mode.c_str());
    return 2;
  }
  PrintCommon(t);
  std::fflush(stdout);
  return 0;
}

}  // namespace tw::bench
