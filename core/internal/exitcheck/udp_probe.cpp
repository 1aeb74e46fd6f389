/*
 * Starts one coroutine per SOCKS5 upstream on a local io_context and drives it from the calling
 * thread until none is running, a cancel fires or time runs out. The coroutines write into the
 * result vector through raw pointers, so it must not grow once they start. One thread runs them
 * all, so the counter and flags need no lock.
 */
#include "core/internal/exitcheck/udp_probe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/internal/proxy/udp_relay.h"
#include "core/internal/proxy/url.h"

namespace tw::exitcheck {

std::vector<std::pair<std::string, UdpProbe>> ProbeUdpAll(const std::vector<std::shared_ptr<const router::Upstream>>& upstreams,
                                                          std::chrono::milliseconds timeout, const CancelSignal& cancel) {
  std::vector<std::pair<std::string, UdpProbe>> out;
  for (const auto& up : upstreams) {
    if (up && !up->blocked && up->dialer) out.push_back({up->phone_ip, UdpProbe{up->url, false, ""}});
  }
  const Deadline deadline = Clock::now() + timeout;
  std::size_t running = 0;
  // Starts at 1 so that entries skipped below do not read as unanswered.
  std::vector<char> done(out.size(), 1);
  asio::io_context io(1);  // after what its coroutines point at: it goes first
  for (std::size_t i = 0; i < out.size(); ++i) {
    UdpProbe& probe = out[i].second;
    auto url = proxy::ParseURL(probe.url);
    if (!url || (url->scheme != "socks5" && url->scheme != "socks5h")) continue;
    ++running;
    done[i] = 0;
    asio::co_spawn(
        io,
        [&running, p = &probe, d = &done[i], deadline]() -> awaitable<void> {
          auto r = co_await proxy::ProbeUdp(p->url, deadline);
          if (r) {
            p->carries = *r;
          } else {
            p->err = r.error().message();
          }
          *d = 1;
          --running;
        },
        asio::detached);
  }
  // The extra second lets a probe ending right at the deadline store its own error; 50 ms slices
  // bound how late a cancel is noticed.
  while (running > 0 && !cancel.Canceled() && Clock::now() < deadline + std::chrono::seconds(1)) {
    io.run_for(std::chrono::milliseconds(50));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!done[i]) out[i].second.err = "no answer";
  }
  return out;
}

}  // namespace tw::exitcheck
