// The packet engine: runs the user-space stack on the tunnel device, accepts every TCP connection a
// phone opens to a fake address and splices it to a connection opened through that phone's proxy,
// by host name. A source without a usable proxy gets a reset: nothing leaves directly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "core/base/time.h"
#include "core/internal/engine/activity.h"
#include "core/internal/engine/conn_caps.h"
#include "core/internal/engine/device_writer.h"
#include "core/internal/engine/dial_log.h"
#include "core/internal/engine/pacer.h"
#include "core/internal/engine/source_filter.h"
#include "core/internal/engine/splice_host.h"
#include "core/internal/engine/turn_line.h"
#include "core/internal/engine/udp_path.h"
#include "core/internal/netstack/stack.h"

namespace tw::tunnel {
class Device;
}
namespace tw::router {
class Router;
}

namespace tw::engine {

// Maps a fake address (dotted decimal) back to the host name it was handed out for.
using Resolver = std::function<std::optional<std::string>(std::string_view ip)>;
// Told when a connection to a fake address starts (+1) and ends (-1), so that the address counts
// as used and is not given to another name while the connection lives.
using AddressUse = std::function<void(std::string_view ip, int change)>;

struct EngineOptions {
  // Bound on opening the upstream connection (connect plus proxy handshake).
  std::chrono::milliseconds dial_timeout{30000};
  // After the upstream has ended, how long the phone's side may stay idle before the connection
  // is torn down. A connection the phone half-closed has no such bound: it lives while its
  // upstream does.
  std::chrono::milliseconds half_close_idle{120000};
  // Connections the phone half-closed that one engine keeps, by count and by the bytes their
  // buffers hold (0: no byte bound); past either, the one idle longest is reset. Cuts make one
  // log line each interval, with their count.
  std::size_t max_half_closed = 1024;
  std::size_t max_half_closed_bytes = 32 * 1024 * 1024;
  std::chrono::milliseconds half_closed_log_interval{10000};
  // Failed dials of one phone and cause within this interval make one log line with their count.
  std::chrono::milliseconds dial_log_interval{10000};
  // SYNs dropped over a half-open bound make one log line per phone and interval with their count.
  std::chrono::milliseconds syn_drop_log_interval{10000};
  // Connections one phone, and all phones together, may have open (handshake to teardown); one
  // over either cap gets a reset and is counted in its phone's Activity.
  std::size_t max_conns_per_phone = 4096;
  std::size_t max_conns = 16384;
  // A source without a route and without connections is forgotten this long after it was last
  // seen, so that spoofed sources cannot grow the activity record.
  std::chrono::milliseconds activity_window{600000};
  // The networks whose hosts are served: the computer's own LAN networks. A packet from anywhere
  // else (a spoofed source) is dropped unanswered and only counted. Asked again at most every
  // few seconds when an unlisted source appears. Unset: every source is served.
  std::function<std::vector<Subnet>()> local_subnets;
  // Send TCP super-segments with partial checksums when the device takes offloads.
  bool offload = true;
  // Dial proxies on the engine's own loop while no bulk work waits on it; false: always on the
  // dial thread.
  bool dial_on_idle_loop = true;
  // How many dials may be under way on the loop at once while its thread keeps a core busy (three
  // quarters of it over the last 20 ms); the next goes to the dial thread. A phone that opens
  // connections faster than one thread can dial them gets a second core for the dials' system
  // calls. A phone that opens a few at a time, or a machine whose cores are all taken (where the
  // dial thread would only add wake-ups), keeps the shorter path on the loop.
  std::size_t loop_dials = 2;
  // The CPU time of the loop's thread so far; unset: that thread's CPU clock (tests fake it).
  std::function<std::chrono::nanoseconds()> thread_cpu;
  // After its work an engine's thread keeps looking for more this long before it sleeps (0: it
  // sleeps at once), which spares a short exchange the wake-ups of a sleeping thread.
  std::chrono::microseconds poll_before_sleep{150};
  // While the loop's thread keeps its core busy, packets to the device are written by a thread of
  // their own (DeviceWriter), when the engine may use this many CPUs or more; 0: never.
  unsigned device_writer_cpus = 3;
  netstack::StackOptions stack;
  // UDP to fake addresses through the lanes that carry it; without `udp.lanes` none does.
  UdpOptions udp;
};

class Splice;

class Engine final : private SpliceHost {
 public:
  // The device and router must outlive the engine; the device is not closed by it.
  // `ex` is the executor of the device's loop; the engine's state belongs to that one thread.
  static Result<std::unique_ptr<Engine>> New(asio::any_io_executor ex, tunnel::Device& dev,
                                             std::shared_ptr<router::Router> rtr, Resolver resolver,
                                             EngineOptions opts = {}, AddressUse address_use = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Pumps packets until Stop(); then resets what is open and returns. Run it on the engine's
  // executor.
  awaitable<void> Run();
  // Ends Run. Safe from any thread.
  void Stop();
  // The router's table was swapped: the connections of phones whose route was removed or blocked,
  // or whose proxy changed, are reset and their upstreams closed; the others go on. Safe from any
  // thread; takes effect on the engine's loop.
  void Reroute();
  // Which lanes carry UDP changed. Safe from any thread; takes effect on the engine's loop.
  void UdpChanged();

  // Per phone (by address): its open connections and when it was last seen.
  std::map<std::string, Activity> PhoneActivity() const;
  std::map<std::string, DialErrors> TakeDialErrors();
  // Per phone: its UDP flows and dropped datagrams. Safe from any thread.
  std::map<std::string, UdpCounts> UdpCountsByPhone() const { return udp_.Counts(); }

  // Where dials to proxies run while the loop is busy: a thread of their own (see
  // Splice::StartDial).
  asio::any_io_executor DialExecutor() { return dial_io_.get_executor(); }
  // No bulk work waits on the loop (downloads in line, a backlog for the device, a flood from
  // it), and its thread has a core to spare or few dials under way, so a dial's steps would not
  // wait behind others.
  bool DialOnLoop() const {
    return opts_.dial_on_idle_loop && !BulkWaiting() && (!pacer_.LoopBusy() || loop_dials_ < opts_.loop_dials);
  }

  // No bulk work waits on the loop: its thread may look for more work before it sleeps (EngineSet).
  bool Calm() const { return !BulkWaiting(); }

  // Makes the engine one more of a device whose first engine is `first`: the all-phones cap counts
  // their connections together, and only the first says it is up. Before Run.
  void JoinSet(const Engine& first) {
    caps_.ShareAllWith(first.caps_);
    udp_.ShareAllWith(first.udp_);
    first_ = false;
  }

  // The stack's counters: the polling loop watches packets_in (EngineSet); tests and benchmarks.
  const netstack::StackStats& Stats() const { return stack_.Stats(); }
  std::size_t LiveSplices() const { return live_; }
  const UdpPath& Udp() const { return udp_; }
  std::size_t BufferedBytes() const { return stack_.BufferedBytes(); }
  // Packets dropped because their source is on none of the local networks.
  std::uint64_t OffLanPackets() const { return sources_.Dropped(); }

 private:
  Engine(asio::any_io_executor ex, tunnel::Device& dev, std::shared_ptr<router::Router> rtr, Resolver resolver,
         EngineOptions opts, AddressUse address_use);

  netstack::ConnHandler* OnRequest(const netstack::ConnRequest& r);
  awaitable<void> Inbound();
  awaitable<void> Timers();
  awaitable<void> Writer();
  awaitable<void> WaitStop();
  awaitable<void> StopAfterResets();
  void DrainOut(netstack::Instant now);
  // Writes the queue's front packet, itself or through the writer; false: the device or the
  // writer has no room now.
  bool WriteFront(bool loop_busy);
  void WriterHasRoom();
  // Once the engine has sent nothing for a while, the memory of its busy spell goes back.
  void ArmTrim();
  bool BulkWaiting() const {
    return !turns_.Empty() || write_more_ || write_blocked_ || writer_full_ || reading_more_;
  }
  // Nothing queued for the device, here or in the writer.
  bool OutDrained() { return stack_.Out().empty() && (!writer_ || writer_->Idle()); }
  void RunRound();
  void ArmDialLog();
  void LogHalfClosedCuts();
  void SynDropped(const netstack::Addr& source);
  void FlushSynDrops();
  void RerouteNow();
  // Resets every spliced connection towards its phone and lets the device take the resets.
  awaitable<void> ResetAll();
  void List(Splice& s);
  void Unlist(Splice& s);

  // SpliceHost.
  asio::any_io_executor Loop() override { return ex_; }
  asio::any_io_executor DialThread() override { return DialExecutor(); }
  std::chrono::milliseconds DialTimeout() const override { return opts_.dial_timeout; }
  std::chrono::milliseconds HalfCloseIdle() const override { return opts_.half_close_idle; }
  void SpliceOpened(Splice& s) override;
  void PhoneHalfClosed(Splice& s) override;
  void SpliceClosed(Splice& s) override;
  void SpliceGone(Splice& s) override;
  void Track(const std::string& phone, int change) override { activity_.Track(phone, change); }
  void Seen(const std::string& phone) override { activity_.Seen(phone); }
  PhoneTraffic* TrafficOf(const std::string& phone) override { return activity_.TrafficOf(phone); }
  bool BeginDial() override;
  void LoopDialDone() override { --loop_dials_; }
  void DialFailed(const std::string& phone, const std::string& label, const std::string& target,
                  const std::string& err) override;
  void DialSucceeded(const std::string& phone, const std::string& url) override { activity_.DialSucceeded(phone, url); }
  TurnShare& ReadShare(const std::string& phone) override;
  void QueueTurn(Splice& s) override;
  // After anything touched the stack: send pending ACKs, write queued packets, re-arm the timer.
  void Settle() override;

  tunnel::Device& dev_;
  std::shared_ptr<router::Router> rtr_;
  Resolver resolver_;
  AddressUse address_use_;
  EngineOptions opts_;
  netstack::Stack stack_;
  asio::any_io_executor ex_;
  asio::steady_timer tick_;
  asio::steady_timer write_kick_;
  asio::steady_timer stop_timer_;
  bool write_blocked_ = false;
  bool write_more_ = false;  // a bulk backlog waits for the writer's next turn
  bool reading_more_ = false;  // the last read from the device stopped at its batch's bound
  Pacer pacer_;
  FairTurns turns_;
  // Each phone's line of turns, set up with its first connection and kept for the session.
  std::unordered_map<std::string, std::unique_ptr<TurnShare>> shares_;
  Splice* open_head_ = nullptr;  // every splice not yet torn down, linked through the splices
  DialLog dial_log_{opts_.dial_log_interval};
  asio::steady_timer dial_log_timer_;
  bool dial_log_armed_ = false;
  std::unordered_set<Splice*> half_closed_;  // the phone ended its side; not yet torn down
  std::size_t half_closed_cut_ = 0;          // cut since the last log line
  asio::steady_timer half_closed_log_timer_;
  bool half_closed_log_armed_ = false;
  // SYNs dropped per source since the last line; sources beyond kMaxSynDropSources only summed.
  static constexpr std::size_t kMaxSynDropSources = 1024;
  std::unordered_map<std::string, std::int64_t> syn_drops_;
  std::int64_t syn_drops_unlisted_ = 0;
  asio::steady_timer syn_drop_timer_;
  bool syn_drop_armed_ = false;
  asio::steady_timer trim_timer_;
  bool trim_armed_ = false;
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};
  std::size_t live_ = 0;
  std::size_t loop_dials_ = 0;  // dials under way on the loop (Splice::StartDial)
  std::vector<std::uint8_t> rxbuf_;
  SourceFilter sources_;
  netstack::Instant local_refused_logged_{};

  ActivityBook activity_;
  ConnCaps caps_;
  UdpPath udp_;
  bool first_ = true;  // the first (or only) engine of its device: says so in the log

  asio::io_context dial_io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> dial_work_{dial_io_.get_executor()};
  std::thread dial_thread_;

  // Last: its thread stops (writing what is queued) before anything it calls back goes.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool writer_full_ = false;      // the writer had no room; it says when it has
  netstack::Instant writer_until_{};  // packets go through the writer until then
  std::unique_ptr<DeviceWriter> writer_;
};

}  // namespace tw::engine
