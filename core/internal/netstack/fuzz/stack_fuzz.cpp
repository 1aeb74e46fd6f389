// Any sequence of packets, clock steps and application calls through the stack, with and without
// offloads: every packet it sends parses, with a checksum that is right once a device finishes
// it, and within the MTU unless it is a super-segment to be cut; never a crash.
//
// Input: one mode byte (bit 0: offload, bit 1: the device vouches for checksums), then records of
// one op byte and its arguments: a raw packet, a TCP segment from the phone built from a few
// fields (so that checksums never stop the fuzzer), a clock step, or calls of the application.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "core/internal/netstack/stack.h"

namespace {

using namespace tw::netstack;

struct App : ConnHandler {
  std::set<TcpConnection*> live;
  void OnEstablished(TcpConnection& c) override { live.insert(&c); }
  void OnReadable(TcpConnection&) override {}
  void OnWritable(TcpConnection&) override {}
  void OnClosed(TcpConnection& c, bool) override { live.erase(&c); }
};

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t U8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() << 8 | U8()); }
  std::uint32_t U32() { return std::uint32_t(U16()) << 16 | U16(); }
};

constexpr std::size_t kMtu = 1500;

void CheckOut(Stack& s) {
  auto& q = s.Out();
  while (!q.empty()) {
    std::vector<std::uint8_t> p(q.front().begin(), q.front().end());
    OutMeta m = q.FrontMeta();
    q.Pop();
    auto ip = ParseIp(p);
    if (!ip) std::abort();
    if (!s.Options().offload && (m.csum_partial || m.gso_size)) std::abort();
    if (ip->proto != kProtoTCP) continue;
    if (p.size() > kMtu && m.gso_size == 0) std::abort();
    if (m.csum_partial) {
      if (m.l3_len != ip->header.size()) std::abort();
      std::uint8_t* field = p.data() + m.l3_len + 16;
      std::uint32_t pseudo = PseudoSum(ip->src, ip->dst, kProtoTCP, static_cast<std::uint32_t>(ip->transport.size()));
      if (tw::netstack::Load16(field) != static_cast<std::uint16_t>(~CsumFold(pseudo))) std::abort();
      Store16(field, CsumFold(CsumAdd(0, p.data() + m.l3_len, ip->transport.size())));
      ip = ParseIp(p);
    }
    auto seg = ParseTcp(*ip);
    if (!seg) std::abort();
    if (m.gso_size && (seg->payload.size() <= m.gso_size || seg->payload.size() > 65535)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  std::uint8_t mode = in.U8();
  Instant now = Instant{} + std::chrono::hours(1);
  StackOptions o;
  o.mtu = kMtu;
  o.offload = (mode & 1) != 0;
  o.out_queue = 64;
  o.clock = [&now] { return now; };
  o.isn = [](const Flow&, Instant) { return 5000u; };
  bool trusted = (mode & 2) != 0;
  App app;
  {
    Stack s(o);
    s.SetForwarder([&](const ConnRequest&) -> ConnHandler* { return &app; });
    Addr phone = Addr::V4(0xC0A80132), fake = Addr::V4(0xC6120002);
    std::vector<std::uint8_t> buf(70000);
    std::vector<std::uint8_t> sink(70000);
    for (int steps = 0; in.n > 0 && steps < 256; ++steps) {
      switch (in.U8() % 5) {
        case 0: {  // a raw packet
          std::size_t len = std::min<std::size_t>(in.U16(), in.n);
          s.Inject({in.p, len}, now, trusted);
          in.p += len;
          in.n -= len;
          break;
        }
        case 1: {  // a segment from the phone, by its fields
          std::uint8_t flags = in.U8() & 0x3f;
          std::uint32_t seq = 1000 + in.U32() % 300000;
          std::uint32_t ack = 5000 + in.U32() % 300000;
          std::uint16_t len = static_cast<std::uint16_t>(in.U16() % 65000);
          std::uint16_t wnd = in.U16();
          std::uint8_t opt = in.U8();
          bool v6 = (opt & 0x80) != 0;
          std::array<std::uint8_t, 16> a{0xfd}, b{0xfd};
          a[15] = 0x50;
          b[15] = 0x02;
          Addr src = v6 ? Addr::FromBytes16(a.data()) : phone, dst = v6 ? Addr::FromBytes16(b.data()) : fake;
          TcpOut t{static_cast<std::uint16_t>(40000 + (opt & 3)), 443, seq, ack, flags, wnd,
                   static_cast<std::uint16_t>((opt & 4) ? 536 + in.U8() * 4 : 0), (opt & 8) ? (opt >> 4 & 7) + 4 : -1};
          std::size_t off = IpHeaderLen(src) + TcpHeaderLen(t);
          std::memset(buf.data() + off, 'x', len);
          std::size_t n = FinishTcp(buf.data(), src, dst, t, len, 1, trusted);
          s.Inject({buf.data(), n}, now, trusted);
          break;
        }
        case 2: {  // time passes
          now += std::chrono::milliseconds(in.U8() * 20);
          if (s.NextTimer() <= now) s.OnTimer(now);
          break;
        }
        case 3: {  // the application reads everything and writes some
          std::size_t w = in.U16();
          std::vector<TcpConnection*> conns(app.live.begin(), app.live.end());
          for (auto* c : conns) {
            if (!app.live.count(c)) continue;
            c->Read(sink);
            if (!app.live.count(c)) continue;
            std::memset(buf.data(), 'y', std::min(w, buf.size()));
            c->Write({buf.data(), std::min(w, buf.size())});
          }
          break;
        }
        case 4: {  // the application ends a connection
          std::uint8_t how = in.U8();
          if (app.live.empty()) break;
          auto* c = *app.live.begin();
          if (how & 1) {
            c->ShutdownWrite();
          } else {
            app.live.erase(c);
            c->Abort();
          }
          break;
        }
      }
      s.Flush(now);
      CheckOut(s);
      s.ResumeOutput(now);
      s.Flush(now);
      CheckOut(s);
    }
    s.CloseAll();
    CheckOut(s);
  }
  return 0;
}
