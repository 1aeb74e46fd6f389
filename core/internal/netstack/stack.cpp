#include "core/internal/netstack/stack.h"

#include <algorithm>
#include <cassert>
#include <random>

namespace tw::netstack {

namespace {

std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t FlowBits(const Flow& f, std::uint64_t seed) {
  std::uint64_t h = seed;
  auto word = [](const Addr& a, std::size_t i) {
    std::uint64_t w;
    std::memcpy(&w, a.b.data() + i, 8);
    return w;
  };
  h = Mix64(h ^ word(f.local, 0));
  h = Mix64(h ^ word(f.local, 8));
  h = Mix64(h ^ word(f.remote, 0));
  h = Mix64(h ^ word(f.remote, 8));
  h = Mix64(h ^ (std::uint64_t(f.local_port) << 16 | f.remote_port));
  return h;
}

constexpr std::size_t kHeadroom = 64;  // room for IP + TCP headers with options
// A super-segment's payload: what the 16-bit IPv4 total length leaves after both headers.
constexpr std::uint32_t kMaxSuperPayload = 65535 - 20 - 20;
constexpr std::size_t kOffloadOutBytes = 4 << 20;
constexpr std::uint32_t kMaxCwnd = 1u << 30;
}  // namespace

std::size_t FlowHash::operator()(const Flow& f) const noexcept { return FlowBits(f, 0x9e3779b97f4a7c15ULL); }

const char* to_string(TcpState s) {
  switch (s) {
    case TcpState::SynReceived: return "SYN-RECEIVED";
    case TcpState::Established: return "ESTABLISHED";
    case TcpState::FinWait1: return "FIN-WAIT-1";
    case TcpState::FinWait2: return "FIN-WAIT-2";
    case TcpState::CloseWait: return "CLOSE-WAIT";
    case TcpState::Closing: return "CLOSING";
    case TcpState::LastAck: return "LAST-ACK";
    case TcpState::TimeWait: return "TIME-WAIT";
    case TcpState::Closed: return "CLOSED";
  }
  return "?";
}

// ---- OutQueue ----------------------------------------------------------------------------------

OutQueue::OutQueue(std::size_t slots, std::size_t bytes)
    : mem_(new std::uint8_t[bytes]), off_(slots), len_(slots), meta_(slots), slots_(slots), bytes_(bytes) {}

std::size_t OutQueue::Place(std::size_t max) const {
  if (count_ == slots_ || max > bytes_) return kNoRoom;
  if (count_ == 0) return 0;
  std::size_t head = off_[head_];
  if (end_ > head) {
    // Packets lie in [head, end_): after them, or else from the start of the ring.
    if (bytes_ - end_ >= max) return end_;
    return head >= max ? 0 : kNoRoom;
  }
  // Wrapped: packets in [head, bytes_) and [0, end_).
  return head - end_ >= max ? end_ : kNoRoom;
}

std::uint8_t* OutQueue::Acquire(std::size_t max) {
  std::size_t at = Place(max);
  if (at == kNoRoom) return nullptr;
  pending_ = at;
  return mem_.get() + at;
}

void OutQueue::Commit(std::size_t len, OutMeta meta) {
  std::size_t i = (head_ + count_) % slots_;
  off_[i] = static_cast<std::uint32_t>(pending_);
  len_[i] = static_cast<std::uint32_t>(len);
  meta_[i] = meta;
  end_ = pending_ + len;
  ++count_;
}

void OutQueue::Pop() {
  head_ = (head_ + 1) % slots_;
  if (--count_ == 0) end_ = 0;
}

// ---- TcpConnection -----------------------------------------------------------------------------

TcpConnection::TcpConnection(Stack& stack, const Flow& flow, ConnHandler* h)
    : stack_(stack),
      flow_(flow),
      handler_(h),
      sndq_(stack.pool_, stack.opts_.snd_buffer),
      rto_(stack.opts_.initial_rto),
      rto_base_(stack.opts_.initial_rto),
      rcvq_(stack.pool_, stack.opts_.rcv_buffer) {}

TcpConnection::~TcpConnection() { stack_.Disarm(this); }

std::uint32_t TcpConnection::RcvWnd() const {
  // What the window field can say: the free buffer, capped by the field's width at our scale.
  return static_cast<std::uint32_t>(std::min<std::size_t>(rcvq_.FreeSpace(), std::size_t(65535) << rcv_wscale_));
}

std::uint16_t TcpConnection::WndField() const {
  std::uint32_t w = RcvWnd() >> rcv_wscale_;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(w, 65535));
}

void TcpConnection::Start(const TcpSegment& syn, Instant now) {
  irs_ = syn.seq;
  rcv_nxt_ = irs_ + 1;
  iss_ = stack_.MakeIsn(flow_, now);
  snd_una_ = iss_;
  snd_nxt_ = iss_ + 1;
  snd_max_ = snd_nxt_;
  std::uint32_t our_mss = static_cast<std::uint32_t>(stack_.opts_.mtu - IpHeaderLen(flow_.local) - 20);
  std::uint32_t peer_mss = syn.mss ? syn.mss : (flow_.local.v6 ? 1220 : 536);
  mss_ = std::max<std::uint32_t>(64, std::min(our_mss, peer_mss));
  seg_max_ = mss_;
  if (stack_.opts_.offload) {
    std::size_t ring = stack_.out_.MaxDataPacket() - IpHeaderLen(flow_.local) - 20;
    std::uint32_t fit = static_cast<std::uint32_t>(std::min<std::size_t>(kMaxSuperPayload, ring));
    seg_max_ = std::max(mss_, fit / mss_ * mss_);
  }
  if (syn.wscale >= 0) {
    wscale_ok_ = true;
    snd_wscale_ = syn.wscale;
    std::size_t cap = rcvq_.capacity();
    while (rcv_wscale_ < 14 && (cap >> rcv_wscale_) > 65535) ++rcv_wscale_;
  }
  snd_wnd_ = syn.wnd;
  snd_wl1_ = syn.seq;
  snd_wl2_ = iss_;
  cwnd_ = std::min(10 * mss_, std::max(2 * mss_, 14600u));
  SendSegment(iss_, 0, tcpflag::kSyn | tcpflag::kAck);
  rtt_timing_ = true;
  rtt_seq_ = snd_nxt_;
  rtt_start_ = now;
  UpdateTimer(now);
}

void TcpConnection::SendSegment(std::uint32_t seq, std::size_t len, std::uint8_t flags) {
  bool syn = (flags & tcpflag::kSyn) != 0;
  TcpOut t{flow_.local_port, flow_.remote_port, seq, rcv_nxt_, flags, 0};
  if (syn) {
    t.mss = static_cast<std::uint16_t>(std::min<std::size_t>(stack_.opts_.mtu - IpHeaderLen(flow_.local) - 20, 65535));
    t.wscale = wscale_ok_ ? rcv_wscale_ : -1;
    t.wnd = static_cast<std::uint16_t>(std::min<std::uint32_t>(RcvWnd(), 65535));
  } else {
    t.wnd = WndField();
  }
  std::size_t ihl = IpHeaderLen(flow_.local), thl = TcpHeaderLen(t);
  std::uint8_t* p = stack_.BeginPacket(ihl + thl + len);
  if (p == nullptr) {
    // Device queue full: the packet is lost like on a busy link; timers recover it.
    ++stack_.stats_.dropped_out;
  } else {
    OutMeta meta;
    if (stack_.opts_.offload && len > 0) {
      // The device sums the payload (and cuts it into MSS pieces when it is longer).
      meta.csum_partial = true;
      meta.l3_len = static_cast<std::uint8_t>(ihl);
      meta.l4_len = static_cast<std::uint8_t>(thl);
      if (len > mss_) meta.gso_size = static_cast<std::uint16_t>(mss_);
    }
    if (len > 0) sndq_.CopyOut(seq - snd_una_, {p + ihl + thl, len});
    // The device numbers the pieces on from this packet's IP ID: keep them for it.
    std::uint16_t pieces = meta.gso_size ? static_cast<std::uint16_t>((len + mss_ - 1) / mss_) : 1;
    stack_.EndPacket(FinishTcp(p, flow_.local, flow_.remote, t, len, stack_.NextIpId(pieces), meta.csum_partial),
                      meta);
  }
  rcv_adv_ = rcv_nxt_ + (syn ? t.wnd : (std::uint32_t(t.wnd) << rcv_wscale_));
  ack_pending_ = false;
}

void TcpConnection::SendAck() { SendSegment(snd_nxt_, 0, tcpflag::kAck); }

void TcpConnection::SendReset(std::uint32_t seq) {
  std::uint8_t* p = stack_.BeginPacket(IpHeaderLen(flow_.local) + 20);
  if (p == nullptr) {
    ++stack_.stats_.dropped_out;
    return;
  }
  TcpOut t{flow_.local_port, flow_.remote_port, seq, rcv_nxt_, tcpflag::kRst | tcpflag::kAck, 0};
  stack_.EndPacket(FinishTcp(p, flow_.local, flow_.remote, t, 0, stack_.NextIpId()));
}

std::size_t TcpConnection::Writable() const {
  if (fin_queued_ || state_ == TcpState::Closed || state_ == TcpState::SynReceived) return 0;
  return sndq_.FreeSpace();
}

std::size_t TcpConnection::Write(std::span<const std::uint8_t> data) {
  std::size_t room = Writable();
  if (room == 0) return 0;
  std::size_t n = sndq_.Append(data.subspan(0, std::min(room, data.size())));
  if (n) Output(stack_.Now());
  return n;
}

std::span<std::uint8_t> TcpConnection::WriteRoom() {
  if (Writable() == 0) return {};
  return sndq_.TailRoom();
}

std::size_t TcpConnection::WriteRoomIov(iovec* iov, std::size_t max) {
  std::size_t room = Writable();
  return room == 0 ? 0 : sndq_.TailIov(iov, max, room);
}

void TcpConnection::CommitWrite(std::size_t n, bool push) {
  sndq_.Commit(n);
  sndq_.Trim();
  if (n > 0 && push) Output(stack_.Now());
}

void TcpConnection::Push() { Output(stack_.Now()); }

void TcpConnection::ShutdownWrite() {
  if (fin_queued_ || state_ == TcpState::Closed || state_ == TcpState::TimeWait) return;
  fin_queued_ = true;
  if (state_ == TcpState::Established) state_ = TcpState::FinWait1;
  if (state_ == TcpState::CloseWait) state_ = TcpState::LastAck;
  Output(stack_.Now());
}

void TcpConnection::Abort() {
  if (finished_) return;
  handler_ = nullptr;
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait) SendReset(snd_nxt_);
  Finish(true);
}

std::size_t TcpConnection::Read(std::span<std::uint8_t> dst) {
  std::size_t n = std::min(dst.size(), rcvq_.size());
  rcvq_.CopyOut(0, dst.subspan(0, n));
  Consume(n);
  return n;
}

void TcpConnection::Consume(std::size_t n) {
  if (n == 0) return;
  std::uint32_t before = RcvWnd();
  rcvq_.Consume(n);
  std::uint32_t after = RcvWnd();
  // Tell the peer about the opened window once it is worth a segment (receiver-side SWS avoidance).
  std::uint32_t adv = SeqGt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  std::uint32_t threshold = std::min<std::uint32_t>(static_cast<std::uint32_t>(rcvq_.capacity() / 2), 2 * mss_);
  if (after > before && after - adv >= threshold) stack_.WantAck(this);
  if ((state_ == TcpState::TimeWait || state_ == TcpState::Closed) && rcvq_.empty() && handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->OnClosed(*this, false);
  }
}

void TcpConnection::RttSample(Duration rtt) {
  // RFC 6298 with alpha 1/8 and beta 1/4.
  if (!rtt_valid_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    rtt_valid_ = true;
  } else {
    Duration err = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + err) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  Duration granularity = std::chrono::milliseconds(1);
  rto_base_ = std::clamp(srtt_ + std::max(granularity, 4 * rttvar_), stack_.opts_.min_rto, stack_.opts_.max_rto);
  rto_ = rto_base_;
}

void TcpConnection::OnSegment(const TcpSegment& seg, Instant now) {
  if (finished_) return;
  std::uint32_t seg_len = seg.SegLen();
  std::uint32_t wnd = std::max(RcvWnd(), SeqGt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0u);

  // Retransmitted SYN while our SYN-ACK is unanswered: answer it again.
  if (state_ == TcpState::SynReceived && seg.Has(tcpflag::kSyn) && !seg.Has(tcpflag::kAck) && seg.seq == irs_) {
    SendSegment(iss_, 0, tcpflag::kSyn | tcpflag::kAck);
    return;
  }

  // Sequence check.
  bool acceptable;
  if (seg_len == 0) {
    acceptable = wnd == 0 ? seg.seq == rcv_nxt_ : (SeqLe(rcv_nxt_, seg.seq) && SeqLt(seg.seq, rcv_nxt_ + wnd));
  } else if (wnd == 0) {
    acceptable = false;
  } else {
    std::uint32_t last = seg.seq + seg_len - 1;
    acceptable = (SeqLe(rcv_nxt_, seg.seq) && SeqLt(seg.seq, rcv_nxt_ + wnd)) ||
                 (SeqLe(rcv_nxt_, last) && SeqLt(last, rcv_nxt_ + wnd));
  }
  if (!acceptable) {
    if (!seg.Has(tcpflag::kRst)) {
      // Old duplicate (or a probe into a closed window): acknowledge what we have.
      if (state_ != TcpState::SynReceived) SendAck();
      // A zero-window probe still carries the peer's ACK and window.
      if (seg.Has(tcpflag::kAck) && state_ != TcpState::SynReceived) ProcessAck(seg, now);
      Output(now);
    }
    return;
  }

  if (seg.Has(tcpflag::kRst)) {
    if (seg.seq == rcv_nxt_) {
      Finish(true);
    } else {
      SendAck();  // challenge ACK
    }
    return;
  }

  if (seg.Has(tcpflag::kSyn)) {
    // A SYN inside the window of a synchronized connection: challenge it.
    SendAck();
    return;
  }

  if (!seg.Has(tcpflag::kAck)) return;

  if (state_ == TcpState::SynReceived) {
    if (SeqLt(snd_una_, seg.ack) && SeqLe(seg.ack, snd_max_)) {
      snd_una_ = seg.ack;
      state_ = TcpState::Established;
      if (counted_in_flight_) {
        counted_in_flight_ = false;
        --stack_.in_flight_;
      }
      snd_wnd_ = seg.wnd << snd_wscale_;
      snd_wl1_ = seg.seq;
      snd_wl2_ = seg.ack;
      if (rtt_timing_ && retries_ == 0) RttSample(now - rtt_start_);
      rtt_timing_ = false;
      retries_ = 0;
      stack_.Disarm(this);
      if (handler_) handler_->OnEstablished(*this);
      if (finished_) return;
    } else {
      SendReset(seg.ack);
      return;
    }
  } else {
    ProcessAck(seg, now);
    if (finished_) return;
  }

  ProcessData(seg, now);
  if (finished_) return;
  Output(now);
}

void TcpConnection::ProcessAck(const TcpSegment& seg, Instant now) {
  if (SeqGt(seg.ack, snd_max_)) {
    SendAck();
    return;
  }
  std::uint32_t new_wnd = seg.wnd << snd_wscale_;
  if (SeqGt(seg.ack, snd_una_)) {
    std::uint32_t acked = seg.ack - snd_una_;
    std::uint32_t data_acked = std::min<std::uint32_t>(acked, static_cast<std::uint32_t>(sndq_.size()));
    bool fin_acked = FinSent() && seg.ack == SndDataEnd() + 1;
    sndq_.Consume(data_acked);
    snd_una_ = seg.ack;
    if (SeqLt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    retries_ = 0;
    rto_ = rto_base_;  // forward progress ends the back-off
    if (rtt_timing_ && SeqGe(seg.ack, rtt_seq_)) {
      RttSample(now - rtt_start_);
      rtt_timing_ = false;
    }
    if (in_recovery_) {
      if (SeqGe(seg.ack, recover_)) {
        cwnd_ = std::max(ssthresh_, mss_);
        in_recovery_ = false;
      } else {
        // Partial ACK: the next hole is lost too (NewReno).
        std::uint32_t len = std::min(mss_, SentData());
        if (len) SendSegment(snd_una_, len, tcpflag::kAck);
        ++stack_.stats_.retransmits;
        rtt_timing_ = false;  // Karn: an ACK after a retransmission times nothing
        cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
      }
    } else if (cwnd_ < ssthresh_) {
      // Every acknowledged byte counts: a receiver that coalesces (GRO), or that got one of our
      // super-segments, acknowledges many segments with one ACK.
      cwnd_ = std::min(cwnd_ + acked, kMaxCwnd);
    } else {
      bytes_acked_ += acked;
      if (bytes_acked_ >= cwnd_) {
        bytes_acked_ -= cwnd_;
        cwnd_ += mss_;
      }
    }
    dupacks_ = 0;
    stack_.Disarm(this);  // restarted below for what is still outstanding
    if (fin_acked) {
      if (state_ == TcpState::FinWait1) state_ = TcpState::FinWait2;
      if (state_ == TcpState::Closing) EnterTimeWait(now);
      if (state_ == TcpState::LastAck) {
        state_ = TcpState::Closed;
        if (rcvq_.empty()) {
          Finish(false);
          return;
        }
      }
    }
    if (data_acked && handler_) {
      snd_wnd_ = new_wnd;  // let the writer see the current window
      handler_->OnWritable(*this);
      if (finished_) return;
    }
  } else if (seg.ack == snd_una_ && seg.payload.empty() && !seg.Has(tcpflag::kFin) && new_wnd != 0 && Flight() > 0) {
    // A duplicate ACK. Receivers that tune their buffer change the window in nearly every ACK, so
    // a changed window does not disqualify it (only one that closes does).
    ++dupacks_;
    if (dupacks_ == 3 && !in_recovery_) {
      ssthresh_ = std::max(Flight() / 2, 2 * mss_);
      recover_ = snd_max_;
      std::uint32_t len = std::min(mss_, SentData());
      if (len) {
        SendSegment(snd_una_, len, tcpflag::kAck);
        ++stack_.stats_.retransmits;
        ++stack_.stats_.fast_retransmits;
      }
      rtt_timing_ = false;
      cwnd_ = ssthresh_ + 3 * mss_;
      in_recovery_ = true;
    } else if (dupacks_ > 3 && in_recovery_) {
      cwnd_ += mss_;
    }
  }
  if (SeqLt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && SeqLe(snd_wl2_, seg.ack))) {
    bool opened = snd_wnd_ == 0 && new_wnd > 0;
    snd_wnd_ = new_wnd;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (opened) {
      // The window reopened: a probe byte beyond it may be outstanding; resume normally.
      stack_.Disarm(this);
      retries_ = 0;
    }
  }
}

void TcpConnection::ProcessData(const TcpSegment& seg, Instant now) {
  bool takes_data = state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2;
  std::span<const std::uint8_t> payload = seg.payload;
  std::uint32_t seq = seg.seq;
  bool readable = false;
  if (!payload.empty() && takes_data) {
    if (SeqLt(seq, rcv_nxt_)) {
      std::uint32_t skip = rcv_nxt_ - seq;
      payload = skip >= payload.size() ? std::span<const std::uint8_t>() : payload.subspan(skip);
      seq = rcv_nxt_;
    }
    if (!payload.empty()) {
      std::uint32_t offset = seq - rcv_nxt_;
      std::size_t n = rcvq_.WriteAt(rcvq_.size() + offset, payload);
      if (offset == 0) {
        rcvq_.Commit(n);
        rcv_nxt_ += static_cast<std::uint32_t>(n);
        bool filled = false;
        // Pull in out-of-order ranges that now connect.
        for (bool again = true; again;) {
          again = false;
          for (std::size_t i = 0; i < ooo_n_; ++i) {
            if (SeqLe(ooo_[i].begin, rcv_nxt_)) {
              if (SeqGt(ooo_[i].end, rcv_nxt_)) {
                rcvq_.Commit(ooo_[i].end - rcv_nxt_);
                rcv_nxt_ = ooo_[i].end;
              }
              ooo_[i] = ooo_[--ooo_n_];
              again = filled = true;
              break;
            }
          }
        }
        readable = n > 0;
        if (filled) {
          SendAck();
        } else {
          stack_.WantAck(this);
        }
      } else if (n > 0) {
        Range r{seq, seq + static_cast<std::uint32_t>(n)};
        // Merge with overlapping or touching ranges.
        for (std::size_t i = 0; i < ooo_n_;) {
          if (SeqLe(ooo_[i].begin, r.end) && SeqLe(r.begin, ooo_[i].end)) {
            if (SeqLt(ooo_[i].begin, r.begin)) r.begin = ooo_[i].begin;
            if (SeqGt(ooo_[i].end, r.end)) r.end = ooo_[i].end;
            ooo_[i] = ooo_[--ooo_n_];
          } else {
            ++i;
          }
        }
        if (ooo_n_ < ooo_.size()) ooo_[ooo_n_++] = r;
        SendAck();  // duplicate ACK: tells the peer about the hole at once
      }
    } else {
      SendAck();  // entirely old: re-acknowledge
    }
  } else if (!payload.empty()) {
    SendAck();
  }

  if (seg.Has(tcpflag::kFin)) {
    std::uint32_t fin_seq = seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    if (!fin_received_) {
      if (fin_seq == rcv_nxt_) {
        ooo_fin_ = false;
      } else if (SeqGt(fin_seq, rcv_nxt_)) {
        ooo_fin_ = true;
        ooo_fin_seq_ = fin_seq;
      }
    }
    if (fin_received_) SendAck();  // a retransmitted FIN
  }
  if (!fin_received_ && (seg.Has(tcpflag::kFin) || ooo_fin_)) {
    std::uint32_t fin_seq = ooo_fin_ ? ooo_fin_seq_ : seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    if (fin_seq == rcv_nxt_ && takes_data) {
      ++rcv_nxt_;
      fin_received_ = true;
      ooo_fin_ = false;
      readable = true;
      switch (state_) {
        case TcpState::Established: state_ = TcpState::CloseWait; break;
        case TcpState::FinWait1:
          if (FinSent() && snd_una_ == snd_max_) {
            EnterTimeWait(now);
          } else {
            state_ = TcpState::Closing;
          }
          break;
        case TcpState::FinWait2: EnterTimeWait(now); break;
        default: break;
      }
      SendAck();
    }
  }
  if (readable && handler_) handler_->OnReadable(*this);
}

void TcpConnection::EnterTimeWait(Instant now) {
  state_ = TcpState::TimeWait;
  stack_.Disarm(this);
  stack_.Arm(this, now + stack_.opts_.time_wait);
  if (rcvq_.empty() && handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->OnClosed(*this, false);
  }
}

void TcpConnection::Output(Instant now) {
  if (finished_) return;
  bool can_send = state_ == TcpState::Established || state_ == TcpState::CloseWait || state_ == TcpState::FinWait1 ||
                  state_ == TcpState::Closing || state_ == TcpState::LastAck;
  bool sent = false;
  while (can_send) {
    std::uint32_t data_end = SndDataEnd();
    std::uint32_t wnd = std::min(cwnd_, snd_wnd_);
    std::uint32_t fl = Flight();
    std::uint32_t usable = wnd > fl ? wnd - fl : 0;
    std::uint32_t unsent = SeqLt(snd_nxt_, data_end) ? data_end - snd_nxt_ : 0;
    if (unsent > 0 && usable > 0) {
      std::uint32_t len = std::min({seg_max_, unsent, usable});
      // Sender-side SWS avoidance: no runt segment while data is in flight and more waits, and
      // no runt piece at the end of a super-segment.
      if (len < mss_ && len < unsent && fl > 0) break;
      if (len > mss_ && len < unsent) len -= len % mss_;
      if (!stack_.out_.HasRoomForData(IpHeaderLen(flow_.local) + 20 + len)) {
        // Wait for the device to take packets instead of dropping our own segments.
        if (!waiting_room_) {
          waiting_room_ = true;
          stack_.room_waiters_.push_back(this);
        }
        break;
      }
      std::uint8_t flags = tcpflag::kAck;
      bool last = len == unsent;
      if (last) flags |= tcpflag::kPsh;
      if (last && fin_queued_) flags |= tcpflag::kFin;
      bool fresh = snd_nxt_ == snd_max_;
      SendSegment(snd_nxt_, len, flags);
      snd_nxt_ += len + ((flags & tcpflag::kFin) ? 1 : 0);
      if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (fresh && !rtt_timing_) {
        rtt_timing_ = true;
        rtt_seq_ = snd_nxt_;
        rtt_start_ = now;
      }
      sent = true;
      continue;
    }
    if (unsent == 0 && fin_queued_ && !FinSent()) {
      SendSegment(snd_nxt_, 0, tcpflag::kAck | tcpflag::kFin);
      ++snd_nxt_;
      if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      sent = true;
    }
    break;
  }
  (void)sent;
  UpdateTimer(now);
}

void TcpConnection::UpdateTimer(Instant now) {
  if (finished_ || state_ == TcpState::TimeWait) return;
  bool outstanding = state_ == TcpState::SynReceived || snd_una_ != snd_max_;
  std::uint32_t unsent = SeqLt(snd_nxt_, SndDataEnd()) ? SndDataEnd() - snd_nxt_ : 0;
  bool probe = snd_wnd_ == 0 && unsent > 0;
  if (outstanding || probe) {
    if (timer_at_ == Instant::max()) stack_.Arm(this, now + rto_);
  } else {
    stack_.Disarm(this);
  }
}

void TcpConnection::OnTimer(Instant now) {
  if (finished_) return;
  if (state_ == TcpState::TimeWait) {
    Finish(false);
    return;
  }
  if (state_ == TcpState::SynReceived) {
    if (++retries_ > stack_.opts_.syn_ack_retries) {
      Finish(true);
      return;
    }
    rto_ = std::min(rto_ * 2, stack_.opts_.max_rto);
    SendSegment(iss_, 0, tcpflag::kSyn | tcpflag::kAck);
    stack_.Arm(this, now + rto_);
    return;
  }
  if (++retries_ > stack_.opts_.max_retries) {
    SendReset(snd_nxt_);
    Finish(true);
    return;
  }
  rto_ = std::min(rto_ * 2, stack_.opts_.max_rto);
  rtt_timing_ = false;
  ++stack_.stats_.retransmits;
  ++stack_.stats_.timeouts;
  if (snd_wnd_ == 0) {
    // Zero-window probe: one byte beyond the window, without collapsing the congestion window.
    std::uint32_t data_end = SndDataEnd();
    if (SeqLt(snd_una_, data_end)) {
      SendSegment(snd_una_, 1, tcpflag::kAck);
      if (SeqLt(snd_nxt_, snd_una_ + 1)) snd_nxt_ = snd_una_ + 1;
      if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    } else if (FinSent()) {
      SendSegment(data_end, 0, tcpflag::kAck | tcpflag::kFin);
    }
    stack_.Arm(this, now + rto_);
    return;
  }
  ssthresh_ = std::max(Flight() / 2, 2 * mss_);
  cwnd_ = mss_;
  in_recovery_ = false;
  dupacks_ = 0;
  snd_nxt_ = snd_una_;  // go back and resend from the first unacknowledged byte
  Output(now);
  if (timer_at_ == Instant::max()) stack_.Arm(this, now + rto_);
}

void TcpConnection::Finish(bool reset) {
  if (finished_) return;
  finished_ = true;
  state_ = TcpState::Closed;
  stack_.Disarm(this);
  if (counted_in_flight_) {
    counted_in_flight_ = false;
    --stack_.in_flight_;
  }
  if (handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->OnClosed(*this, reset);
  }
  stack_.Retire(this);
}

// ---- Stack -------------------------------------------------------------------------------------

Stack::Stack(StackOptions opts)
    : opts_(std::move(opts)),
      out_(opts_.out_queue, opts_.out_bytes        ? opts_.out_bytes
                            : opts_.offload        ? kOffloadOutBytes + kMaxSuperPayload + kHeadroom
                                                   : opts_.out_queue * (opts_.mtu + kHeadroom)) {
  std::random_device rd;
  isn_key_[0] = (std::uint64_t(rd()) << 32) | rd();
  isn_key_[1] = (std::uint64_t(rd()) << 32) | rd();
  conns_.reserve(1024);
  dead_.reserve(64);
}

Stack::~Stack() { CloseAll(); }

std::uint32_t Stack::MakeIsn(const Flow& f, Instant now) {
  if (opts_.isn) return opts_.isn(f, now);
  // Keyed hash of the flow plus a 4-microsecond clock.
  auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
  return static_cast<std::uint32_t>(FlowBits(f, isn_key_[0] ^ isn_key_[1]) + static_cast<std::uint64_t>(ticks));
}

std::uint8_t* Stack::BeginPacket(std::size_t max) { return out_.Acquire(max); }

void Stack::EndPacket(std::size_t len, OutMeta meta) {
  out_.Commit(len, meta);
  ++stats_.packets_out;
}

std::size_t Stack::MaxPlainPacket() const { return opts_.mtu + kHeadroom; }

void Stack::Inject(std::span<const std::uint8_t> packet, Instant now, bool csum_checked) {
  ++stats_.packets_in;
  if (!wheel_started_) {
    wheel_now_ = now;
    wheel_started_ = true;
  }
  auto ip = ParseIp(packet);
  if (!ip || ip->fragment) {
    ++stats_.bad_packets;
    return;
  }
  switch (ip->proto) {
    case kProtoTCP: HandleTcp(*ip, now, csum_checked); break;
    case kProtoUDP: HandleUdp(*ip); break;
    case kProtoICMP:
    case kProtoICMPv6: HandleIcmp(*ip); break;
    default: break;
  }
}

void Stack::HandleTcp(const IpPacket& ip, Instant now, bool csum_checked) {
  auto seg = ParseTcp(ip, !csum_checked);
  if (!seg) {
    ++stats_.bad_packets;
    return;
  }
  Flow flow{ip.dst, ip.src, seg->dst_port, seg->src_port};
  auto it = conns_.find(flow);
  if (it != conns_.end()) {
    TcpConnection* c = it->second.get();
    bool reuse = c->state_ == TcpState::TimeWait && seg->Has(tcpflag::kSyn) && !seg->Has(tcpflag::kAck) &&
                 TcpConnection::SeqGt(seg->seq, c->rcv_nxt_);
    if (!reuse) {
      c->OnSegment(*seg, now);
      return;
    }
    // A new connection on the same ports ends the old one's TIME-WAIT.
    c->Finish(false);
  }
  if (seg->Has(tcpflag::kRst)) return;
  if (seg->Has(tcpflag::kSyn) && !seg->Has(tcpflag::kAck)) {
    if (in_flight_ >= opts_.max_in_flight) {
      ++stats_.syn_dropped;
      return;
    }
    ConnHandler* h = forwarder_ ? forwarder_(ConnRequest{flow}) : nullptr;
    if (h == nullptr) {
      ++stats_.refused;
      SendRstFor(ip, *seg);
      return;
    }
    ++stats_.accepted;
    auto conn = std::make_unique<TcpConnection>(*this, flow, h);
    TcpConnection* c = conn.get();
    conns_.emplace(flow, std::move(conn));
    ++in_flight_;
    c->Start(*seg, now);
    return;
  }
  SendRstFor(ip, *seg);
}

void Stack::SendRstFor(const IpPacket& ip, const TcpSegment& seg) {
  std::uint8_t* p = BeginPacket(IpHeaderLen(ip.dst) + 20);
  if (p == nullptr) {
    ++stats_.dropped_out;
    return;
  }
  TcpOut t{seg.dst_port, seg.src_port, 0, 0, tcpflag::kRst, 0};
  if (seg.Has(tcpflag::kAck)) {
    t.seq = seg.ack;
  } else {
    t.ack = seg.seq + seg.SegLen();
    t.flags |= tcpflag::kAck;
  }
  EndPacket(FinishTcp(p, ip.dst, ip.src, t, 0, NextIpId()));
}

void Stack::HandleIcmp(const IpPacket& ip) {
  auto t = ip.transport;
  if (t.size() < 8) return;
  bool v6 = ip.proto == kProtoICMPv6;
  std::uint8_t want = v6 ? 128 : 8;
  if (t[0] != want || t[1] != 0) return;
  std::uint32_t sum = v6 ? PseudoSum(ip.src, ip.dst, kProtoICMPv6, static_cast<std::uint32_t>(t.size())) : 0;
  if (CsumFold(CsumAdd(sum, t.data(), t.size())) != 0) return;
  std::size_t hl = IpHeaderLen(ip.dst);
  if (hl + t.size() > MaxPlainPacket()) return;
  std::uint8_t* p = BeginPacket(hl + t.size());
  if (p == nullptr) {
    ++stats_.dropped_out;
    return;
  }
  std::uint8_t* m = p + hl;
  std::memcpy(m, t.data(), t.size());
  m[0] = v6 ? 129 : 0;
  Store16(m + 2, 0);
  std::uint32_t s = v6 ? PseudoSum(ip.dst, ip.src, kProtoICMPv6, static_cast<std::uint32_t>(t.size())) : 0;
  Store16(m + 2, CsumFold(CsumAdd(s, m, t.size())));
  WriteIpHeader(p, ip.dst, ip.src, ip.proto, t.size(), NextIpId());
  EndPacket(hl + t.size());
}

void Stack::HandleUdp(const IpPacket& ip) {
  // No UDP is forwarded; answer port-unreachable at once so apps (QUIC) fall back to TCP.
  bool v6 = ip.dst.v6;
  if (!v6 && ((ip.dst.b[0] & 0xf0) == 0xe0 || ip.dst.V4Host() == 0xffffffffu)) return;
  if (v6 && ip.dst.b[0] == 0xff) return;
  std::size_t hl = IpHeaderLen(ip.dst);
  std::size_t limit = v6 ? 1280 : 576;
  std::size_t orig = ip.header.size() + ip.transport.size();
  std::size_t quote = std::min({orig, limit - hl - 8, MaxPlainPacket() - hl - 8});
  std::uint8_t* p = BeginPacket(hl + 8 + quote);
  if (p == nullptr) {
    ++stats_.dropped_out;
    return;
  }
  std::uint8_t* m = p + hl;
  m[0] = v6 ? 1 : 3;  // destination unreachable
  m[1] = v6 ? 4 : 3;  // port unreachable
  Store16(m + 2, 0);
  Store32(m + 4, 0);
  std::memcpy(m + 8, ip.header.data(), quote);  // header and transport are contiguous in the packet
  std::size_t len = 8 + quote;
  std::uint32_t s =
      v6 ? PseudoSum(ip.dst, ip.src, kProtoICMPv6, static_cast<std::uint32_t>(len)) : 0;
  Store16(m + 2, CsumFold(CsumAdd(s, m, len)));
  WriteIpHeader(p, ip.dst, ip.src, v6 ? kProtoICMPv6 : kProtoICMP, len, NextIpId());
  EndPacket(hl + len);
}

void Stack::WantAck(TcpConnection* c) {
  c->ack_pending_ = true;
  if (c->in_ack_list_) return;
  c->in_ack_list_ = true;
  c->anext_ = ack_list_;
  ack_list_ = c;
}

void Stack::Flush(Instant now) {
  while (ack_list_) {
    TcpConnection* c = ack_list_;
    ack_list_ = c->anext_;
    c->anext_ = nullptr;
    c->in_ack_list_ = false;
    if (!c->finished_ && c->ack_pending_) {
      c->Output(now);
      if (c->ack_pending_) c->SendAck();
    }
  }
  Reap();
}

void Stack::ResumeOutput(Instant now) {
  std::vector<TcpConnection*> waiting;
  waiting.swap(room_waiters_);
  for (auto* c : waiting) {
    c->waiting_room_ = false;
    if (!c->finished_) c->Output(now);
  }
  // Keep the list's memory when nobody had to wait again.
  if (room_waiters_.empty()) {
    waiting.clear();
    room_waiters_.swap(waiting);
  }
}

void Stack::Retire(TcpConnection* c) {
  if (c->waiting_room_) {
    std::erase(room_waiters_, c);
    c->waiting_room_ = false;
  }
  auto it = conns_.find(c->flow_);
  if (it == conns_.end() || it->second.get() != c) return;
  // Freed in reap(), after the lists that may still point at it are drained.
  dead_.push_back(it->second.release());
  conns_.erase(it);
}

void Stack::Reap() {
  if (ack_list_) return;
  for (auto* c : dead_) delete c;
  dead_.clear();
}

void Stack::Arm(TcpConnection* c, Instant at) {
  Disarm(c);
  if (!wheel_started_) {
    wheel_now_ = at - kTick;
    wheel_started_ = true;
  }
  // The first tick at or after `at`, so that the slot's visit finds the timer due.
  Instant slot_at = std::max(at, wheel_now_ + kTick);
  auto tick = (slot_at.time_since_epoch() + kTick - Duration(1)) / kTick;
  std::size_t slot = static_cast<std::size_t>(tick) % kSlots;
  c->timer_at_ = at;
  c->tslot_ = slot;
  c->tprev_ = nullptr;
  c->tnext_ = wheel_[slot];
  if (wheel_[slot]) wheel_[slot]->tprev_ = c;
  wheel_[slot] = c;
  ++armed_;
}

void Stack::Disarm(TcpConnection* c) {
  if (c->tslot_ == SIZE_MAX) return;
  if (c->tprev_) {
    c->tprev_->tnext_ = c->tnext_;
  } else {
    wheel_[c->tslot_] = c->tnext_;
  }
  if (c->tnext_) c->tnext_->tprev_ = c->tprev_;
  c->tnext_ = c->tprev_ = nullptr;
  c->tslot_ = SIZE_MAX;
  c->timer_at_ = Instant::max();
  --armed_;
}

Instant Stack::NextTimer() const {
  if (armed_ == 0) return Instant::max();
  return wheel_now_ + kTick;
}

void Stack::OnTimer(Instant now) {
  if (armed_ == 0) {
    wheel_now_ = now;
    return;
  }
  auto from = wheel_now_.time_since_epoch() / kTick + 1;
  auto to = now.time_since_epoch() / kTick;
  if (to - from >= static_cast<long>(kSlots)) from = to - static_cast<long>(kSlots) + 1;
  for (auto t = from; t <= to; ++t) {
    std::size_t slot = static_cast<std::size_t>(t) % kSlots;
    TcpConnection* c = wheel_[slot];
    while (c) {
      TcpConnection* next = c->tnext_;
      if (c->timer_at_ <= now) {
        Disarm(c);
        c->OnTimer(now);
      }
      c = next;
    }
  }
  wheel_now_ = now;
}

void Stack::CloseAll() {
  std::vector<TcpConnection*> all;
  all.reserve(conns_.size());
  for (auto& [f, c] : conns_) all.push_back(c.get());
  for (auto* c : all) {
    if (!c->finished_) {
      if (c->state_ != TcpState::TimeWait && c->state_ != TcpState::Closed) c->SendReset(c->snd_nxt_);
      c->Finish(true);
    }
  }
  ack_list_ = nullptr;
  room_waiters_.clear();
  Reap();
}

}  // namespace tw::netstack
