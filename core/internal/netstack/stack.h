// A user-space TCP/IP stack for terminating phones' connections: it accepts SYNs for any
// destination, answers from the address the phone dialled, and hands each new connection to a
// forwarder callback. It is sans-I/O: packets and the current time go in, packets come out of a
// bounded queue, and the owner calls OnTimer() when NextTimer() says so. Single-threaded.
//
// With `offload` the device cuts and checksums for us: a data segment may then span many MSS (up
// to 64 KB) and leaves with a partial checksum; its OutMeta says how the device is to cut it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/internal/netstack/buffer.h"
#include "core/internal/netstack/clock.h"
#include "core/internal/netstack/out_queue.h"
#include "core/internal/netstack/packet.h"
#include "core/internal/netstack/tcp_connection.h"
#include "core/internal/netstack/timer_wheel.h"

namespace tw::netstack {

// A new connection request (a SYN that matched no connection).
struct ConnRequest {
  Flow flow;
};

struct StackOptions {
  std::size_t mtu = 1500;
  std::size_t max_in_flight = 2048;   // half-open connections; further SYNs are dropped
  std::size_t max_in_flight_per_source = 256;  // the same from one source address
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

class Stack {
 public:
  // Called for a new connection request: return a handler to accept it, or nullptr to refuse it
  // with a reset.
  using Forwarder = std::function<ConnHandler*(const ConnRequest&)>;

  // A super-segment's payload: what the 16-bit IPv4 total length leaves after both headers.
  static constexpr std::uint32_t kMaxSuperPayload = 65535 - 20 - 20;

  explicit Stack(StackOptions opts);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void SetForwarder(Forwarder f) { forwarder_ = std::move(f); }

  // One packet from the device; with offloads it may be a TCP super-segment. `csum_checked`:
  // the device says its TCP checksum needs no check (partial, or checked by the kernel).
  void Inject(std::span<const std::uint8_t> packet, Instant now, bool csum_checked = false);
  // Sends the ACKs that the packets since the last flush asked for and frees finished connections.
  void Flush(Instant now);
  // Timers: NextTimer() is Instant::max() when none is armed.
  Instant NextTimer() const;
  void OnTimer(Instant now);

  OutQueue& Out() { return out_; }
  const StackStats& Stats() const { return stats_; }
  std::size_t Connections() const { return conns_.size(); }
  std::size_t InFlight() const { return in_flight_; }
  // Memory the connections' send and receive buffers hold now.
  std::size_t BufferedBytes() const { return pool_.InUse() * kChunkSize; }
  std::size_t InFlightFrom(const Addr& source) const {
    auto it = in_flight_by_source_.find(source);
    return it == in_flight_by_source_.end() ? 0 : it->second;
  }
  const StackOptions& Options() const { return opts_; }
  Instant Now() const { return opts_.clock ? opts_.clock() : Clock::now(); }

  // Resets every connection (each handler gets on_closed) and forgets them.
  void CloseAll();

  // Connections stop sending data while the out queue is full rather than drop their own segments;
  // call this once the owner has taken packets from the queue.
  void ResumeOutput(Instant now);
  bool OutputWaiting() const { return !room_waiters_.empty(); }

 private:
  friend class TcpConnection;

  void HandleTcp(const IpPacket& ip, Instant now, bool csum_checked);
  void HandleIcmp(const IpPacket& ip);
  void HandleUdp(const IpPacket& ip);
  void SendRstFor(const IpPacket& ip, const TcpSegment& seg);
  std::uint8_t* BeginPacket(std::size_t max, Band band = Band::kPrompt);
  void EndPacket(std::size_t len, OutMeta meta = {});
  std::size_t MaxPlainPacket() const;
  void WantAck(TcpConnection* c);
  void Retire(TcpConnection* c);
  // A half-open connection was established or finished.
  void HandshakeOver(TcpConnection* c);
  void Reap();
  std::uint32_t MakeIsn(const Flow& f, Instant now);
  std::uint16_t NextIpId(std::uint16_t count = 1) {
    std::uint16_t id = ip_id_;
    ip_id_ = static_cast<std::uint16_t>(ip_id_ + count);
    return id;
  }

  StackOptions opts_;
  Forwarder forwarder_;
  ChunkPool pool_;
  OutQueue out_;
  StackStats stats_;
  TimerWheel timers_;  // before conns_: a connection disarms its timer when it goes
  std::unordered_map<Flow, std::unique_ptr<TcpConnection>, FlowHash> conns_;
  std::size_t in_flight_ = 0;
  std::unordered_map<Addr, std::size_t, AddrHash> in_flight_by_source_;
  std::uint16_t ip_id_ = 1;
  std::uint64_t isn_key_[2];

  TcpConnection* ack_list_ = nullptr;
  std::vector<TcpConnection*> dead_;
  std::vector<TcpConnection*> room_waiters_;
};

}  // namespace tw::netstack
