// A user-space TCP/IP stack for terminating phones' connections: it accepts SYNs for any
// destination, answers from the address the phone dialled, and hands each new connection to a
// forwarder callback. It is sans-I/O: packets and the current time go in, packets come out of a
// bounded queue, and the owner calls on_timer() when next_timer() says so. Single-threaded.
//
// With `offload` the device cuts and checksums for us: a data segment may then span many MSS (up
// to 64 KB) and leaves with a partial checksum; its OutMeta says how the device is to cut it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/internal/netstack/buffer.h"
#include "core/internal/netstack/packet.h"

namespace tw::netstack {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class Stack;
class TcpConnection;

// Where a connection tells its user what happened. Calls come from inside the stack's processing.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  virtual void OnEstablished(TcpConnection& c) = 0;
  virtual void OnReadable(TcpConnection& c) = 0;  // new bytes, or the peer's end of stream
  virtual void OnWritable(TcpConnection& c) = 0;  // send buffer room freed
  // The connection is finished (closed both ways, reset, or timed out). The handler is detached
  // and the connection must not be used after this returns.
  virtual void OnClosed(TcpConnection& c, bool reset) = 0;
};

struct Flow {
  Addr local, remote;  // local: the address the phone dialled (we answer as it); remote: the phone
  std::uint16_t local_port = 0, remote_port = 0;
  friend bool operator==(const Flow&, const Flow&) = default;
};

struct FlowHash {
  std::size_t operator()(const Flow& f) const noexcept;
};

// A new connection request (a SYN that matched no connection).
struct ConnRequest {
  Flow flow;
};

struct StackOptions {
  std::size_t mtu = 1500;
  std::size_t max_in_flight = 2048;   // half-open connections; further SYNs are dropped
  std::size_t out_queue = 1024;       // outbound packets waiting for the device
  std::size_t out_bytes = 0;          // their memory; 0: out_queue packets of the MTU, or 4 MiB with offload
  // The device takes TCP super-segments and partial checksums (Linux TUN offloads).
  bool offload = false;
  std::size_t rcv_buffer = 256 * 1024;
  std::size_t snd_buffer = 256 * 1024;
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
  std::uint64_t syn_dropped = 0, refused = 0, accepted = 0, retransmits = 0, timeouts = 0, fast_retransmits = 0;
};

// How a device with offloads is to treat an outbound packet.
struct OutMeta {
  std::uint16_t gso_size = 0;          // > 0: a TCP segment of several pieces of this many payload bytes
  bool csum_partial = false;           // the TCP checksum field holds only the pseudo-header sum
  std::uint8_t l3_len = 0, l4_len = 0;  // IP and TCP header bytes, set with csum_partial
};

// Outbound packets, FIFO, in one ring of bytes allocated once: at most `slots` packets, each
// contiguous, small and big ones alike.
class OutQueue {
 public:
  OutQueue(std::size_t slots, std::size_t bytes);
  // Room for a packet of up to `max` bytes, or nullptr; commit() what was written into it.
  std::uint8_t* Acquire(std::size_t max);
  bool HasRoom(std::size_t max) const { return Place(max) != kNoRoom; }
  // Room for a data packet that still leaves a sixteenth of the slots and bytes to ACKs, SYN-ACKs
  // and resets, which are never held back.
  bool HasRoomForData(std::size_t max) const {
    return count_ + slots_ / 16 < slots_ && Place(max + bytes_ / 16) != kNoRoom;
  }
  // The biggest data packet that ever fits.
  std::size_t MaxDataPacket() const { return bytes_ - bytes_ / 16; }
  void Commit(std::size_t len, OutMeta meta = {});
  bool empty() const { return count_ == 0; }
  bool Full() const { return count_ == slots_; }
  std::size_t size() const { return count_; }
  std::span<const std::uint8_t> front() const { return {mem_.get() + off_[head_], len_[head_]}; }
  const OutMeta& FrontMeta() const { return meta_[head_]; }
  void Pop();

 private:
  static constexpr std::size_t kNoRoom = SIZE_MAX;
  std::size_t Place(std::size_t max) const;

  std::unique_ptr<std::uint8_t[]> mem_;  // untouched pages cost nothing until a burst needs them
  std::vector<std::uint32_t> off_, len_;
  std::vector<OutMeta> meta_;
  std::size_t slots_, bytes_, head_ = 0, count_ = 0;
  std::size_t end_ = 0;      // just past the newest packet
  std::size_t pending_ = 0;  // where the acquired packet goes
};

enum class TcpState { SynReceived, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait, Closed };
const char* to_string(TcpState s);

class TcpConnection {
 public:
  TcpConnection(Stack& stack, const Flow& flow, ConnHandler* h);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const Flow& GetFlow() const { return flow_; }
  TcpState State() const { return state_; }

  // Bytes from the peer, in order.
  std::size_t Readable() const { return rcvq_.size(); }
  std::size_t Read(std::span<std::uint8_t> dst);
  std::size_t ReadIov(iovec* iov, std::size_t max, std::size_t max_bytes) const {
    return rcvq_.FrontIov(iov, max, max_bytes);
  }
  void Consume(std::size_t n);
  // The peer ended its side and every byte has been read.
  bool ReadEof() const { return fin_received_ && rcvq_.empty(); }

  // Bytes to the peer.
  std::size_t Writable() const;
  std::size_t Write(std::span<const std::uint8_t> data);
  std::span<std::uint8_t> WriteRoom();  // contiguous room; fill it, then commit_write()
  // All the room there is, as up to `max` iovecs; fill a prefix, then commit_write() (also with
  // 0), which gives back what stayed empty.
  std::size_t WriteRoomIov(iovec* iov, std::size_t max);
  // With push false the bytes wait for push() (or the next write): a reader that fills the
  // buffer in several calls then sends big segments.
  void CommitWrite(std::size_t n, bool push = true);
  void Push();
  // Ends our side after the queued bytes (FIN).
  void ShutdownWrite();
  bool WriteShut() const { return fin_queued_; }
  // Resets the connection (RST) and finishes it.
  void Abort();

  void SetHandler(ConnHandler* h) { handler_ = h; }

 private:
  friend class Stack;
  friend class TimerWheel;

  void Start(const TcpSegment& syn, Instant now);
  void OnSegment(const TcpSegment& seg, Instant now);
  void OnTimer(Instant now);
  void Output(Instant now);
  void SendAck();
  void SendSegment(std::uint32_t seq, std::size_t len, std::uint8_t flags);
  void SendReset(std::uint32_t seq);
  void ProcessAck(const TcpSegment& seg, Instant now);
  void ProcessData(const TcpSegment& seg, Instant now);
  void EnterTimeWait(Instant now);
  void Finish(bool reset);
  void UpdateTimer(Instant now);
  void RttSample(Duration rtt);
  std::uint32_t RcvWnd() const;
  std::uint16_t WndField() const;
  std::uint32_t SndDataEnd() const { return snd_una_ + static_cast<std::uint32_t>(sndq_.size()); }
  bool FinSent() const { return fin_queued_ && SeqGt(snd_nxt_, SndDataEnd()); }
  std::uint32_t Flight() const { return snd_nxt_ - snd_una_; }
  // Data bytes sent and not yet acknowledged: what a retransmission may cover. Never beyond
  // snd_max_, or the peer's ACK for them would look like one for data never sent.
  std::uint32_t SentData() const {
    return std::min<std::uint32_t>(snd_max_ - snd_una_, static_cast<std::uint32_t>(sndq_.size()));
  }

  static bool SeqLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
  static bool SeqLe(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
  static bool SeqGt(std::uint32_t a, std::uint32_t b) { return SeqLt(b, a); }
  static bool SeqGe(std::uint32_t a, std::uint32_t b) { return SeqLe(b, a); }

  Stack& stack_;
  Flow flow_;
  ConnHandler* handler_;
  TcpState state_ = TcpState::SynReceived;

  // Send side. Sequence snd_una_ is byte 0 of sndq_ once the SYN is acknowledged.
  std::uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
  std::uint32_t snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  int snd_wscale_ = 0, rcv_wscale_ = 0;
  std::uint32_t mss_ = 536;
  std::uint32_t seg_max_ = 536;  // payload of our largest data segment: mss_, or many with offload
  ByteQueue sndq_;
  bool fin_queued_ = false;
  bool wscale_ok_ = false;

  // Congestion control (NewReno).
  std::uint32_t cwnd_ = 0, ssthresh_ = 0xffffffffu, recover_ = 0, bytes_acked_ = 0;
  int dupacks_ = 0;
  bool in_recovery_ = false;

  // Round-trip estimation (RFC 6298), one sample at a time, none from retransmissions.
  Duration srtt_{0}, rttvar_{0}, rto_, rto_base_;
  bool rtt_valid_ = false, rtt_timing_ = false;
  std::uint32_t rtt_seq_ = 0;
  Instant rtt_start_{};
  int retries_ = 0;

  // Receive side.
  std::uint32_t irs_ = 0, rcv_nxt_ = 0, rcv_adv_ = 0;
  ByteQueue rcvq_;
  struct Range {
    std::uint32_t begin, end;
  };
  std::array<Range, 16> ooo_{};
  std::size_t ooo_n_ = 0;
  bool fin_received_ = false;
  bool ooo_fin_ = false;
  std::uint32_t ooo_fin_seq_ = 0;
  bool ack_pending_ = false;

  // Timer and list links owned by the stack.
  Instant timer_at_ = Instant::max();
  TcpConnection* tnext_ = nullptr;
  TcpConnection* tprev_ = nullptr;
  std::size_t tslot_ = SIZE_MAX;
  TcpConnection* anext_ = nullptr;  // connections with an ACK to send
  bool in_ack_list_ = false;
  bool waiting_room_ = false;  // in the stack's list of senders waiting for out-queue room
  bool finished_ = false;
  bool counted_in_flight_ = true;
};

class Stack {
 public:
  // Called for a new connection request: return a handler to accept it, or nullptr to refuse it
  // with a reset.
  using Forwarder = std::function<ConnHandler*(const ConnRequest&)>;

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
  // Timers: next_timer() is Instant::max() when none is armed.
  Instant NextTimer() const;
  void OnTimer(Instant now);

  OutQueue& Out() { return out_; }
  const StackStats& Stats() const { return stats_; }
  std::size_t Connections() const { return conns_.size(); }
  std::size_t InFlight() const { return in_flight_; }
  ChunkPool& Pool() { return pool_; }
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
  std::uint8_t* BeginPacket(std::size_t max);
  void EndPacket(std::size_t len, OutMeta meta = {});
  std::size_t MaxPlainPacket() const;
  void Arm(TcpConnection* c, Instant at);
  void Disarm(TcpConnection* c);
  void WantAck(TcpConnection* c);
  void Retire(TcpConnection* c);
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
  std::unordered_map<Flow, std::unique_ptr<TcpConnection>, FlowHash> conns_;
  std::size_t in_flight_ = 0;
  std::uint16_t ip_id_ = 1;
  std::uint64_t isn_key_[2];

  // Timer wheel of intrusive lists.
  static constexpr std::size_t kSlots = 512;
  static constexpr auto kTick = std::chrono::milliseconds(10);
  std::array<TcpConnection*, kSlots> wheel_{};
  std::size_t armed_ = 0;
  Instant wheel_now_{};
  bool wheel_started_ = false;

  TcpConnection* ack_list_ = nullptr;
  std::vector<TcpConnection*> dead_;
  std::vector<TcpConnection*> room_waiters_;
};

}  // namespace tw::netstack
