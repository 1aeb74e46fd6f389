// One TCP connection (RFC 9293) as the stack terminates it: the state machine, its buffers, and
// the parts it asks for timing (RttEstimator), pacing (NewReno) and reassembly (Assembler).
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/internal/netstack/assembler.h"
#include "core/internal/netstack/buffer.h"
#include "core/internal/netstack/clock.h"
#include "core/internal/netstack/conn_context.h"
#include "core/internal/netstack/new_reno.h"
#include "core/internal/netstack/out_queue.h"
#include "core/internal/netstack/packet.h"
#include "core/internal/netstack/rtt_estimator.h"
#include "core/internal/netstack/sack.h"
#include "core/internal/netstack/seq.h"

namespace tw::netstack {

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

struct AddrHash {
  std::size_t operator()(const Addr& a) const noexcept;
};

struct FlowHash {
  std::size_t operator()(const Flow& f) const noexcept;
};

enum class TcpState { kSynReceived, kEstablished, kFinWait1, kFinWait2, kCloseWait, kClosing, kLastAck, kTimeWait, kClosed };
const char* to_string(TcpState s);

class TcpConnection {
 public:
  // `sharer`: whose share of the device its packets take (OutQueue), one per phone.
  TcpConnection(ConnContext& cx, const Flow& flow, ConnHandler* h, std::uint16_t sharer = 0);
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

  // In-order bytes held for either direction: its buffers' share of its memory.
  std::size_t Buffered() const { return sndq_.size() + rcvq_.size(); }

  // Bytes to the peer.
  std::size_t Writable() const;
  std::size_t Write(std::span<const std::uint8_t> data);
  // All the room there is, as up to `max` iovecs; fill a prefix, then CommitWrite() (also with
  // 0), which gives back what stayed empty.
  std::size_t WriteRoomIov(iovec* iov, std::size_t max);
  // With push false the bytes wait for Push() (or the next write): a reader that fills the
  // buffer in several calls then sends big segments.
  void CommitWrite(std::size_t n, bool push = true);
  void Push();
  // Ends our side after the queued bytes (FIN).
  void ShutdownWrite();
  // Resets the connection (RST) and finishes it.
  void Abort();

  // Driven by the stack: the SYN that made it, and every later segment of its flow.
  void Start(const TcpSegment& syn, Instant now);
  void OnSegment(const TcpSegment& seg, Instant now);
  std::uint32_t RcvNxt() const { return rcv_nxt_; }
  // At the head of the stack's ACK list: leaves it and sends what it owes.
  void TakeAckTurn(Instant now);
  // The out queue has room again (it was in the stack's list of senders waiting for it).
  void RoomFreed(Instant now);
  // A new connection on the same ports ends this one's TIME-WAIT.
  void EndTimeWait() { Finish(false); }
  // The stack closes everything: a reset, and its handler is told.
  void ResetAndClose();

 private:
  friend class TimerWheel;  // threads its slots through the connections

  void OnTimer(Instant now);
  void WantAck();
  void WaitForRoom();
  // Counted among the stack's half-open connections until established or finished.
  void LeaveHandshake();
  void Output(Instant now);
  void SendAck();
  // Holds the ACK of the peer's FIN for a moment; false when it must go now.
  bool DelayFinAck(Instant now);
  void SendSegment(std::uint32_t seq, std::size_t len, std::uint8_t flags);
  void SendReset(std::uint32_t seq);
  // Where a data segment of `len` bytes waits for the device: the prompt band while the connection
  // is young and the band has room, then the bulk band for good.
  Band DataBand(std::size_t len) const;
  bool RoomForData(std::size_t len) const;
  void ProcessAck(const TcpSegment& seg, Instant now);
  void ProcessData(const TcpSegment& seg, Instant now);
  void EnterTimeWait(Instant now);
  void Finish(bool reset);
  void UpdateTimer(Instant now);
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
  // SACK loss recovery (RFC 6675) runs.
  bool SackRecovery() const { return sack_ok_ && cc_.InRecovery(); }
  // Un-SACKed bytes below this count as lost. At the tail (nothing new to send) one SACKed byte
  // above a hole is enough, as no more duplicate ACKs will come (early retransmit, RFC 5827).
  std::uint32_t LostBelow() const;
  // Looks at the scoreboard after an ACK: starts recovery on a loss, and sends again holes whose
  // retransmission was lost.
  void DetectLoss();
  void BeginSackRecovery();
  // Sends one piece of a lost hole if the window has room; false when there is nothing to send.
  bool RetransmitHole();
  void SendProbe(Instant now);
  Duration ProbeWait() const;
  // Up to three SACK blocks for an ACK, the most recently changed range first.
  std::size_t SackBlocks(std::array<SackBlock, 3>& out) const;

  ConnContext& cx_;
  Flow flow_;
  ConnHandler* handler_;
  std::uint16_t sharer_;
  TcpState state_ = TcpState::kSynReceived;

  // Send side. Sequence snd_una_ is byte 0 of sndq_ once the SYN is acknowledged.
  std::uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
  std::uint32_t snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  int snd_wscale_ = 0, rcv_wscale_ = 0;
  std::uint32_t mss_ = 536;
  std::uint32_t seg_max_ = 536;  // payload of our largest data segment: mss_, or many with offload
  ByteQueue sndq_;
  bool fin_queued_ = false;
  bool wscale_ok_ = false;

  // Data bytes that may still take the prompt band: enough for a request's answer or the start
  // of a page, not for a transfer.
  std::uint32_t prompt_left_ = 0;
  bool bulk_ = false;

  NewReno cc_;
  RttEstimator rtt_;
  int retries_ = 0;  // expiries of the retransmission timer since the last forward progress

  // SACK, when both sides offered it.
  bool sack_ok_ = false;
  SackScoreboard sb_;
  std::uint32_t high_rxt_ = 0;  // holes below this were sent again in this recovery
  std::uint32_t rxt_mark_ = 0;  // snd_max_ when a hole was last sent again
  bool rxt_now_ = false;        // recovery just began: its first hole goes out at once
  // The timer is a tail loss probe (RFC 8985): a probe goes out before the full timeout, so that
  // a lost tail is found by SACK instead of waiting for it.
  bool probe_armed_ = false;
  int probes_sent_ = 0;  // since the last forward progress
  static constexpr int kRecoveryProbes = 3;
  static constexpr std::uint32_t kMinPieces = 2;  // data segments a full window is sent in, at least

  // Receive side.
  std::uint32_t irs_ = 0, rcv_nxt_ = 0, rcv_adv_ = 0;
  ByteQueue rcvq_;
  Assembler ooo_;
  std::uint32_t last_ooo_ = 0;  // where the latest out-of-order bytes began
  bool fin_received_ = false;
  bool ack_pending_ = false;
  bool ack_delayed_ = false;  // the peer's FIN waits for a segment of ours to carry its ACK

  // Timer links owned by the stack's wheel, list links owned by the stack.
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

}  // namespace tw::netstack
