// One lane's live state as the helper reports it in its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/base/json.h"
#include "core/base/time.h"

namespace tw::lanestate {

struct Lane {
  std::string phone_ip;
  std::string label;
  std::int64_t lane = 0;
  bool blocked = false;
  std::string exit_ip;
  bool exit_ok = false;
  std::string exit_err;
  Time checked;
  std::int64_t latency_ms = 0;
  std::int64_t conns = 0;
  Time last_seen;
  // Bytes since the session began, up (phone -> proxy) and down (proxy -> phone), and each way's
  // rate in bytes/s over the last few seconds.
  std::int64_t bytes_up = 0;
  std::int64_t bytes_down = 0;
  std::int64_t rate_up = 0;
  std::int64_t rate_down = 0;
  std::optional<std::int64_t> engine;  // the engine (device queue) serving the phone, when known
  std::int64_t over_limit = 0;  // connections refused with a reset because a cap was reached
  std::int64_t syn_dropped = 0;  // SYNs dropped unanswered over a half-open bound
  // The latest change of the exit address between two checks through the same proxy URL (the
  // proxy rotated): from `exit_prev` to `exit_new` at `exit_changed`.
  std::string exit_prev;
  std::string exit_new;
  std::optional<Time> exit_changed;
  // UDP to fake addresses: whether the lane's proxy carries it (else datagrams get ICMP port
  // unreachable), the phone's flows now and the datagrams dropped (no room, or the relay failed).
  bool udp = false;
  std::int64_t udp_flows = 0;
  std::int64_t udp_dropped = 0;

  static constexpr auto JsonFields() {
    using json::Omit;
    return std::tuple{json::Field("phone_ip", &Lane::phone_ip),
                      json::Field("label", &Lane::label, Omit::kEmpty),
                      json::Field("lane", &Lane::lane, Omit::kEmpty),
                      json::Field("blocked", &Lane::blocked, Omit::kEmpty),
                      json::Field("exit_ip", &Lane::exit_ip, Omit::kEmpty),
                      json::Field("exit_ok", &Lane::exit_ok),
                      json::Field("exit_err", &Lane::exit_err, Omit::kEmpty),
                      json::Field("checked", &Lane::checked),
                      json::Field("latency_ms", &Lane::latency_ms, Omit::kEmpty),
                      json::Field("conns", &Lane::conns),
                      json::Field("last_seen", &Lane::last_seen),
                      json::Field("bytes_up", &Lane::bytes_up, Omit::kEmpty),
                      json::Field("bytes_down", &Lane::bytes_down, Omit::kEmpty),
                      json::Field("rate_up", &Lane::rate_up, Omit::kEmpty),
                      json::Field("rate_down", &Lane::rate_down, Omit::kEmpty),
                      json::Field("engine", &Lane::engine, Omit::kEmpty),
                      json::Field("over_limit", &Lane::over_limit, Omit::kEmpty),
                      json::Field("syn_dropped", &Lane::syn_dropped, Omit::kEmpty),
                      json::Field("exit_prev", &Lane::exit_prev, Omit::kEmpty),
                      json::Field("exit_new", &Lane::exit_new, Omit::kEmpty),
                      json::Field("exit_changed", &Lane::exit_changed, Omit::kEmpty),
                      json::Field("udp", &Lane::udp, Omit::kEmpty),
                      json::Field("udp_flows", &Lane::udp_flows, Omit::kEmpty),
                      json::Field("udp_dropped", &Lane::udp_dropped, Omit::kEmpty)};
  }
  friend bool operator==(const Lane&, const Lane&) = default;
};

}  // namespace tw::lanestate
