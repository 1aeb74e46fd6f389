// What a connection needs of the stack that runs it: its options and clock, where its packets
// go, its buffers' memory, its timer, and the stack's lists it joins. The stack owns one and hands
// it to every connection, so the connection reaches nothing of the stack beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/internal/netstack/buffer.h"
#include "core/internal/netstack/clock.h"
#include "core/internal/netstack/out_queue.h"
#include "core/internal/netstack/timer_wheel.h"

namespace tw::netstack {

struct Flow;
class TcpConnection;

// A super-segment's payload: what the 16-bit IPv4 total length leaves after both headers.
inline constexpr std::uint32_t kMaxSuperPayload = 65535 - 20 - 20;

struct StackOptions {
  std::size_t mtu = 1500;
  std::size_t max_in_flight = 8192;   // half-open connections; further SYNs are dropped
  // The same from one source address, and from all such sources together, for sources the
  // stack's owner does not vouch for (Stack::SetLaneSource).
  std::size_t max_in_flight_per_source = 256;
  std::size_t max_in_flight_strangers = 2048;
  // From one source the owner vouches for: a lane phone opening a page's worth of connections at
  // once must not lose SYNs (each lost one costs the phone a second).
  std::size_t max_in_flight_per_lane = 2048;
  std::size_t out_queue = 1024;       // outbound packets waiting for the device
  std::size_t out_bytes = 0;          // their memory; 0: out_queue packets of the MTU, or 4 MiB with offload
  // The device takes TCP super-segments and partial checksums (Linux TUN offloads).
  bool offload = false;
  std::size_t rcv_buffer = 256 * 1024;
  std::size_t snd_buffer = 256 * 1024;
  bool sack = true;  // offered to a phone that offers it
  // The first data bytes of each connection leave ahead of bulk transfers (see Band).
  std::uint32_t prompt_bytes = 64 * 1024;
  // The tail loss probe never fires sooner than this after the last send.
  Duration min_probe = std::chrono::milliseconds(10);
  Duration time_wait = std::chrono::seconds(15);
  // The ACK of a peer's FIN waits this long for our own FIN (or data) to carry it, as the peer's
  // side is closed and our answer usually follows at once. Zero: acknowledged at once.
  Duration fin_ack_delay = std::chrono::milliseconds(40);
  Duration min_rto = std::chrono::milliseconds(200);
  Duration max_rto = std::chrono::seconds(60);
  Duration initial_rto = std::chrono::seconds(1);
  int syn_ack_retries = 5;
  int max_retries = 12;  // retransmissions of one segment before the connection is reset
  // The clock for calls made by the connection's user; tests give a fake one.
  std::function<Instant()> clock;
  // Initial sequence numbers; the default is keyed and clock-driven. Tests make it fixed.
  std::function<std::uint32_t(const Flow&, Instant)> isn;
};

struct StackStats {
  std::uint64_t packets_in = 0, packets_out = 0, dropped_out = 0, bad_packets = 0;
  std::uint64_t syn_dropped = 0, syn_dropped_source = 0, refused = 0, accepted = 0, retransmits = 0, timeouts = 0, fast_retransmits = 0;
  std::uint64_t probes = 0;  // tail loss probes

  // Adds another stack's counters: several engines, one figure.
  StackStats& operator+=(const StackStats& o) {
    for (auto [mine, theirs] : {std::pair{&packets_in, o.packets_in}, {&packets_out, o.packets_out},
                                {&dropped_out, o.dropped_out}, {&bad_packets, o.bad_packets},
                                {&syn_dropped, o.syn_dropped}, {&syn_dropped_source, o.syn_dropped_source},
                                {&refused, o.refused}, {&accepted, o.accepted}, {&retransmits, o.retransmits},
                                {&timeouts, o.timeouts}, {&fast_retransmits, o.fast_retransmits},
                                {&probes, o.probes}}) {
      *mine += theirs;
    }
    return *this;
  }
};

// The stack's side of a connection's life: called once each.
class ConnHost {
 public:
  virtual std::uint32_t Isn(const Flow& f, Instant now) = 0;
  // A half-open connection was established or finished.
  virtual void HandshakeOver(const Flow& f) = 0;
  // A finished connection: the stack frees it once no list points at it any more.
  virtual void Retire(TcpConnection& c) = 0;

 protected:
  ~ConnHost() = default;
};

struct ConnContext {
  const StackOptions& opts;
  ChunkPool& pool;
  OutQueue& out;
  StackStats& stats;
  TimerWheel& timers;
  ConnHost& host;
  // Connections with an ACK to send, linked through them; and senders waiting for out-queue room.
  TcpConnection* ack_list = nullptr;
  std::vector<TcpConnection*> room_waiters;
  std::uint16_t ip_id = 1;

  // The clock for calls made by the connection's user.
  Instant Now() const { return opts.clock ? opts.clock() : Clock::now(); }
  std::uint16_t NextIpId(std::uint16_t count = 1) {
    std::uint16_t id = ip_id;
    ip_id = static_cast<std::uint16_t>(ip_id + count);
    return id;
  }
  std::uint8_t* BeginPacket(std::size_t max, Band band = Band::kPrompt, std::uint16_t sharer = 0) {
    return out.Acquire(max, band, sharer);
  }
  void EndPacket(std::size_t len, OutMeta meta = {}) {
    out.Commit(len, meta);
    ++stats.packets_out;
  }
};

}  // namespace tw::netstack
