// Per-phone activity of one engine: when each source was last seen, its open connections, its
// refusals over a cap and its failed dials. Read from any thread, written on the engine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/base/time.h"
#include "core/internal/engine/traffic.h"

namespace tw::engine {

struct Activity {
  std::int64_t conns = 0;       // spliced connections open now
  Time last_seen;                // last refusal, start or end of a connection or association, or bytes moved
  std::int64_t over_limit = 0;  // connections refused with a reset because a cap was reached
  std::int64_t syn_dropped = 0;  // SYNs dropped unanswered over a half-open bound
  Time last_good_dial;           // the latest dial its proxy accepted (zero: none this session)
  std::string good_dial_url;     // the proxy URL of that dial
  // Bytes moved since the session began (phone -> proxy is up) and their rate (bytes/s).
  std::int64_t bytes_up = 0;
  std::int64_t bytes_down = 0;
  std::int64_t rate_up = 0;
  std::int64_t rate_down = 0;
  std::optional<std::int64_t> engine;  // the engine (queue of the device) that serves it; set by the set
};

struct DialErrors {
  std::int64_t count = 0;
  std::string last;
};

class ActivityBook {
 public:
  // Sources the record holds at most (beyond those with a route).
  static constexpr std::size_t kMaxSources = 4096;

  // `routed`: whether a source has a route now (such a source is never forgotten). A source
  // without one and without connections is forgotten `window` after it was last seen.
  ActivityBook(std::function<bool(const std::string&)> routed, std::chrono::milliseconds window)
      : routed_(std::move(routed)), window_(window) {}

  // A connection of `phone` was refused (0), or started (+1) or ended (-1).
  void Track(const std::string& phone, int change);
  // A connection was refused because a cap was reached.
  void OverLimit(const std::string& phone);
  // A SYN was dropped over a half-open bound.
  void SynDropped(const std::string& phone);
  void DialFailed(const std::string& phone, const std::string& err);
  // Its proxy at `url` accepted a dial: the proxy answers again, whatever an older check said.
  void DialSucceeded(const std::string& phone, const std::string& url);
  // A UDP association of `phone` opened (+1) or closed (-1): seen now. A phone with one open is
  // never forgotten, as one with a connection open; neither counts in the other's figure.
  void Associated(const std::string& phone, int change);
  // A connection or association of `phone` moved bytes: seen now, its counts unchanged. Known
  // phones only (one with either open always is), so that this never allocates.
  void Seen(const std::string& phone);
  // Where the bytes of `phone`'s connections and associations are counted, on the engine's
  // thread. Valid while it has one of them open (such a phone is never forgotten); one per phone
  // for the session.
  PhoneTraffic* TrafficOf(const std::string& phone);

  std::map<std::string, Activity> Snapshot(netstack::Instant now = netstack::Clock::now()) const;
  // The failed dials since the last call, with the latest error of each phone.
  std::map<std::string, DialErrors> TakeDialErrors();

 private:
  void PruneLocked(Time now);

  std::function<bool(const std::string&)> routed_;
  std::chrono::milliseconds window_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> conns_;
  std::unordered_map<std::string, std::int64_t> associations_;  // open UDP associations
  std::unordered_map<std::string, std::int64_t> dial_errs_;
  std::unordered_map<std::string, std::string> last_err_;  // never cleared within a session
  std::unordered_map<std::string, Time> seen_;
  std::unordered_map<std::string, std::int64_t> over_limit_;
  std::unordered_map<std::string, std::int64_t> syn_dropped_;
  struct GoodDial {
    Time at;
    std::string url;
  };
  std::unordered_map<std::string, GoodDial> good_dial_;
  std::unordered_map<std::string, std::unique_ptr<PhoneTraffic>> traffic_;
  Time last_prune_;
};

}  // namespace tw::engine
