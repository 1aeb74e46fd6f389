#include "core/internal/engine/engine_set.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>

#include "core/base/signal_stack.h"
#include "core/logx/logx.h"
#include "core/internal/tunnel/tunnel.h"

namespace tw::engine {

namespace {

void RunPolling(asio::io_context& io, std::chrono::nanoseconds spin, const Engine& engine) {
  if (spin <= std::chrono::nanoseconds::zero()) {
    io.run();
    return;
  }
  // After phone packets, look again for a moment before going to sleep: the phone's next packet,
  // or its proxy's answer to what was just passed on, tends to come within that time, and a
  // thread woken from sleep takes about as long again to run. Others runnable on this core go
  // first. Wake-ups without phone packets (timers) sleep again at once, and so does an engine
  // that had bulk work within the last second (a transfer that pauses for a loss, say): its
  // reads from the proxies and its repairs are better for what gathers while it sleeps.
  using Clock = std::chrono::steady_clock;
  constexpr auto kSettled = std::chrono::seconds(1);
  std::uint64_t seen = engine.Stats().packets_in;
  bool polling = false;  // phone packets came, the engine is calm: look again before sleeping
  Clock::time_point last{};  // when work was last found while polling
  Clock::time_point bulk = Clock::now();  // when the engine was last seen with bulk work
  for (;;) {
    if (!polling) {
      // As run() does: one handler after the other, sleeping when there is none.
      if (io.run_one() == 0) break;
    } else if (io.poll_one() == 0) {
      if (io.stopped()) break;
      if (Clock::now() - last >= spin) {
        polling = false;
      } else {
        std::this_thread::yield();
      }
      continue;
    }
    const auto now = Clock::now();
    if (!engine.Calm()) {
      bulk = now;
      polling = false;
    } else if (std::uint64_t n = engine.Stats().packets_in; n != seen) {
      seen = n;
      polling = now - bulk >= kSettled;
    }
    if (polling) last = now;
  }
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 2; 3
// stays 3 and 8 becomes 4.
std::size_t QueuesForThisMachine() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

Result<std::unique_ptr<EngineSet>> EngineSet::New(asio::any_io_executor ex, tunnel::Device& dev,
                                                  std::shared_ptr<router::Router> rtr, Resolver resolver,
                                                  EngineOptions opts, AddressUse address_use) {
  std::unique_ptr<EngineSet> set(new EngineSet(ex, dev));
  for (bool first = true; first || dev.SpareQueues() > 0; first = false) {
    auto shard = std::make_unique<Shard>();
    shard->poll_before_sleep = opts.poll_before_sleep;
    tunnel::Device* d = &dev;
    if (first) {
      dev.MoveTo(shard->io.get_executor());
    } else {
      shard->dev = dev.TakeQueue(shard->io.get_executor());
      if (!shard->dev) break;
      d = shard->dev.get();
    }
    auto e = Engine::New(shard->io.get_executor(), *d, rtr, resolver, opts, address_use);
    if (!e) return std::move(e).error();
    shard->engine = std::move(*e);
    if (!first) shard->engine->JoinSet(*set->shards_.front()->engine);
    set->shards_.push_back(std::move(shard));
  }
  if (set->Size() > 1) {
    logx::Info("netstack: {} engines on {}, each on a thread of its own; a phone's packets always reach the same one",
               set->Size(), dev.Name());
  }
  return set;
}

// The threads end only after their engines do, so Stop precedes Join. The device moves back last,
// when no engine thread can be using it and its present loop still exists.
EngineSet::~EngineSet() {
  Stop();
  Join();
  dev_.MoveTo(ex_);
}

void EngineSet::Join() {
  for (auto& s : shards_) {
    if (s->thread.joinable()) s->thread.join();
  }
}

awaitable<void> EngineSet::Run() {
  running_ = shards_.size();
  for (auto& s : shards_) {
    Shard* sh = s.get();
    asio::co_spawn(sh->io, sh->engine->Run(), [this, sh](std::exception_ptr ep) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          logx::Error("engine: {}", e.what());
        }
      }
      sh->work.reset();  // the thread returns once what is left has run
      asio::post(ex_, [this] {
        --running_;
        ended_.cancel();
      });
    });
    sh->thread = std::thread([sh, spin = sh->poll_before_sleep] {
      ThreadSignalStack crash_stack;  // a fault handler runs even on overflow
      RunPolling(sh->io, spin, *sh->engine);
    });
  }
  while (running_ > 0) {
    ended_.expires_at(Deadline::max());
    co_await ended_.async_wait(kUseTuple);
    // One engine that ended on its own (it failed) takes the others with it: the session is over.
    if (running_ > 0) Stop();
  }
  Join();
}

void EngineSet::Stop() {
  for (auto& s : shards_) s->engine->Stop();
}

void EngineSet::Reroute() {
  for (auto& s : shards_) s->engine->Reroute();
}

std::map<std::string, Activity> EngineSet::PhoneActivity() const {
  std::map<std::string, Activity> out;
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    for (auto& [phone, a] : shards_[i]->engine->PhoneActivity()) {
      a.engine = static_cast<std::int64_t>(i);
      auto [it, added] = out.emplace(phone, a);
      if (added) continue;
      // A phone lives in one engine; a source seen by two adds up, and is shown where it was seen last.
      it->second.conns += a.conns;
      it->second.over_limit += a.over_limit;
      it->second.syn_dropped += a.syn_dropped;
      it->second.bytes_up += a.bytes_up;
      it->second.bytes_down += a.bytes_down;
      it->second.rate_up += a.rate_up;
      it->second.rate_down += a.rate_down;
      if (it->second.last_seen.UnixMillis() < a.last_seen.UnixMillis()) {
        it->second.last_seen = a.last_seen;
        it->second.engine = a.engine;
      }
      if (it->second.last_good_dial < a.last_good_dial) {
        it->second.last_good_dial = a.last_good_dial;
        it->second.good_dial_url = a.good_dial_url;
      }
    }
  }
  return out;
}

std::optional<std::int64_t> EngineSet::PlacedEngine(const std::string& phone) const {
  auto q = dev_.PlacedQueue(phone);
  if (!q || *q >= shards_.size()) return std::nullopt;
  return static_cast<std::int64_t>(*q);
}

void EngineSet::UdpChanged() {
  for (auto& s : shards_) s->engine->UdpChanged();
}

std::map<std::string, UdpCounts> EngineSet::UdpCountsByPhone() const {
  std::map<std::string, UdpCounts> out;
  for (const auto& s : shards_) {
    for (const auto& [phone, c] : s->engine->UdpCountsByPhone()) {
      auto& o = out[phone];
      o.flows += c.flows;
      o.dropped += c.dropped;
    }
  }
  return out;
}

std::map<std::string, DialErrors> EngineSet::TakeDialErrors() {
  std::map<std::string, DialErrors> out;
  for (auto& s : shards_) {
    for (auto& [phone, d] : s->engine->TakeDialErrors()) {
      // Counts add up; if two engines report the same phone, the text from the later one in shard
      // order stands.
      auto& o = out[phone];
      o.count += d.count;
      o.last = d.last;
    }
  }
  return out;
}

std::uint64_t EngineSet::OffLanPackets() const {
  std::uint64_t n = 0;
  for (const auto& s : shards_) n += s->engine->OffLanPackets();
  return n;
}

void EngineSet::Visit(const std::function<void(std::size_t index, Engine&)>& f) {
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    Shard* sh = shards_[i].get();
    if (!sh->thread.joinable()) {
      f(i, *sh->engine);  // its loop is not running: nothing else touches it
      continue;
    }
    // The task owns a copy of f and a share of the promise, so it can still run after the wait
    // below has timed out and this frame is gone.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    asio::post(sh->io, [f, i, sh, done] {
      f(i, *sh->engine);
      done->set_value();
    });
    // A loop that has just ended never runs it.
    (void)ran.wait_for(std::chrono::seconds(2));
  }
}

}  // namespace tw::engine
