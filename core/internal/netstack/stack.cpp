#include "core/internal/netstack/stack.h"

#include <algorithm>
#include <random>

namespace tw::netstack {

namespace {

// Each step is reversible modulo 2^64, so distinct inputs keep distinct results.
std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Each word is folded into the already mixed hash, so order counts and swapping the local and
// remote ends gives a different chain.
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
constexpr std::size_t kOffloadOutBytes = 4 << 20;
// The prompt band: a quarter of the packets, and with offloads room for the first super-segments
// of a few dozen new connections.
constexpr std::size_t kOffloadPromptBytes = 1 << 20;
// A quarter of the slots, but at least 16: 1024 gives 256, while 40 gives 16.
std::size_t PromptSlots(std::size_t slots) { return std::max<std::size_t>(slots / 4, 16); }
}  // namespace

std::size_t FlowHash::operator()(const Flow& f) const noexcept { return FlowBits(f, 0x9e3779b97f4a7c15ULL); }

std::size_t AddrHash::operator()(const Addr& a) const noexcept {
  std::uint64_t w[2];
  std::memcpy(w, a.b.data(), 16);
  return Mix64(Mix64(w[0] ^ 0x9e3779b97f4a7c15ULL) ^ w[1]);
}

// The queue is sized from opts_, since opts has been moved from by then. With the defaults and no
// offload that is 1024 * (1500 + 64) = 1601536 bytes, of which the prompt band gets 256 * 1564 =
// 400384.
Stack::Stack(StackOptions opts)
    : opts_(std::move(opts)),
      out_(opts_.out_queue,
           opts_.out_bytes ? opts_.out_bytes
           : opts_.offload ? kOffloadOutBytes + kMaxSuperPayload + kHeadroom
                           : opts_.out_queue * (opts_.mtu + kHeadroom),
           PromptSlots(opts_.out_queue),
           opts_.offload ? kOffloadPromptBytes : PromptSlots(opts_.out_queue) * (opts_.mtu + kHeadroom)) {
  std::random_device rd;
  isn_key_[0] = (std::uint64_t(rd()) << 32) | rd();
  isn_key_[1] = (std::uint64_t(rd()) << 32) | rd();
  conns_.reserve(1024);
  dead_.reserve(64);
}

// Handlers still attached get OnClosed from here, so they must outlive the stack.
Stack::~Stack() { CloseAll(); }

std::uint32_t Stack::Isn(const Flow& f, Instant now) {
  if (opts_.isn) return opts_.isn(f, now);
  // Keyed hash of the flow plus a 4-microsecond clock.
  auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
  return static_cast<std::uint32_t>(FlowBits(f, isn_key_[0] ^ isn_key_[1]) + static_cast<std::uint64_t>(ticks));
}

std::size_t Stack::MaxPlainPacket() const { return opts_.mtu + kHeadroom; }

void Stack::Inject(std::span<const std::uint8_t> packet, Instant now, bool csum_checked) {
  ++stats_.packets_in;
  timers_.Start(now);
  auto ip = ParseIp(packet);
  if (!ip || ip->fragment) {
    ++stats_.bad_packets;
    return;
  }
  switch (ip->proto) {
    case kProtoTCP: HandleTcp(*ip, now, csum_checked); break;
    case kProtoUDP: HandleUdp(*ip, now, csum_checked); break;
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
    bool reuse = c->State() == TcpState::kTimeWait && seg->Has(tcpflag::kSyn) && !seg->Has(tcpflag::kAck) &&
                 SeqGt(seg->seq, c->RcvNxt());
    if (!reuse) {
      c->OnSegment(*seg, now);
      return;
    }
    // A new connection on the same ports ends the old one's TIME-WAIT.
    c->EndTimeWait();
  }
  if (seg->Has(tcpflag::kRst)) return;
  if (seg->Has(tcpflag::kSyn) && !seg->Has(tcpflag::kAck)) {
    bool stranger = false;
    if (!RoomForSyn(flow.remote, stranger)) return;
    ConnHandler* h = forwarder_ ? forwarder_(ConnRequest{flow}) : nullptr;
    if (h == nullptr) {
      ++stats_.refused;
      SendRstFor(ip, *seg);
      return;
    }
    ++stats_.accepted;
    auto conn = std::make_unique<TcpConnection>(cx_, flow, h, SharerOf(flow.remote));
    TcpConnection* c = conn.get();
    conns_.emplace(flow, std::move(conn));
    ++in_flight_;
    SourceLoad& load = in_flight_by_source_[flow.remote];
    ++load.all;
    if (stranger) {
      ++load.strangers;
      ++in_flight_strangers_;
    }
    c->Start(*seg, now);
    return;
  }
  SendRstFor(ip, *seg);
}

std::uint16_t Stack::SharerOf(const Addr& source) {
  auto it = sharers_.find(source);
  if (it != sharers_.end()) return it->second;
  // Once every ring is taken the newcomers share them by address, and the map stops growing.
  if (sharers_.size() + 1 >= OutQueue::kMaxSharers) {
    return static_cast<std::uint16_t>(1 + AddrHash{}(source) % (OutQueue::kMaxSharers - 1));
  }
  std::uint16_t s = out_.AddSharer();
  sharers_.emplace(source, s);
  return s;
}

bool Stack::RoomForSyn(const Addr& source, bool& stranger) {
  auto src = in_flight_by_source_.find(source);
  std::size_t mine = src == in_flight_by_source_.end() ? 0 : src->second.all;
  // A source off the lane list (spoofing, or a device gone wild) may not take every half-open
  // place, alone or with others of its kind.
  stranger = !lane_source_ || !lane_source_(source);
  bool over_source = mine >= (stranger ? opts_.max_in_flight_per_source : opts_.max_in_flight_per_lane);
  bool over_all = in_flight_ >= opts_.max_in_flight || (stranger && in_flight_strangers_ >= opts_.max_in_flight_strangers);
  if (!over_source && !over_all) return true;
  ++stats_.syn_dropped;
  if (over_source) ++stats_.syn_dropped_source;
  if (syn_dropped_) syn_dropped_(source);
  return false;
}

void Stack::SendRstFor(const IpPacket& ip, const TcpSegment& seg) {
  std::uint8_t* p = cx_.BeginPacket(IpHeaderLen(ip.dst) + 20);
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
  cx_.EndPacket(FinishTcp(p, ip.dst, ip.src, t, 0, cx_.NextIpId()));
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
  std::uint8_t* p = cx_.BeginPacket(hl + t.size());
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
  WriteIpHeader(p, ip.dst, ip.src, ip.proto, t.size(), cx_.NextIpId());
  cx_.EndPacket(hl + t.size());
}

void Stack::HandleUdp(const IpPacket& ip, Instant now, bool csum_checked) {
  if (udp_handler_) {
    auto d = ParseUdp(ip, !csum_checked);
    if (!d) {
      ++stats_.bad_packets;
      return;
    }
    if (udp_handler_(UdpRequest{ip.src, ip.dst, d->src_port, d->dst_port, d->payload}, now)) return;
  }
  SendPortUnreachable(ip);
}

bool Stack::SendUdp(const Addr& src, std::uint16_t src_port, const Addr& dst, std::uint16_t dst_port,
                    std::span<const std::uint8_t> payload, Band band) {
  std::size_t len = IpHeaderLen(src) + kUdpHeaderLen + payload.size();
  if (len > opts_.mtu) return false;
  std::uint8_t* p = cx_.BeginPacket(len, band);
  if (p == nullptr) {
    ++stats_.dropped_out;
    return false;
  }
  std::memcpy(p + IpHeaderLen(src) + kUdpHeaderLen, payload.data(), payload.size());
  cx_.EndPacket(FinishUdp(p, src, dst, src_port, dst_port, payload.size(), cx_.NextIpId()));
  return true;
}

void Stack::SendPortUnreachable(const IpPacket& ip) {
  // Answered at once so that apps (QUIC) fall back to TCP.
  bool v6 = ip.dst.v6;
  if (!v6 && ((ip.dst.b[0] & 0xf0) == 0xe0 || ip.dst.V4Host() == 0xffffffffu)) return;
  if (v6 && ip.dst.b[0] == 0xff) return;
  std::size_t hl = IpHeaderLen(ip.dst);
  std::size_t limit = v6 ? 1280 : 576;
  std::size_t orig = ip.header.size() + ip.transport.size();
  std::size_t quote = std::min({orig, limit - hl - 8, MaxPlainPacket() - hl - 8});
  std::uint8_t* p = cx_.BeginPacket(hl + 8 + quote);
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
  WriteIpHeader(p, ip.dst, ip.src, v6 ? kProtoICMPv6 : kProtoICMP, len, cx_.NextIpId());
  cx_.EndPacket(hl + len);
}

void Stack::Flush(Instant now) {
  while (cx_.ack_list) cx_.ack_list->TakeAckTurn(now);
  Reap();
}

void Stack::ResumeOutput(Instant now) {
  std::vector<TcpConnection*> waiting;
  waiting.swap(cx_.room_waiters);
  for (auto* c : waiting) c->RoomFreed(now);
  // Keep the list's memory when nobody had to wait again.
  if (cx_.room_waiters.empty()) {
    waiting.clear();
    cx_.room_waiters.swap(waiting);
  }
}

void Stack::Retire(TcpConnection& c) {
  auto it = conns_.find(c.GetFlow());
  if (it == conns_.end() || it->second.get() != &c) return;
  // Freed in Reap(), after the lists that may still point at it are drained.
  dead_.push_back(it->second.release());
  conns_.erase(it);
}

void Stack::HandshakeOver(const Flow& f) {
  --in_flight_;
  auto it = in_flight_by_source_.find(f.remote);
  if (it == in_flight_by_source_.end()) return;
  if (it->second.strangers > 0) {
    --it->second.strangers;
    --in_flight_strangers_;
  }
  if (--it->second.all == 0) in_flight_by_source_.erase(it);
}

void Stack::Reap() {
  if (cx_.ack_list) return;
  for (auto* c : dead_) delete c;
  dead_.clear();
}

Instant Stack::NextTimer() const { return timers_.Next(); }

void Stack::OnTimer(Instant now) { timers_.Advance(now); }

void Stack::CloseAll() {
  std::vector<TcpConnection*> all;
  all.reserve(conns_.size());
  for (auto& [f, c] : conns_) all.push_back(c.get());
  for (auto* c : all) c->ResetAndClose();
  cx_.ack_list = nullptr;
  cx_.room_waiters.clear();
  Reap();
}

}  // namespace tw::netstack
