#include "core/internal/netstack/testing/stack_driver.h"

#include <fmt/format.h>

namespace tw::netstack::testing {

std::string Seg::Str() const {
  std::string f;
  if (flags & tcpflag::kSyn) f += "S";
  if (flags & tcpflag::kFin) f += "F";
  if (flags & tcpflag::kRst) f += "R";
  if (flags & tcpflag::kPsh) f += "P";
  if (flags & tcpflag::kAck) f += ".";
  return fmt::format("[{}] seq={} ack={} wnd={} len={}", f, seq, ack, wnd, data.size());
}

StackOptions Options(const Mode& m) {
  StackOptions o;
  o.offload = m.offload;
  return o;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

namespace {
StackOptions WithFakes(StackOptions o, Instant* now) {
  if (!o.isn) o.isn = [](const Flow&, Instant) { return 5000u; };
  o.clock = [now] { return *now; };
  return o;
}
}  // namespace

Harness::Harness(StackOptions o, bool v6) : now(Instant{} + std::chrono::hours(1)), stack(WithFakes(std::move(o), &now)) {
  if (v6) {
    std::array<std::uint8_t, 16> p{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50};
    std::array<std::uint8_t, 16> f{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    phone = Addr::FromBytes16(p.data());
    fake = Addr::FromBytes16(f.data());
  } else {
    phone = Addr::V4(0xC0A80132);  // 192.168.1.50
    fake = Addr::V4(0xC6120002);   // 198.18.0.2
  }
  stack.SetForwarder([this](const ConnRequest& r) -> ConnHandler* {
    requests.push_back(r);
    return accept ? &events : nullptr;
  });
}

void Harness::Advance(Duration d) {
  now += d;
  if (stack.NextTimer() <= now) stack.OnTimer(now);
  stack.Flush(now);
}

void Harness::SendUnflushed(const PhoneSeg& s) {
  std::vector<std::uint8_t> buf(100 + s.data.size());
  TcpOut t{phone_port, port, s.seq, s.ack, s.flags, static_cast<std::uint16_t>(s.wnd), s.mss, s.wscale};
  t.sack_permitted = sack_in && (s.flags & tcpflag::kSyn) != 0;
  t.sack = s.sack;
  std::size_t off = IpHeaderLen(phone) + TcpHeaderLen(t);
  std::memcpy(buf.data() + off, s.data.data(), s.data.size());
  std::size_t n = FinishTcp(buf.data(), phone, fake, t, s.data.size(), 1, partial_in);
  stack.Inject({buf.data(), n}, now, partial_in);
}

void Harness::Send(const PhoneSeg& s) {
  SendUnflushed(s);
  stack.Flush(now);
}

std::vector<Seg> Harness::Take() {
  std::vector<Seg> out;
  while (!stack.Out().empty()) {
    std::vector<std::uint8_t> p(stack.Out().front().begin(), stack.Out().front().end());
    OutMeta meta = stack.Out().FrontMeta();
    EXPECT_TRUE(stack.Options().offload || (!meta.csum_partial && meta.gso_size == 0))
        << "offload metadata without offloads";
    if (meta.csum_partial) {
      auto ip = ParseIp(p);
      EXPECT_TRUE(ip) << "unparsable packet out";
      if (!ip) break;
      EXPECT_EQ(meta.l3_len, ip->header.size());
      EXPECT_EQ(meta.l4_len, (ip->transport[12] >> 4) * 4u);
      std::uint8_t* field = p.data() + meta.l3_len + 16;
      std::uint32_t pseudo = PseudoSum(ip->src, ip->dst, kProtoTCP, static_cast<std::uint32_t>(ip->transport.size()));
      EXPECT_EQ(Load16(field), static_cast<std::uint16_t>(~CsumFold(pseudo))) << "partial checksum";
      // What the device does: sum from the TCP header on, the pseudo-header sum already in place.
      Store16(field, CsumFold(CsumAdd(0, p.data() + meta.l3_len, ip->transport.size())));
    }
    auto ip = ParseIp(p);
    EXPECT_TRUE(ip) << "unparsable packet out";
    if (ip && ip->proto == kProtoTCP) {
      auto t = ParseTcp(*ip);
      EXPECT_TRUE(t) << "bad TCP checksum out";
      if (t) {
        Seg s{t->seq, t->ack, t->wnd, t->flags, t->mss, t->wscale, t->sack_permitted,
              std::vector<SackBlock>(t->Sack().begin(), t->Sack().end()),
              std::string(reinterpret_cast<const char*>(t->payload.data()), t->payload.size()),
              ip->src, ip->dst, t->src_port, t->dst_port, meta};
        out.push_back(std::move(s));
      }
    }
    stack.Out().Pop();
  }
  return out;
}

Seg Harness::TakeOne() {
  auto v = Take();
  EXPECT_EQ(v.size(), 1u);
  if (v.size() != 1) {
    for (auto& s : v) ADD_FAILURE() << "got " << s.Str();
  }
  return v.empty() ? Seg{} : v.front();
}

Seg Harness::ExpectRecv(const StackSeg& want) {
  Seg s = TakeOne();
  auto check = [&](const auto& field, const auto& got, const char* name) {
    if (field) {
      EXPECT_EQ(got, *field) << name << " of " << s.Str();
    }
  };
  check(want.flags, s.flags, "flags");
  check(want.seq, s.seq, "seq");
  check(want.ack, s.ack, "ack");
  check(want.wnd, s.wnd, "wnd");
  check(want.len, s.data.size(), "len");
  check(want.data, s.data, "data");
  check(want.mss, s.mss, "mss");
  check(want.wscale, s.wscale, "wscale");
  return s;
}

void Harness::ExpectNothing() {
  auto v = Take();
  for (auto& s : v) ADD_FAILURE() << "unexpected " << s.Str();
}

std::uint32_t Harness::Establish(std::uint16_t mss, int wscale, std::uint32_t wnd) {
  Send({.flags = tcpflag::kSyn, .seq = 1000, .wnd = wnd, .mss = mss, .wscale = wscale});
  Seg synack = ExpectRecv({.flags = tcpflag::kSyn | tcpflag::kAck});
  Send({.ack = synack.seq + 1, .wnd = wnd});
  EXPECT_EQ(events.established, 1);
  return synack.seq + 1;
}

}  // namespace tw::netstack::testing
