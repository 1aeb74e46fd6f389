#include "core/internal/netstack/stack.h"

#include <algorithm>
#include <cassert>
#include <random>

namespace tw::netstack {

namespace {

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t flow_bits(const Flow& f, std::uint64_t seed) {
  std::uint64_t h = seed;
  auto word = [](const Addr& a, std::size_t i) {
    std::uint64_t w;
    std::memcpy(&w, a.b.data() + i, 8);
    return w;
  };
  h = mix64(h ^ word(f.local, 0));
  h = mix64(h ^ word(f.local, 8));
  h = mix64(h ^ word(f.remote, 0));
  h = mix64(h ^ word(f.remote, 8));
  h = mix64(h ^ (std::uint64_t(f.local_port) << 16 | f.remote_port));
  return h;
}

constexpr std::size_t kHeadroom = 64;  // room for IP + TCP headers with options
// A super-segment's payload: what the 16-bit IPv4 total length leaves after both headers.
constexpr std::uint32_t kMaxSuperPayload = 65535 - 20 - 20;
constexpr std::size_t kOffloadOutBytes = 4 << 20;
constexpr std::uint32_t kMaxCwnd = 1u << 30;
}  // namespace

std::size_t FlowHash::operator()(const Flow& f) const noexcept { return flow_bits(f, 0x9e3779b97f4a7c15ULL); }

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

std::size_t OutQueue::place(std::size_t max) const {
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

std::uint8_t* OutQueue::acquire(std::size_t max) {
  std::size_t at = place(max);
  if (at == kNoRoom) return nullptr;
  pending_ = at;
  return mem_.get() + at;
}

void OutQueue::commit(std::size_t len, OutMeta meta) {
  std::size_t i = (head_ + count_) % slots_;
  off_[i] = static_cast<std::uint32_t>(pending_);
  len_[i] = static_cast<std::uint32_t>(len);
  meta_[i] = meta;
  end_ = pending_ + len;
  ++count_;
}

void OutQueue::pop() {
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

TcpConnection::~TcpConnection() { stack_.disarm(this); }

std::uint32_t TcpConnection::rcv_wnd() const {
  // What the window field can say: the free buffer, capped by the field's width at our scale.
  return static_cast<std::uint32_t>(std::min<std::size_t>(rcvq_.free_space(), std::size_t(65535) << rcv_wscale_));
}

std::uint16_t TcpConnection::wnd_field() const {
  std::uint32_t w = rcv_wnd() >> rcv_wscale_;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(w, 65535));
}

void TcpConnection::start(const TcpSegment& syn, Instant now) {
  irs_ = syn.seq;
  rcv_nxt_ = irs_ + 1;
  iss_ = stack_.make_isn(flow_, now);
  snd_una_ = iss_;
  snd_nxt_ = iss_ + 1;
  snd_max_ = snd_nxt_;
  std::uint32_t our_mss = static_cast<std::uint32_t>(stack_.opts_.mtu - ip_header_len(flow_.local) - 20);
  std::uint32_t peer_mss = syn.mss ? syn.mss : (flow_.local.v6 ? 1220 : 536);
  mss_ = std::max<std::uint32_t>(64, std::min(our_mss, peer_mss));
  seg_max_ = mss_;
  if (stack_.opts_.offload) {
    std::size_t ring = stack_.out_.max_data_packet() - ip_header_len(flow_.local) - 20;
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
  send_segment(iss_, 0, tcpflag::SYN | tcpflag::ACK);
  rtt_timing_ = true;
  rtt_seq_ = snd_nxt_;
  rtt_start_ = now;
  update_timer(now);
}

void TcpConnection::send_segment(std::uint32_t seq, std::size_t len, std::uint8_t flags) {
  bool syn = (flags & tcpflag::SYN) != 0;
  TcpOut t{flow_.local_port, flow_.remote_port, seq, rcv_nxt_, flags, 0};
  if (syn) {
    t.mss = static_cast<std::uint16_t>(std::min<std::size_t>(stack_.opts_.mtu - ip_header_len(flow_.local) - 20, 65535));
    t.wscale = wscale_ok_ ? rcv_wscale_ : -1;
    t.wnd = static_cast<std::uint16_t>(std::min<std::uint32_t>(rcv_wnd(), 65535));
  } else {
    t.wnd = wnd_field();
  }
  std::size_t ihl = ip_header_len(flow_.local), thl = tcp_header_len(t);
  std::uint8_t* p = stack_.begin_packet(ihl + thl + len);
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
    if (len > 0) sndq_.copy_out(seq - snd_una_, {p + ihl + thl, len});
    // The device numbers the pieces on from this packet's IP ID: keep them for it.
    std::uint16_t pieces = meta.gso_size ? static_cast<std::uint16_t>((len + mss_ - 1) / mss_) : 1;
    stack_.end_packet(finish_tcp(p, flow_.local, flow_.remote, t, len, stack_.next_ip_id(pieces), meta.csum_partial),
                      meta);
  }
  rcv_adv_ = rcv_nxt_ + (syn ? t.wnd : (std::uint32_t(t.wnd) << rcv_wscale_));
  ack_pending_ = false;
}

void TcpConnection::send_ack() { send_segment(snd_nxt_, 0, tcpflag::ACK); }

void TcpConnection::send_reset(std::uint32_t seq) {
  std::uint8_t* p = stack_.begin_packet(ip_header_len(flow_.local) + 20);
  if (p == nullptr) {
    ++stack_.stats_.dropped_out;
    return;
  }
  TcpOut t{flow_.local_port, flow_.remote_port, seq, rcv_nxt_, tcpflag::RST | tcpflag::ACK, 0};
  stack_.end_packet(finish_tcp(p, flow_.local, flow_.remote, t, 0, stack_.next_ip_id()));
}

std::size_t TcpConnection::writable() const {
  if (fin_queued_ || state_ == TcpState::Closed || state_ == TcpState::SynReceived) return 0;
  return sndq_.free_space();
}

std::size_t TcpConnection::write(std::span<const std::uint8_t> data) {
  std::size_t room = writable();
  if (room == 0) return 0;
  std::size_t n = sndq_.append(data.subspan(0, std::min(room, data.size())));
  if (n) output(stack_.now());
  return n;
}

std::span<std::uint8_t> TcpConnection::write_room() {
  if (writable() == 0) return {};
  return sndq_.tail_room();
}

std::size_t TcpConnection::write_room_iov(iovec* iov, std::size_t max) {
  std::size_t room = writable();
  return room == 0 ? 0 : sndq_.tail_iov(iov, max, room);
}

void TcpConnection::commit_write(std::size_t n, bool push) {
  sndq_.commit(n);
  sndq_.trim();
  if (n > 0 && push) output(stack_.now());
}

void TcpConnection::push() { output(stack_.now()); }

void TcpConnection::shutdown_write() {
  if (fin_queued_ || state_ == TcpState::Closed || state_ == TcpState::TimeWait) return;
  fin_queued_ = true;
  if (state_ == TcpState::Established) state_ = TcpState::FinWait1;
  if (state_ == TcpState::CloseWait) state_ = TcpState::LastAck;
  output(stack_.now());
}

void TcpConnection::abort() {
  if (finished_) return;
  handler_ = nullptr;
  if (state_ != TcpState::Closed && state_ != TcpState::TimeWait) send_reset(snd_nxt_);
  finish(true);
}

std::size_t TcpConnection::read(std::span<std::uint8_t> dst) {
  std::size_t n = std::min(dst.size(), rcvq_.size());
  rcvq_.copy_out(0, dst.subspan(0, n));
  consume(n);
  return n;
}

void TcpConnection::consume(std::size_t n) {
  if (n == 0) return;
  std::uint32_t before = rcv_wnd();
  rcvq_.consume(n);
  std::uint32_t after = rcv_wnd();
  // Tell the peer about the opened window once it is worth a segment (receiver-side SWS avoidance).
  std::uint32_t adv = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  std::uint32_t threshold = std::min<std::uint32_t>(static_cast<std::uint32_t>(rcvq_.capacity() / 2), 2 * mss_);
  if (after > before && after - adv >= threshold) stack_.want_ack(this);
  if ((state_ == TcpState::TimeWait || state_ == TcpState::Closed) && rcvq_.empty() && handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->on_closed(*this, false);
  }
}

void TcpConnection::rtt_sample(Duration rtt) {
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

void TcpConnection::on_segment(const TcpSegment& seg, Instant now) {
  if (finished_) return;
  std::uint32_t seg_len = seg.seg_len();
  std::uint32_t wnd = std::max(rcv_wnd(), seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0u);

  // Retransmitted SYN while our SYN-ACK is unanswered: answer it again.
  if (state_ == TcpState::SynReceived && seg.has(tcpflag::SYN) && !seg.has(tcpflag::ACK) && seg.seq == irs_) {
    send_segment(iss_, 0, tcpflag::SYN | tcpflag::ACK);
    return;
  }

  // Sequence check.
  bool acceptable;
  if (seg_len == 0) {
    acceptable = wnd == 0 ? seg.seq == rcv_nxt_ : (seq_le(rcv_nxt_, seg.seq) && seq_lt(seg.seq, rcv_nxt_ + wnd));
  } else if (wnd == 0) {
    acceptable = false;
  } else {
    std::uint32_t last = seg.seq + seg_len - 1;
    acceptable = (seq_le(rcv_nxt_, seg.seq) && seq_lt(seg.seq, rcv_nxt_ + wnd)) ||
                 (seq_le(rcv_nxt_, last) && seq_lt(last, rcv_nxt_ + wnd));
  }
  if (!acceptable) {
    if (!seg.has(tcpflag::RST)) {
      // Old duplicate (or a probe into a closed window): acknowledge what we have.
      if (state_ != TcpState::SynReceived) send_ack();
      // A zero-window probe still carries the peer's ACK and window.
      if (seg.has(tcpflag::ACK) && state_ != TcpState::SynReceived) process_ack(seg, now);
      output(now);
    }
    return;
  }

  if (seg.has(tcpflag::RST)) {
    if (seg.seq == rcv_nxt_) {
      finish(true);
    } else {
      send_ack();  // challenge ACK
    }
    return;
  }

  if (seg.has(tcpflag::SYN)) {
    // A SYN inside the window of a synchronized connection: challenge it.
    send_ack();
    return;
  }

  if (!seg.has(tcpflag::ACK)) return;

  if (state_ == TcpState::SynReceived) {
    if (seq_lt(snd_una_, seg.ack) && seq_le(seg.ack, snd_max_)) {
      snd_una_ = seg.ack;
      state_ = TcpState::Established;
      if (counted_in_flight_) {
        counted_in_flight_ = false;
        --stack_.in_flight_;
      }
      snd_wnd_ = seg.wnd << snd_wscale_;
      snd_wl1_ = seg.seq;
      snd_wl2_ = seg.ack;
      if (rtt_timing_ && retries_ == 0) rtt_sample(now - rtt_start_);
      rtt_timing_ = false;
      retries_ = 0;
      stack_.disarm(this);
      if (handler_) handler_->on_established(*this);
      if (finished_) return;
    } else {
      send_reset(seg.ack);
      return;
    }
  } else {
    process_ack(seg, now);
    if (finished_) return;
  }

  process_data(seg, now);
  if (finished_) return;
  output(now);
}

void TcpConnection::process_ack(const TcpSegment& seg, Instant now) {
  if (seq_gt(seg.ack, snd_max_)) {
    send_ack();
    return;
  }
  std::uint32_t new_wnd = seg.wnd << snd_wscale_;
  if (seq_gt(seg.ack, snd_una_)) {
    std::uint32_t acked = seg.ack - snd_una_;
    std::uint32_t data_acked = std::min<std::uint32_t>(acked, static_cast<std::uint32_t>(sndq_.size()));
    bool fin_acked = fin_sent() && seg.ack == snd_data_end() + 1;
    sndq_.consume(data_acked);
    snd_una_ = seg.ack;
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    retries_ = 0;
    rto_ = rto_base_;  // forward progress ends the back-off
    if (rtt_timing_ && seq_ge(seg.ack, rtt_seq_)) {
      rtt_sample(now - rtt_start_);
      rtt_timing_ = false;
    }
    if (in_recovery_) {
      if (seq_ge(seg.ack, recover_)) {
        cwnd_ = std::max(ssthresh_, mss_);
        in_recovery_ = false;
      } else {
        // Partial ACK: the next hole is lost too (NewReno).
        std::uint32_t len = std::min(mss_, sent_data());
        if (len) send_segment(snd_una_, len, tcpflag::ACK);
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
    stack_.disarm(this);  // restarted below for what is still outstanding
    if (fin_acked) {
      if (state_ == TcpState::FinWait1) state_ = TcpState::FinWait2;
      if (state_ == TcpState::Closing) enter_time_wait(now);
      if (state_ == TcpState::LastAck) {
        state_ = TcpState::Closed;
        if (rcvq_.empty()) {
          finish(false);
          return;
        }
      }
    }
    if (data_acked && handler_) {
      snd_wnd_ = new_wnd;  // let the writer see the current window
      handler_->on_writable(*this);
      if (finished_) return;
    }
  } else if (seg.ack == snd_una_ && seg.payload.empty() && !seg.has(tcpflag::FIN) && new_wnd != 0 && flight() > 0) {
    // A duplicate ACK. Receivers that tune their buffer change the window in nearly every ACK, so
    // a changed window does not disqualify it (only one that closes does).
    ++dupacks_;
    if (dupacks_ == 3 && !in_recovery_) {
      ssthresh_ = std::max(flight() / 2, 2 * mss_);
      recover_ = snd_max_;
      std::uint32_t len = std::min(mss_, sent_data());
      if (len) {
        send_segment(snd_una_, len, tcpflag::ACK);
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
  if (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack))) {
    bool opened = snd_wnd_ == 0 && new_wnd > 0;
    snd_wnd_ = new_wnd;
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    if (opened) {
      // The window reopened: a probe byte beyond it may be outstanding; resume normally.
      stack_.disarm(this);
      retries_ = 0;
    }
  }
}

void TcpConnection::process_data(const TcpSegment& seg, Instant now) {
  bool takes_data = state_ == TcpState::Established || state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2;
  std::span<const std::uint8_t> payload = seg.payload;
  std::uint32_t seq = seg.seq;
  bool readable = false;
  if (!payload.empty() && takes_data) {
    if (seq_lt(seq, rcv_nxt_)) {
      std::uint32_t skip = rcv_nxt_ - seq;
      payload = skip >= payload.size() ? std::span<const std::uint8_t>() : payload.subspan(skip);
      seq = rcv_nxt_;
    }
    if (!payload.empty()) {
      std::uint32_t offset = seq - rcv_nxt_;
      std::size_t n = rcvq_.write_at(rcvq_.size() + offset, payload);
      if (offset == 0) {
        rcvq_.commit(n);
        rcv_nxt_ += static_cast<std::uint32_t>(n);
        bool filled = false;
        // Pull in out-of-order ranges that now connect.
        for (bool again = true; again;) {
          again = false;
          for (std::size_t i = 0; i < ooo_n_; ++i) {
            if (seq_le(ooo_[i].begin, rcv_nxt_)) {
              if (seq_gt(ooo_[i].end, rcv_nxt_)) {
                rcvq_.commit(ooo_[i].end - rcv_nxt_);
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
          send_ack();
        } else {
          stack_.want_ack(this);
        }
      } else if (n > 0) {
        Range r{seq, seq + static_cast<std::uint32_t>(n)};
        // Merge with overlapping or touching ranges.
        for (std::size_t i = 0; i < ooo_n_;) {
          if (seq_le(ooo_[i].begin, r.end) && seq_le(r.begin, ooo_[i].end)) {
            if (seq_lt(ooo_[i].begin, r.begin)) r.begin = ooo_[i].begin;
            if (seq_gt(ooo_[i].end, r.end)) r.end = ooo_[i].end;
            ooo_[i] = ooo_[--ooo_n_];
          } else {
            ++i;
          }
        }
        if (ooo_n_ < ooo_.size()) ooo_[ooo_n_++] = r;
        send_ack();  // duplicate ACK: tells the peer about the hole at once
      }
    } else {
      send_ack();  // entirely old: re-acknowledge
    }
  } else if (!payload.empty()) {
    send_ack();
  }

  if (seg.has(tcpflag::FIN)) {
    std::uint32_t fin_seq = seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    if (!fin_received_) {
      if (fin_seq == rcv_nxt_) {
        ooo_fin_ = false;
      } else if (seq_gt(fin_seq, rcv_nxt_)) {
        ooo_fin_ = true;
        ooo_fin_seq_ = fin_seq;
      }
    }
    if (fin_received_) send_ack();  // a retransmitted FIN
  }
  if (!fin_received_ && (seg.has(tcpflag::FIN) || ooo_fin_)) {
    std::uint32_t fin_seq = ooo_fin_ ? ooo_fin_seq_ : seg.seq + static_cast<std::uint32_t>(seg.payload.size());
    if (fin_seq == rcv_nxt_ && takes_data) {
      ++rcv_nxt_;
      fin_received_ = true;
      ooo_fin_ = false;
      readable = true;
      switch (state_) {
        case TcpState::Established: state_ = TcpState::CloseWait; break;
        case TcpState::FinWait1:
          if (fin_sent() && snd_una_ == snd_max_) {
            enter_time_wait(now);
          } else {
            state_ = TcpState::Closing;
          }
          break;
        case TcpState::FinWait2: enter_time_wait(now); break;
        default: break;
      }
      send_ack();
    }
  }
  if (readable && handler_) handler_->on_readable(*this);
}

void TcpConnection::enter_time_wait(Instant now) {
  state_ = TcpState::TimeWait;
  stack_.disarm(this);
  stack_.arm(this, now + stack_.opts_.time_wait);
  if (rcvq_.empty() && handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->on_closed(*this, false);
  }
}

void TcpConnection::output(Instant now) {
  if (finished_) return;
  bool can_send = state_ == TcpState::Established || state_ == TcpState::CloseWait || state_ == TcpState::FinWait1 ||
                  state_ == TcpState::Closing || state_ == TcpState::LastAck;
  bool sent = false;
  while (can_send) {
    std::uint32_t data_end = snd_data_end();
    std::uint32_t wnd = std::min(cwnd_, snd_wnd_);
    std::uint32_t fl = flight();
    std::uint32_t usable = wnd > fl ? wnd - fl : 0;
    std::uint32_t unsent = seq_lt(snd_nxt_, data_end) ? data_end - snd_nxt_ : 0;
    if (unsent > 0 && usable > 0) {
      std::uint32_t len = std::min({seg_max_, unsent, usable});
      // Sender-side SWS avoidance: no runt segment while data is in flight and more waits, and
      // no runt piece at the end of a super-segment.
      if (len < mss_ && len < unsent && fl > 0) break;
      if (len > mss_ && len < unsent) len -= len % mss_;
      if (!stack_.out_.has_room_for_data(ip_header_len(flow_.local) + 20 + len)) {
        // Wait for the device to take packets instead of dropping our own segments.
        if (!waiting_room_) {
          waiting_room_ = true;
          stack_.room_waiters_.push_back(this);
        }
        break;
      }
      std::uint8_t flags = tcpflag::ACK;
      bool last = len == unsent;
      if (last) flags |= tcpflag::PSH;
      if (last && fin_queued_) flags |= tcpflag::FIN;
      bool fresh = snd_nxt_ == snd_max_;
      send_segment(snd_nxt_, len, flags);
      snd_nxt_ += len + ((flags & tcpflag::FIN) ? 1 : 0);
      if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      if (fresh && !rtt_timing_) {
        rtt_timing_ = true;
        rtt_seq_ = snd_nxt_;
        rtt_start_ = now;
      }
      sent = true;
      continue;
    }
    if (unsent == 0 && fin_queued_ && !fin_sent()) {
      send_segment(snd_nxt_, 0, tcpflag::ACK | tcpflag::FIN);
      ++snd_nxt_;
      if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
      sent = true;
    }
    break;
  }
  (void)sent;
  update_timer(now);
}

void TcpConnection::update_timer(Instant now) {
  if (finished_ || state_ == TcpState::TimeWait) return;
  bool outstanding = state_ == TcpState::SynReceived || snd_una_ != snd_max_;
  std::uint32_t unsent = seq_lt(snd_nxt_, snd_data_end()) ? snd_data_end() - snd_nxt_ : 0;
  bool probe = snd_wnd_ == 0 && unsent > 0;
  if (outstanding || probe) {
    if (timer_at_ == Instant::max()) stack_.arm(this, now + rto_);
  } else {
    stack_.disarm(this);
  }
}

void TcpConnection::on_timer(Instant now) {
  if (finished_) return;
  if (state_ == TcpState::TimeWait) {
    finish(false);
    return;
  }
  if (state_ == TcpState::SynReceived) {
    if (++retries_ > stack_.opts_.syn_ack_retries) {
      finish(true);
      return;
    }
    rto_ = std::min(rto_ * 2, stack_.opts_.max_rto);
    send_segment(iss_, 0, tcpflag::SYN | tcpflag::ACK);
    stack_.arm(this, now + rto_);
    return;
  }
  if (++retries_ > stack_.opts_.max_retries) {
    send_reset(snd_nxt_);
    finish(true);
    return;
  }
  rto_ = std::min(rto_ * 2, stack_.opts_.max_rto);
  rtt_timing_ = false;
  ++stack_.stats_.retransmits;
  ++stack_.stats_.timeouts;
  if (snd_wnd_ == 0) {
    // Zero-window probe: one byte beyond the window, without collapsing the congestion window.
    std::uint32_t data_end = snd_data_end();
    if (seq_lt(snd_una_, data_end)) {
      send_segment(snd_una_, 1, tcpflag::ACK);
      if (seq_lt(snd_nxt_, snd_una_ + 1)) snd_nxt_ = snd_una_ + 1;
      if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    } else if (fin_sent()) {
      send_segment(data_end, 0, tcpflag::ACK | tcpflag::FIN);
    }
    stack_.arm(this, now + rto_);
    return;
  }
  ssthresh_ = std::max(flight() / 2, 2 * mss_);
  cwnd_ = mss_;
  in_recovery_ = false;
  dupacks_ = 0;
  snd_nxt_ = snd_una_;  // go back and resend from the first unacknowledged byte
  output(now);
  if (timer_at_ == Instant::max()) stack_.arm(this, now + rto_);
}

void TcpConnection::finish(bool reset) {
  if (finished_) return;
  finished_ = true;
  state_ = TcpState::Closed;
  stack_.disarm(this);
  if (counted_in_flight_) {
    counted_in_flight_ = false;
    --stack_.in_flight_;
  }
  if (handler_) {
    auto* h = handler_;
    handler_ = nullptr;
    h->on_closed(*this, reset);
  }
  stack_.retire(this);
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

Stack::~Stack() { close_all(); }

std::uint32_t Stack::make_isn(const Flow& f, Instant now) {
  if (opts_.isn) return opts_.isn(f, now);
  // Keyed hash of the flow plus a 4-microsecond clock.
  auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
  return static_cast<std::uint32_t>(flow_bits(f, isn_key_[0] ^ isn_key_[1]) + static_cast<std::uint64_t>(ticks));
}

std::uint8_t* Stack::begin_packet(std::size_t max) { return out_.acquire(max); }

void Stack::end_packet(std::size_t len, OutMeta meta) {
  out_.commit(len, meta);
  ++stats_.packets_out;
}

std::size_t Stack::max_plain_packet() const { return opts_.mtu + kHeadroom; }

void Stack::inject(std::span<const std::uint8_t> packet, Instant now, bool csum_checked) {
  ++stats_.packets_in;
  if (!wheel_started_) {
    wheel_now_ = now;
    wheel_started_ = true;
  }
  auto ip = parse_ip(packet);
  if (!ip || ip->fragment) {
    ++stats_.bad_packets;
    return;
  }
  switch (ip->proto) {
    case kProtoTCP: handle_tcp(*ip, now, csum_checked); break;
    case kProtoUDP: handle_udp(*ip); break;
    case kProtoICMP:
    case kProtoICMPv6: handle_icmp(*ip); break;
    default: break;
  }
}

void Stack::handle_tcp(const IpPacket& ip, Instant now, bool csum_checked) {
  auto seg = parse_tcp(ip, !csum_checked);
  if (!seg) {
    ++stats_.bad_packets;
    return;
  }
  Flow flow{ip.dst, ip.src, seg->dst_port, seg->src_port};
  auto it = conns_.find(flow);
  if (it != conns_.end()) {
    TcpConnection* c = it->second.get();
    bool reuse = c->state_ == TcpState::TimeWait && seg->has(tcpflag::SYN) && !seg->has(tcpflag::ACK) &&
                 TcpConnection::seq_gt(seg->seq, c->rcv_nxt_);
    if (!reuse) {
      c->on_segment(*seg, now);
      return;
    }
    // A new connection on the same ports ends the old one's TIME-WAIT.
    c->finish(false);
  }
  if (seg->has(tcpflag::RST)) return;
  if (seg->has(tcpflag::SYN) && !seg->has(tcpflag::ACK)) {
    if (in_flight_ >= opts_.max_in_flight) {
      ++stats_.syn_dropped;
      return;
    }
    ConnHandler* h = forwarder_ ? forwarder_(ConnRequest{flow}) : nullptr;
    if (h == nullptr) {
      ++stats_.refused;
      send_rst_for(ip, *seg);
      return;
    }
    ++stats_.accepted;
    auto conn = std::make_unique<TcpConnection>(*this, flow, h);
    TcpConnection* c = conn.get();
    conns_.emplace(flow, std::move(conn));
    ++in_flight_;
    c->start(*seg, now);
    return;
  }
  send_rst_for(ip, *seg);
}

void Stack::send_rst_for(const IpPacket& ip, const TcpSegment& seg) {
  std::uint8_t* p = begin_packet(ip_header_len(ip.dst) + 20);
  if (p == nullptr) {
    ++stats_.dropped_out;
    return;
  }
  TcpOut t{seg.dst_port, seg.src_port, 0, 0, tcpflag::RST, 0};
  if (seg.has(tcpflag::ACK)) {
    t.seq = seg.ack;
  } else {
    t.ack = seg.seq + seg.seg_len();
    t.flags |= tcpflag::ACK;
  }
  end_packet(finish_tcp(p, ip.dst, ip.src, t, 0, next_ip_id()));
}

void Stack::handle_icmp(const IpPacket& ip) {
  auto t = ip.transport;
  if (t.size() < 8) return;
  bool v6 = ip.proto == kProtoICMPv6;
  std::uint8_t want = v6 ? 128 : 8;
  if (t[0] != want || t[1] != 0) return;
  std::uint32_t sum = v6 ? pseudo_sum(ip.src, ip.dst, kProtoICMPv6, static_cast<std::uint32_t>(t.size())) : 0;
  if (csum_fold(csum_add(sum, t.data(), t.size())) != 0) return;
  std::size_t hl = ip_header_len(ip.dst);
  if (hl + t.size() > max_plain_packet()) return;
  std::uint8_t* p = begin_packet(hl + t.size());
  if (p == nullptr) {
    ++stats_.dropped_out;
    return;
  }
  std::uint8_t* m = p + hl;
  std::memcpy(m, t.data(), t.size());
  m[0] = v6 ? 129 : 0;
  store16(m + 2, 0);
  std::uint32_t s = v6 ? pseudo_sum(ip.dst, ip.src, kProtoICMPv6, static_cast<std::uint32_t>(t.size())) : 0;
  store16(m + 2, csum_fold(csum_add(s, m, t.size())));
  write_ip_header(p, ip.dst, ip.src, ip.proto, t.size(), next_ip_id());
  end_packet(hl + t.size());
}

void Stack::handle_udp(const IpPacket& ip) {
  // No UDP is forwarded; answer port-unreachable at once so apps (QUIC) fall back to TCP.
  bool v6 = ip.dst.v6;
  if (!v6 && ((ip.dst.b[0] & 0xf0) == 0xe0 || ip.dst.v4_host() == 0xffffffffu)) return;
  if (v6 && ip.dst.b[0] == 0xff) return;
  std::size_t hl = ip_header_len(ip.dst);
  std::size_t limit = v6 ? 1280 : 576;
  std::size_t orig = ip.header.size() + ip.transport.size();
  std::size_t quote = std::min({orig, limit - hl - 8, max_plain_packet() - hl - 8});
  std::uint8_t* p = begin_packet(hl + 8 + quote);
  if (p == nullptr) {
    ++stats_.dropped_out;
    return;
  }
  std::uint8_t* m = p + hl;
  m[0] = v6 ? 1 : 3;  // destination unreachable
  m[1] = v6 ? 4 : 3;  // port unreachable
  store16(m + 2, 0);
  store32(m + 4, 0);
  std::memcpy(m + 8, ip.header.data(), quote);  // header and transport are contiguous in the packet
  std::size_t len = 8 + quote;
  std::uint32_t s =
      v6 ? pseudo_sum(ip.dst, ip.src, kProtoICMPv6, static_cast<std::uint32_t>(len)) : 0;
  store16(m + 2, csum_fold(csum_add(s, m, len)));
  write_ip_header(p, ip.dst, ip.src, v6 ? kProtoICMPv6 : kProtoICMP, len, next_ip_id());
  end_packet(hl + len);
}

void Stack::want_ack(TcpConnection* c) {
  c->ack_pending_ = true;
  if (c->in_ack_list_) return;
  c->in_ack_list_ = true;
  c->anext_ = ack_list_;
  ack_list_ = c;
}

void Stack::flush(Instant now) {
  while (ack_list_) {
    TcpConnection* c = ack_list_;
    ack_list_ = c->anext_;
    c->anext_ = nullptr;
    c->in_ack_list_ = false;
    if (!c->finished_ && c->ack_pending_) {
      c->output(now);
      if (c->ack_pending_) c->send_ack();
    }
  }
  reap();
}

void Stack::resume_output(Instant now) {
  std::vector<TcpConnection*> waiting;
  waiting.swap(room_waiters_);
  for (auto* c : waiting) {
    c->waiting_room_ = false;
    if (!c->finished_) c->output(now);
  }
  // Keep the list's memory when nobody had to wait again.
  if (room_waiters_.empty()) {
    waiting.clear();
    room_waiters_.swap(waiting);
  }
}

void Stack::retire(TcpConnection* c) {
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

void Stack::reap() {
  if (ack_list_) return;
  for (auto* c : dead_) delete c;
  dead_.clear();
}

void Stack::arm(TcpConnection* c, Instant at) {
  disarm(c);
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

void Stack::disarm(TcpConnection* c) {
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

Instant Stack::next_timer() const {
  if (armed_ == 0) return Instant::max();
  return wheel_now_ + kTick;
}

void Stack::on_timer(Instant now) {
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
        disarm(c);
        c->on_timer(now);
      }
      c = next;
    }
  }
  wheel_now_ = now;
}

void Stack::close_all() {
  std::vector<TcpConnection*> all;
  all.reserve(conns_.size());
  for (auto& [f, c] : conns_) all.push_back(c.get());
  for (auto* c : all) {
    if (!c->finished_) {
      if (c->state_ != TcpState::TimeWait && c->state_ != TcpState::Closed) c->send_reset(c->snd_nxt_);
      c->finish(true);
    }
  }
  ack_list_ = nullptr;
  room_waiters_.clear();
  reap();
}

}  // namespace tw::netstack
