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
#include "core/internal/netstack/conn_context.h"
#include "core/internal/netstack/out_queue.h"
#include "core/internal/netstack/packet.h"
#include "core/internal/netstack/tcp_connection.h"
#include "core/internal/netstack/timer_wheel.h"

namespace tw::netstack {

// A new connection request (a SYN that matched no connection).
struct ConnRequest {
  Flow flow;
};

// A datagram from a phone; `payload` lives only for the call.
struct UdpRequest {
  Addr src, dst;
  std::uint16_t src_port = 0, dst_port = 0;
  std::span<const std::uint8_t> payload;
};

class Stack final : private ConnHost {
 public:
  // Called for a new connection request: return a handler to accept it, or nullptr to refuse it
  // with a reset.
  using Forwarder = std::function<ConnHandler*(const ConnRequest&)>;

  static constexpr std::uint32_t kMaxSuperPayload = netstack::kMaxSuperPayload;

  explicit Stack(StackOptions opts);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  void SetForwarder(Forwarder f) { forwarder_ = std::move(f); }
  // Whether a source is one the owner vouches for (it cannot be spoofed): such a source gets the
  // higher half-open bound. Unset: no source is.
  void SetLaneSource(std::function<bool(const Addr&)> f) { lane_source_ = std::move(f); }
  // Told of each SYN dropped over a half-open bound, with its source.
  void SetSynDropped(std::function<void(const Addr&)> f) { syn_dropped_ = std::move(f); }
  // Offered every datagram; true when it was taken (carried, or dropped on purpose). A datagram
  // not taken, or with no handler set, is answered with ICMP port unreachable at once, so that
  // apps (QUIC) fall back to TCP.
  void SetUdpHandler(std::function<bool(const UdpRequest&, Instant)> f) { udp_handler_ = std::move(f); }
  // Queues one datagram towards a phone, from `src`:`src_port` (the address the phone sent to);
  // false when the out queue has no room or it does not fit the MTU.
  bool SendUdp(const Addr& src, std::uint16_t src_port, const Addr& dst, std::uint16_t dst_port,
               std::span<const std::uint8_t> payload, Band band);

  // One packet from the device; with offloads it may be a TCP super-segment. `csum_checked`:
  // the device says its TCP checksum needs no check (partial, or checked by the kernel).
  void Inject(std::span<const std::uint8_t> packet, Instant now, bool csum_checked = false);
  // Sends the ACKs that the packets since the last flush asked for and frees finished connections.
  void Flush(Instant now);
  // Timers: NextTimer() is Instant::max() when none is armed.
  Instant NextTimer() const;
  void OnTimer(Instant now);

  OutQueue& Out() { return out_; }
  // After a busy spell: what the out queue's rings and the free chunks hold beyond a small
  // reserve could go back to the system (ReleaseIdle).
  bool HoldsIdleMemory() const { return out_.Untrimmed() || pool_.Free() > kIdleChunks; }
  // Gives it back; returns the heap bytes freed.
  std::size_t ReleaseIdle() {
    out_.TrimIdle();
    return pool_.Shrink(kIdleChunks);
  }
  const StackStats& Stats() const { return stats_; }
  std::size_t Connections() const { return conns_.size(); }
  std::size_t InFlight() const { return in_flight_; }
  // Memory the connections' send and receive buffers hold now.
  std::size_t BufferedBytes() const { return pool_.InUse() * kChunkSize; }
  std::size_t InFlightFrom(const Addr& source) const {
    auto it = in_flight_by_source_.find(source);
    return it == in_flight_by_source_.end() ? 0 : it->second.all;
  }
  const StackOptions& Options() const { return opts_; }
  Instant Now() const { return cx_.Now(); }

  // Resets every connection (each handler gets on_closed) and forgets them.
  void CloseAll();

  // Connections stop sending data while the out queue is full rather than drop their own segments;
  // call this once the owner has taken packets from the queue.
  void ResumeOutput(Instant now);
  bool OutputWaiting() const { return !cx_.room_waiters.empty(); }

 private:
  void HandleTcp(const IpPacket& ip, Instant now, bool csum_checked);
  void HandleIcmp(const IpPacket& ip);
  void HandleUdp(const IpPacket& ip, Instant now, bool csum_checked);
  void SendPortUnreachable(const IpPacket& ip);
  void SendRstFor(const IpPacket& ip, const TcpSegment& seg);
  // Whether a new SYN from `source` stays within the half-open bounds; counts it when not.
  bool RoomForSyn(const Addr& source, bool& stranger);
  std::size_t MaxPlainPacket() const;
  void Reap();

  // ConnHost.
  std::uint32_t Isn(const Flow& f, Instant now) override;
  void HandshakeOver(const Flow& f) override;
  void Retire(TcpConnection& c) override;

  static constexpr std::size_t kIdleChunks = 64;  // what an idle stack keeps of its free chunks

  StackOptions opts_;
  Forwarder forwarder_;
  ChunkPool pool_;
  OutQueue out_;
  StackStats stats_;
  TimerWheel timers_;  // before conns_: a connection disarms its timer when it goes
  ConnContext cx_{opts_, pool_, out_, stats_, timers_, *this};  // before conns_ too
  std::unordered_map<Flow, std::unique_ptr<TcpConnection>, FlowHash> conns_;
  struct SourceLoad {
    std::size_t all = 0;
    std::size_t strangers = 0;  // of them, admitted while the source was not vouched for
  };
  std::function<bool(const Addr&)> lane_source_;
  std::function<void(const Addr&)> syn_dropped_;
  std::function<bool(const UdpRequest&, Instant)> udp_handler_;
  std::size_t in_flight_ = 0;
  std::size_t in_flight_strangers_ = 0;
  std::unordered_map<Addr, SourceLoad, AddrHash> in_flight_by_source_;
  // Each source's share of the device (OutQueue): set up with its first accepted connection.
  std::uint16_t SharerOf(const Addr& source);
  std::unordered_map<Addr, std::uint16_t, AddrHash> sharers_;
  std::uint64_t isn_key_[2];

  std::vector<TcpConnection*> dead_;
};

}  // namespace tw::netstack
