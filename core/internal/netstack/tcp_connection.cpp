#include "core/internal/netstack/tcp_connection.h"


namespace tw::netstack {

const char* to_string(TcpState s) {
  switch (s) {
    case TcpState::kSynReceived: return "SYN-RECEIVED";
    case TcpState::kEstablished: return "ESTABLISHED";
    case TcpState::kFinWait1: return "FIN-WAIT-1";
    case TcpState::kFinWait2: return "FIN-WAIT-2";
    case TcpState::kCloseWait: return "CLOSE-WAIT";
    case TcpState::kClosing: return "CLOSING";
    case TcpState::kLastAck: return "LAST-ACK";
    case TcpState::kTimeWait: return "TIME-WAIT";
    case TcpState::kClosed: return "CLOSED";
  }
  return "?";
}

TcpConnection::TcpConnection(ConnContext& cx, const Flow& flow, ConnHandler* h, std::uint16_t sharer)
    : cx_(cx),
      flow_(flow),
      handler_(h),
      sharer_(sharer),
      sndq_(cx.pool, cx.opts.snd_buffer),
      rtt_(cx.opts.initial_rto, cx.opts.min_rto, cx.opts.max_rto),
      rcvq_(cx.pool, cx.opts.rcv_buffer) {}

TcpConnection::~TcpConnection() { cx_.timers.Disarm(this); }

void TcpConnection::WantAck() {
  ack_pending_ = true;
  if (in_ack_list_) return;
  in_ack_list_ = true;
  anext_ = cx_.ack_list;
  cx_.ack_list = this;
}

void TcpConnection::TakeAckTurn(Instant now) {
  cx_.ack_list = anext_;
  anext_ = nullptr;
  in_ack_list_ = false;
  if (!finished_ && ack_pending_) {
    Output(now);
    if (ack_pending_) SendAck();
  }
}

void TcpConnection::LeaveHandshake() {
  if (!counted_in_flight_) return;
  counted_in_flight_ = false;
  cx_.host.HandshakeOver(flow_);
}

void TcpConnection::WaitForRoom() {
  if (waiting_room_) return;
  waiting_room_ = true;
  cx_.room_waiters.push_back(this);
}

void TcpConnection::RoomFreed(Instant now) {
  waiting_room_ = false;
  if (!finished_) Output(now);
}

void TcpConnection::ResetAndClose() {
  if (finished_) return;
  if (state_ != TcpState::kTimeWait && state_ != TcpState::kClosed) SendReset(snd_nxt_);
  Finish(true);
}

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
  iss_ = cx_.host.Isn(flow_, now);
  snd_una_ = iss_;
  snd_nxt_ = iss_ + 1;
  snd_max_ = snd_nxt_;
  std::uint32_t our_mss = static_cast<std::uint32_t>(cx_.opts.mtu - IpHeaderLen(flow_.local) - 20);
  std::uint32_t peer_mss = syn.mss ? syn.mss : (flow_.local.v6 ? 1220 : 536);
  mss_ = std::max<std::uint32_t>(64, std::min(our_mss, peer_mss));
  prompt_left_ = cx_.opts.prompt_bytes;
  seg_max_ = mss_;
  if (cx_.opts.offload) {
    std::size_t ring = cx_.out.MaxDataPacket() - IpHeaderLen(flow_.local) - 20;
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
  sack_ok_ = syn.sack_permitted && cx_.opts.sack;
  cc_.Start(mss_, sack_ok_);
  SendSegment(iss_, 0, tcpflag::kSyn | tcpflag::kAck);
  rtt_.Time(snd_nxt_, now);
  UpdateTimer(now);
}

void TcpConnection::SendSegment(std::uint32_t seq, std::size_t len, std::uint8_t flags) {
  bool syn = (flags & tcpflag::kSyn) != 0;
  TcpOut t{flow_.local_port, flow_.remote_port, seq, rcv_nxt_, flags, 0};
  std::array<SackBlock, 3> blocks;
  if (syn) {
    t.mss = static_cast<std::uint16_t>(std::min<std::size_t>(cx_.opts.mtu - IpHeaderLen(flow_.local) - 20, 65535));
    t.wscale = wscale_ok_ ? rcv_wscale_ : -1;
    t.sack_permitted = sack_ok_;
    t.wnd = static_cast<std::uint16_t>(std::min<std::uint32_t>(RcvWnd(), 65535));
  } else {
    t.wnd = WndField();
    // SACK blocks ride on pure ACKs only: data segments are cut to the MSS without room for them.
    if (len == 0 && sack_ok_) t.sack = std::span<const SackBlock>(blocks.data(), SackBlocks(blocks));
  }
  Band band = Band::kPrompt;
  if (len > 0 || (flags & tcpflag::kFin) != 0) {
    band = DataBand(len);
    if (band == Band::kBulk) {
      bulk_ = true;
    } else {
      prompt_left_ -= static_cast<std::uint32_t>(len);
    }
  }
  std::size_t ihl = IpHeaderLen(flow_.local), thl = TcpHeaderLen(t);
  std::uint8_t* p = cx_.BeginPacket(ihl + thl + len, band, sharer_);
  if (p == nullptr) {
    // Device queue full: the packet is lost like on a busy link; timers recover it.
    ++cx_.stats.dropped_out;
  } else {
    OutMeta meta;
    if (cx_.opts.offload && len > 0) {
      // The device sums the payload (and cuts it into MSS pieces when it is longer).
      meta.csum_partial = true;
      meta.l3_len = static_cast<std::uint8_t>(ihl);
      meta.l4_len = static_cast<std::uint8_t>(thl);
      if (len > mss_) meta.gso_size = static_cast<std::uint16_t>(mss_);
    }
    if (len > 0) sndq_.CopyOut(seq - snd_una_, {p + ihl + thl, len});
    // The device numbers the pieces on from this packet's IP ID: keep them for it.
    std::uint16_t pieces = meta.gso_size ? static_cast<std::uint16_t>((len + mss_ - 1) / mss_) : 1;
    cx_.EndPacket(FinishTcp(p, flow_.local, flow_.remote, t, len, cx_.NextIpId(pieces), meta.csum_partial),
                      meta);
  }
  rcv_adv_ = rcv_nxt_ + (syn ? t.wnd : (std::uint32_t(t.wnd) << rcv_wscale_));
  ack_pending_ = false;
  if (ack_delayed_) {
    // This segment carries the ACK: the timer was the delayed ACK's alone.
    ack_delayed_ = false;
    cx_.timers.Disarm(this);
  }
}

Band TcpConnection::DataBand(std::size_t len) const {
  if (!bulk_ && len <= prompt_left_ && cx_.out.HasRoomForData(IpHeaderLen(flow_.local) + 20 + len, Band::kPrompt)) {
    return Band::kPrompt;
  }
  return Band::kBulk;
}

bool TcpConnection::RoomForData(std::size_t len) const {
  return cx_.out.HasRoomForData(IpHeaderLen(flow_.local) + 20 + len, DataBand(len), sharer_);
}

void TcpConnection::SendAck() { SendSegment(snd_nxt_, 0, tcpflag::kAck); }

bool TcpConnection::DelayFinAck(Instant now) {
  // Only with nothing of ours outstanding: the connection's one timer is then free for it.
  if (cx_.opts.fin_ack_delay <= Duration::zero() || state_ != TcpState::kCloseWait || snd_una_ != snd_max_ ||
      !sndq_.empty() || timer_at_ != Instant::max()) {
    return false;
  }
  ack_pending_ = false;  // bytes that came with the FIN are acknowledged with it
  ack_delayed_ = true;
  cx_.timers.Arm(this, now + cx_.opts.fin_ack_delay);
  return true;
}

std::size_t TcpConnection::SackBlocks(std::array<SackBlock, 3>& out) const {
  std::size_t n = 0;
  auto ranges = ooo_.Ranges();
  for (const auto& r : ranges) {
    if (SeqLe(r.begin, last_ooo_) && SeqLt(last_ooo_, r.end)) out[n++] = {r.begin, r.end};
  }
  for (const auto& r : ranges) {
    if (n == out.size()) break;
    if (n > 0 && out[0].start == r.begin) continue;
    out[n++] = {r.begin, r.end};
  }
  return n;
}

std::uint32_t TcpConnection::LostBelow() const {
  const bool tail = snd_nxt_ == snd_max_ && !SeqLt(snd_max_, SndDataEnd());
  return tail ? sb_.LostBelow(snd_una_, 0, 1) : sb_.LostBelow(snd_una_, 2 * mss_, 3);
}

void TcpConnection::DetectLoss() {
  if (!sack_ok_ || sb_.Empty()) return;
  if (!cc_.InRecovery()) {
    if (SeqGt(LostBelow(), snd_una_)) {
      cc_.EnterRecovery(Flight(), snd_max_);
      BeginSackRecovery();
    }
    return;
  }
  // Data sent after our last retransmission arrived while a hole we sent again is still open:
  // that copy was lost too (the slack of two segments allows for some reordering).
  if (SeqGt(high_rxt_, snd_una_) && SeqGt(sb_.HighSacked(), rxt_mark_ + 2 * mss_)) {
    high_rxt_ = snd_una_;
    rxt_mark_ = snd_max_;
  }
}

void TcpConnection::BeginSackRecovery() {
  high_rxt_ = snd_una_;
  rxt_mark_ = snd_max_;
  rxt_now_ = true;
  // Holes are found on the scoreboard now, not by going back after a timeout.
  snd_nxt_ = snd_max_;
  if (probe_armed_) {
    // The probe's work is done: the timer becomes the full timeout again.
    probe_armed_ = false;
    cx_.timers.Disarm(this);
  }
}

bool TcpConnection::RetransmitHole() {
  const std::uint32_t lost_below = LostBelow();
  const std::uint32_t pipe = sb_.Pipe(snd_una_, snd_max_, high_rxt_, lost_below);
  // The first lost piece goes out on entering recovery whatever the pipe says (RFC 6675 4.3).
  if (!rxt_now_ && pipe + mss_ > cc_.Cwnd()) return false;
  const std::uint32_t from = SeqGt(high_rxt_, snd_una_) ? high_rxt_ : snd_una_;
  const std::uint32_t data_end = snd_una_ + SentData();
  auto hole = sb_.NextLostHole(snd_una_, from, SeqLt(lost_below, data_end) ? lost_below : data_end, mss_);
  if (!hole) return false;
  const std::uint32_t len = hole->end - hole->start;
  if (!RoomForData(len)) {
    WaitForRoom();
    return false;
  }
  SendSegment(hole->start, len, tcpflag::kAck);
  rxt_now_ = false;
  high_rxt_ = hole->end;
  rxt_mark_ = snd_max_;
  ++cx_.stats.retransmits;
  ++cx_.stats.fast_retransmits;
  rtt_.StopTiming();
  return true;
}

void TcpConnection::SendProbe(Instant now) {
  const std::uint32_t sent = SentData();
  if (SackRecovery()) {
    // Recovery went quiet for two round trips: the copies we sent are lost too. Its holes go out
    // again from the first, which the timeout would otherwise have to find.
    high_rxt_ = snd_una_;
    rxt_mark_ = snd_max_;
    rxt_now_ = true;
    if (!RetransmitHole() && sent > 0) {
      SendSegment(snd_una_, std::min(mss_, sent), tcpflag::kAck);
      ++cx_.stats.retransmits;
    }
    ++cx_.stats.probes;
    rtt_.StopTiming();
  } else if (sent > 0) {
    // The last piece sent, once more: its SACK shows what is missing before it.
    const std::uint32_t len = std::min(mss_, sent);
    SendSegment(snd_una_ + sent - len, len, tcpflag::kAck);
    ++cx_.stats.retransmits;
    ++cx_.stats.probes;
    rtt_.StopTiming();
  }
  ++probes_sent_;
  // In recovery a lost copy can be lost again: a few more probes, each after twice the wait,
  // before the full timeout.
  if (SackRecovery() && probes_sent_ < kRecoveryProbes) {
    probe_armed_ = true;
    cx_.timers.Arm(this, now + std::min(rtt_.Rto(), ProbeWait() * (1 << probes_sent_)));
  } else {
    cx_.timers.Arm(this, now + rtt_.Rto());
  }
}

Duration TcpConnection::ProbeWait() const { return std::max(2 * rtt_.Srtt(), cx_.opts.min_probe); }

void TcpConnection::SendReset(std::uint32_t seq) {
  std::uint8_t* p = cx_.BeginPacket(IpHeaderLen(flow_.local) + 20, Band::kPrompt, sharer_);
  if (p == nullptr) {
    ++cx_.stats.dropped_out;
    return;
  }
  TcpOut t{flow_.local_port, flow_.remote_port, seq, rcv_nxt_, tcpflag::kRst | tcpflag::kAck, 0};
  cx_.EndPacket(FinishTcp(p, flow_.local, flow_.remote, t, 0, cx_.NextIpId()));
}

std::size_t TcpConnection::Writable() const {
  if (fin_queued_ || state_ == TcpState::kClosed || state_ == TcpState::kSynReceived) return 0;
  return sndq_.FreeSpace();
}

std::size_t TcpConnection::Write(std::span<const std::uint8_t> data) {
  std::size_t room = Writable();
  if (room == 0) return 0;
  std::size_t n = sndq_.Append(data.subspan(0, std::min(room, data.size())));
  if (n) Output(cx_.Now());
  return n;
}

std::size_t TcpConnection::WriteRoomIov(iovec* iov, std::size_t max) {
  std::size_t room = Writable();
  return room == 0 ? 0 : sndq_.TailIov(iov, max, room);
}

void TcpConnection::CommitWrite(std::size_t n, bool push) {
  sndq_.Commit(n);
  sndq_.Trim();
  if (n > 0 && push) Output(cx_.Now());
}

void TcpConnection::Push() { Output(cx_.Now()); }

void TcpConnection::ShutdownWrite() {
  if (fin_queued_ || state_ == TcpState::kClosed || state_ == TcpState::kTimeWait) return;
  fin_queued_ = true;
  if (state_ == TcpState::kEstablished) state_ = TcpState::kFinWait1;
  if (state_ == TcpState::kCloseWait) state_ = TcpState::kLastAck;
  Output(cx_.Now());
}

void TcpConnection::Abort() {
  if (finished_) return;
  handler_ = nullptr;
  if (state_ != TcpState::kClosed && state_ != TcpState::kTimeWait) SendReset(snd_nxt_);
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
  if (after > before && after - adv >= threshold) WantAck();
  if (!rcvq_.empty()) return;
  if (state_ == TcpState::kClosed) {
    // Our FIN was acknowledged in LAST-ACK while bytes still waited for the reader: now that they
    // are read nothing is left, and the port pair is free for the phone's next connection.
    Finish(false);
  } else if (state_ == TcpState::kTimeWait && handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->OnClosed(*this, false);
  }
}

void TcpConnection::OnSegment(const TcpSegment& seg, Instant now) {
  if (finished_) return;
  std::uint32_t seg_len = seg.SegLen();
  std::uint32_t wnd = std::max(RcvWnd(), SeqGt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0u);

  // Retransmitted SYN while our SYN-ACK is unanswered: answer it again.
  if (state_ == TcpState::kSynReceived && seg.Has(tcpflag::kSyn) && !seg.Has(tcpflag::kAck) && seg.seq == irs_) {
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
      if (state_ != TcpState::kSynReceived) SendAck();
      // A zero-window probe still carries the peer's ACK and window.
      if (seg.Has(tcpflag::kAck) && state_ != TcpState::kSynReceived) ProcessAck(seg, now);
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

  if (state_ == TcpState::kSynReceived) {
    if (SeqLt(snd_una_, seg.ack) && SeqLe(seg.ack, snd_max_)) {
      snd_una_ = seg.ack;
      state_ = TcpState::kEstablished;
      LeaveHandshake();
      snd_wnd_ = seg.wnd << snd_wscale_;
      snd_wl1_ = seg.seq;
      snd_wl2_ = seg.ack;
      rtt_.OnAck(seg.ack, now);  // times nothing after a retransmitted SYN-ACK
      retries_ = 0;
      cx_.timers.Disarm(this);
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
    if (SeqLt(high_rxt_, snd_una_)) high_rxt_ = snd_una_;
    if (sack_ok_) sb_.Update(snd_una_, seg.Sack(), snd_max_);
    probes_sent_ = 0;
    retries_ = 0;
    rtt_.ResetBackOff();
    rtt_.OnAck(seg.ack, now);
    if (cc_.OnAck(seg.ack, acked) == Resend::kFirstHole) {
      // A partial ACK in recovery: the next hole is lost too.
      std::uint32_t len = std::min(mss_, SentData());
      if (len) SendSegment(snd_una_, len, tcpflag::kAck);
      ++cx_.stats.retransmits;
      rtt_.StopTiming();  // Karn: an ACK after a retransmission times nothing
    }
    cx_.timers.Disarm(this);  // restarted below for what is still outstanding
    if (fin_acked) {
      if (state_ == TcpState::kFinWait1) state_ = TcpState::kFinWait2;
      if (state_ == TcpState::kClosing) EnterTimeWait(now);
      if (state_ == TcpState::kLastAck) {
        state_ = TcpState::kClosed;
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
    if (sack_ok_) {
      sb_.Update(snd_una_, seg.Sack(), snd_max_);
      const bool was = cc_.InRecovery();
      if (cc_.OnDupAck(Flight(), snd_max_) == Resend::kFirstHole && !was) BeginSackRecovery();
    } else if (cc_.OnDupAck(Flight(), snd_max_) == Resend::kFirstHole) {
      std::uint32_t len = std::min(mss_, SentData());
      if (len) {
        SendSegment(snd_una_, len, tcpflag::kAck);
        ++cx_.stats.retransmits;
        ++cx_.stats.fast_retransmits;
      }
      rtt_.StopTiming();
    }
  }
  if (sack_ok_ && SeqGe(seg.ack, snd_una_)) {
    if (seg.ack == snd_una_ && seg.sack_count > 0) sb_.Update(snd_una_, seg.Sack(), snd_max_);
    DetectLoss();
  }
  if (SeqLt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && SeqLe(snd_wl2_, seg.ack))) {
    bool opened = snd_wnd_ == 0 && new_wnd > 0;
    snd_wnd_ = new_wnd;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (opened) {
      // The window reopened: a probe byte beyond it may be outstanding; resume normally.
      cx_.timers.Disarm(this);
      retries_ = 0;
    }
  }
  // An answer to a zero-window probe: the peer is alive and only not reading. Probing goes on
  // (backed off up to max_rto) for as long as the answers come (RFC 1122 4.2.2.17); only
  // unanswered probes count toward max_retries.
  if (snd_wnd_ == 0 && new_wnd == 0 && seg.ack == snd_una_) retries_ = 0;
}

void TcpConnection::ProcessData(const TcpSegment& seg, Instant now) {
  bool takes_data = state_ == TcpState::kEstablished || state_ == TcpState::kFinWait1 || state_ == TcpState::kFinWait2;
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
        // Pull in out-of-order ranges that now connect; their bytes are in the buffer already.
        std::uint32_t in_order = rcv_nxt_;
        bool filled = ooo_.PullIn(rcv_nxt_);
        rcvq_.Commit(rcv_nxt_ - in_order);
        readable = n > 0;
        if (filled) {
          SendAck();
        } else {
          WantAck();
        }
      } else if (n > 0) {
        ooo_.Add(seq, seq + static_cast<std::uint32_t>(n));
        last_ooo_ = seq;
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
    if (!fin_received_) ooo_.NoteFin(fin_seq, rcv_nxt_);
    if (fin_received_) SendAck();  // a retransmitted FIN
  }
  if (!fin_received_ && (seg.Has(tcpflag::kFin) || ooo_.Fin())) {
    std::uint32_t fin_seq = ooo_.Fin().value_or(seg.seq + static_cast<std::uint32_t>(seg.payload.size()));
    if (fin_seq == rcv_nxt_ && takes_data) {
      ++rcv_nxt_;
      fin_received_ = true;
      ooo_.TakeFin();
      readable = true;
      switch (state_) {
        case TcpState::kEstablished: state_ = TcpState::kCloseWait; break;
        case TcpState::kFinWait1:
          if (FinSent() && snd_una_ == snd_max_) {
            EnterTimeWait(now);
          } else {
            state_ = TcpState::kClosing;
          }
          break;
        case TcpState::kFinWait2: EnterTimeWait(now); break;
        default: break;
      }
      if (!DelayFinAck(now)) SendAck();
    }
  }
  if (readable && handler_) handler_->OnReadable(*this);
}

void TcpConnection::EnterTimeWait(Instant now) {
  state_ = TcpState::kTimeWait;
  cx_.timers.Disarm(this);
  cx_.timers.Arm(this, now + cx_.opts.time_wait);
  if (rcvq_.empty() && handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->OnClosed(*this, false);
  }
}

void TcpConnection::Output(Instant now) {
  if (finished_) return;
  bool can_send = state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait || state_ == TcpState::kFinWait1 ||
                  state_ == TcpState::kClosing || state_ == TcpState::kLastAck;
  while (can_send) {
    // Lost holes go first, one MSS piece at a time.
    if (SackRecovery() && RetransmitHole()) continue;
    std::uint32_t data_end = SndDataEnd();
    if (sack_ok_ && SeqLt(snd_nxt_, snd_max_)) {
      // Sending again after a timeout: what the peer SACKed is not sent twice.
      if (auto end = sb_.SackedEnd(snd_nxt_)) {
        snd_nxt_ = SeqLt(*end, data_end) ? *end : data_end;
        continue;
      }
    }
    // What is in the network: with SACK, neither what the peer holds nor what was lost.
    std::uint32_t fl = Flight();
    if (SackRecovery()) {
      fl = sb_.Pipe(snd_una_, snd_max_, high_rxt_, LostBelow());
    } else if (sack_ok_ && !sb_.Empty()) {
      fl -= sb_.SackedIn(snd_una_, snd_nxt_);
    }
    std::uint32_t cwnd_room = cc_.Cwnd() > fl ? cc_.Cwnd() - fl : 0;
    std::uint32_t rwnd_room = snd_wnd_ > Flight() ? snd_wnd_ - Flight() : 0;
    std::uint32_t usable = std::min(cwnd_room, rwnd_room);
    std::uint32_t unsent = SeqLt(snd_nxt_, data_end) ? data_end - snd_nxt_ : 0;
    if (unsent > 0 && usable > 0) {
      // A small window goes out in two packets at least, not one: a link that drops a whole
      // super-segment would otherwise take the flight with it and leave no SACK to recover by,
      // only a probe and, when that is lost too, the 200 ms timeout.
      const std::uint32_t piece = std::max(mss_, cc_.Cwnd() / kMinPieces / mss_ * mss_);
      std::uint32_t len = std::min({seg_max_, piece, unsent, usable});
      bool fresh = snd_nxt_ == snd_max_;
      if (!fresh && sack_ok_) {
        if (auto next = sb_.NextSackedStart(snd_nxt_); next && SeqLt(*next, snd_nxt_ + len)) len = *next - snd_nxt_;
      }
      // Sender-side SWS avoidance: no runt segment while data is in flight and more waits, and
      // no runt piece at the end of a super-segment.
      if (fresh && len < mss_ && len < unsent && fl > 0) break;
      if (len > mss_ && len < unsent) len -= len % mss_;
      if (!RoomForData(len)) {
        // Wait for the device to take packets instead of dropping our own segments.
        WaitForRoom();
        break;
      }
      std::uint8_t flags = tcpflag::kAck;
      bool last = len == unsent;
      if (last) flags |= tcpflag::kPsh;
      if (last && fin_queued_) flags |= tcpflag::kFin;
      SendSegment(snd_nxt_, len, flags);
      snd_nxt_ += len + ((flags & tcpflag::kFin) ? 1 : 0);
      if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (fresh) rtt_.Time(snd_nxt_, now);
      continue;
    }
    if (unsent == 0 && fin_queued_ && !FinSent()) {
      SendSegment(snd_nxt_, 0, tcpflag::kAck | tcpflag::kFin);
      ++snd_nxt_;
      if (SeqGt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    }
    break;
  }
  UpdateTimer(now);
}

void TcpConnection::UpdateTimer(Instant now) {
  if (finished_ || state_ == TcpState::kTimeWait) return;
  bool outstanding = state_ == TcpState::kSynReceived || snd_una_ != snd_max_;
  std::uint32_t unsent = SeqLt(snd_nxt_, SndDataEnd()) ? SndDataEnd() - snd_nxt_ : 0;
  bool probe = snd_wnd_ == 0 && unsent > 0;
  if (outstanding || probe) {
    if (timer_at_ == Instant::max()) {
      // With SACK and an RTT measured, a probe comes first: two round trips of silence.
      probe_armed_ = sack_ok_ && !probe && probes_sent_ == 0 && state_ != TcpState::kSynReceived &&
                     rtt_.Srtt() > Duration::zero() && SentData() > 0;
      Duration wait = rtt_.Rto();
      if (probe_armed_) wait = std::min(wait, ProbeWait());
      cx_.timers.Arm(this, now + wait);
    }
  } else if (!ack_delayed_) {
    cx_.timers.Disarm(this);
  }
}

void TcpConnection::OnTimer(Instant now) {
  if (finished_) return;
  if (state_ == TcpState::kTimeWait) {
    Finish(false);
    return;
  }
  if (ack_delayed_) {
    SendAck();  // nothing of ours came to carry it
    UpdateTimer(now);
    return;
  }
  if (state_ == TcpState::kSynReceived) {
    if (++retries_ > cx_.opts.syn_ack_retries) {
      Finish(true);
      return;
    }
    rtt_.BackOff();
    rtt_.StopTiming();  // the handshake's ACK may answer either SYN-ACK
    SendSegment(iss_, 0, tcpflag::kSyn | tcpflag::kAck);
    cx_.timers.Arm(this, now + rtt_.Rto());
    return;
  }
  if (probe_armed_) {
    probe_armed_ = false;
    SendProbe(now);
    return;
  }
  if (++retries_ > cx_.opts.max_retries) {
    SendReset(snd_nxt_);
    Finish(true);
    return;
  }
  rtt_.BackOff();
  rtt_.StopTiming();
  ++cx_.stats.retransmits;
  ++cx_.stats.timeouts;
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
    cx_.timers.Arm(this, now + rtt_.Rto());
    return;
  }
  cc_.OnTimeout(Flight());
  snd_nxt_ = snd_una_;  // go back and resend from the first unacknowledged byte
  high_rxt_ = snd_una_;
  // A peer may drop what it SACKed (RFC 2018 reneging): after a second timeout in a row every
  // byte is sent again.
  if (retries_ >= 2) sb_.Clear();
  Output(now);
  if (timer_at_ == Instant::max()) cx_.timers.Arm(this, now + rtt_.Rto());
}

void TcpConnection::Finish(bool reset) {
  if (finished_) return;
  finished_ = true;
  state_ = TcpState::kClosed;
  ack_delayed_ = false;
  cx_.timers.Disarm(this);
  LeaveHandshake();
  if (handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->OnClosed(*this, reset);
  }
  if (waiting_room_) {
    std::erase(cx_.room_waiters, this);
    waiting_room_ = false;
  }
  cx_.host.Retire(*this);
}

}  // namespace tw::netstack
