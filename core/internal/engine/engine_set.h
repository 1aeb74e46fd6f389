// One engine per queue of the tunnel device, each on a thread of its own. The device steers every
// packet to a queue by its source address, so all of a phone's connections live in one engine,
// and a phone whose transfers keep its engine busy does not hold up the phones on the others:
// their engines wake on a thread that is idle most of the time. The caller's loop (fake DNS, the
// portal, control) runs no engine, so no phone's transfers hold up its answers either.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/internal/engine/engine.h"

namespace tw::engine {

// Queues to ask the device for: one per core, at least two so that one busy phone never has all
// of them, at most four.
std::size_t QueuesForThisMachine();

class EngineSet {
 public:
  // An engine for `dev` itself, which moves to that engine's loop, and one for every spare queue
  // of `dev`. `dev` and `rtr` must outlive the set; no wait on `dev` may be in progress. The caps
  // of `opts` hold for the set: a phone lives in one engine, and the count of all connections is
  // shared.
  static Result<std::unique_ptr<EngineSet>> New(asio::any_io_executor ex, tunnel::Device& dev,
                                                std::shared_ptr<router::Router> rtr, Resolver resolver,
                                                EngineOptions opts = {}, AddressUse address_use = {});
  ~EngineSet();
  EngineSet(const EngineSet&) = delete;
  EngineSet& operator=(const EngineSet&) = delete;

  // Runs every engine until Stop(); returns once all have reset what they had open and their
  // threads have ended. Run it on `ex`.
  awaitable<void> Run();
  // Safe from any thread.
  void Stop();
  // The router's table was swapped (see Engine::Reroute). Safe from any thread.
  void Reroute();
  // Which lanes carry UDP changed (see Engine::UdpChanged). Safe from any thread.
  void UdpChanged();

  std::size_t Size() const { return shards_.size(); }
  // Across the engines; safe from any thread.
  // Each phone's Activity carries the number of the engine that saw it (engine i reads queue i).
  std::map<std::string, Activity> PhoneActivity() const;
  // The engine a phone's packets go to by its placement, before any of them arrived; nullopt when
  // only its address picks (the kernel's choice).
  std::optional<std::int64_t> PlacedEngine(const std::string& phone) const;
  std::map<std::string, DialErrors> TakeDialErrors();
  std::map<std::string, UdpCounts> UdpCountsByPhone() const;
  std::uint64_t OffLanPackets() const;

  // For tests and benchmarks: runs `f` on every engine, each on its own loop, and returns once all
  // have run (waiting a few seconds at most for each). Call it on `ex`.
  void Visit(const std::function<void(std::size_t index, Engine&)>& f);

 private:
  struct Shard {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<tunnel::Device> dev;  // a further queue; the first engine's is the caller's
    std::unique_ptr<Engine> engine;
    std::thread thread;
    std::chrono::nanoseconds poll_before_sleep{};
  };
  EngineSet(asio::any_io_executor ex, tunnel::Device& dev) : ex_(ex), dev_(dev), ended_(ex) {}
  void Join();

  asio::any_io_executor ex_;
  tunnel::Device& dev_;  // back to ex_ when the set goes, as its loop goes with the set
  asio::steady_timer ended_;  // woken when an engine's Run ends
  std::size_t running_ = 0;   // engines whose Run has not ended (on ex_)
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace tw::engine
