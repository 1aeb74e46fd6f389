// One engine per queue of the tunnel device, each on a thread of its own. The device steers every
// packet to a queue by its source address, so all of a phone's connections live in one engine,
// and a phone whose transfers keep its engine busy does not hold up the phones on the others:
// their engines wake on a thread that is idle most of the time.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/internal/engine/engine.h"

namespace tw::engine {

// Queues to ask the device for: one per core, at least two so that one busy phone never has all
// of them, at most four.
std::size_t QueuesForThisMachine();

class EngineSet {
 public:
  // The first engine runs on `ex` with `dev` itself; every spare queue of `dev` is taken for an
  // engine of its own. `dev` and `rtr` must outlive the set. The caps of `opts` hold for the set:
  // a phone lives in one engine, and the count of all connections is shared.
  static Result<std::unique_ptr<EngineSet>> New(asio::any_io_executor ex, tunnel::Device& dev,
                                                std::shared_ptr<router::Router> rtr, Resolver resolver,
                                                EngineOptions opts = {}, AddressUse address_use = {});
  ~EngineSet();
  EngineSet(const EngineSet&) = delete;
  EngineSet& operator=(const EngineSet&) = delete;

  // Runs every engine until Stop(); returns once all have reset what they had open. Run it on `ex`.
  awaitable<void> Run();
  // Safe from any thread.
  void Stop();

  std::size_t Size() const { return 1 + shards_.size(); }
  // Across the engines; safe from any thread.
  std::map<std::string, Activity> PhoneActivity() const;
  std::map<std::string, DialErrors> TakeDialErrors();
  std::uint64_t OffLanPackets() const;

  // For tests and benchmarks: runs `f` on every engine, each on its own loop, and returns once all
  // have run (waiting a few seconds at most for each). Call it on `ex`.
  void Visit(const std::function<void(std::size_t index, Engine&)>& f);

 private:
  struct Shard {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<tunnel::Device> dev;
    std::unique_ptr<Engine> engine;
    std::thread thread;
  };
  EngineSet() = default;
  void Join();

  std::unique_ptr<Engine> first_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace tw::engine
