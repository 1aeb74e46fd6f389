#include "core/internal/netstack/test_harness.h"

#include <fmt/format.h>

namespace tw::netstack::testing {

std::string Seg::str() const {
  std::string f;
  if (flags & tcpflag::SYN) f += "S";
  if (flags & tcpflag::FIN) f += "F";
  if (flags & tcpflag::RST) f += "R";
  if (flags & tcpflag::PSH) f += "P";
  if (flags & tcpflag::ACK) f += ".";
  return fmt::format("[{}] seq={} ack={} wnd={} len={}", f, seq, ack, wnd, data.size());
}

namespace {
StackOptions with_fakes(StackOptions o, Instant* now) {
  if (!o.isn) o.isn = [](const Flow&, Instant) { return 5000u; };
  o.clock = [now] { return *now; };
  return o;
}
}  // namespace

Harness::Harness(StackOptions o, bool v6) : now(Instant{} + std::chrono::hours(1)), stack(with_fakes(std::move(o), &now)) {
  if (v6) {
    std::array<std::uint8_t, 16> p{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50};
    std::array<std::uint8_t, 16> f{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    phone = Addr::from_bytes16(p.data());
    fake = Addr::from_bytes16(f.data());
  } else {
    phone = Addr::v4(0xC0A80132);  // 192.168.1.50
    fake = Addr::v4(0xC6120002);   // 198.18.0.2
  }
  stack.set_forwarder([this](const ConnRequest& r) -> ConnHandler* {
    requests.push_back(r);
    return accept ? &events : nullptr;
  });
}

void Harness::advance(Duration d) {
  now += d;
  if (stack.next_timer() <= now) stack.on_timer(now);
  stack.flush(now);
}

void Harness::send(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::string data, std::uint32_t wnd,
                   std::uint16_t mss, int wscale, bool flush) {
  std::vector<std::uint8_t> buf(100 + data.size());
  TcpOut t{phone_port, port, seq, ack, flags, static_cast<std::uint16_t>(wnd), mss, wscale};
  std::size_t off = ip_header_len(phone) + tcp_header_len(t);
  std::memcpy(buf.data() + off, data.data(), data.size());
  std::size_t n = finish_tcp(buf.data(), phone, fake, t, data.size(), 1, partial_in);
  stack.inject({buf.data(), n}, now, partial_in);
  if (flush) stack.flush(now);
}

std::vector<Seg> Harness::take() {
  std::vector<Seg> out;
  while (!stack.out().empty()) {
    std::vector<std::uint8_t> p(stack.out().front().begin(), stack.out().front().end());
    OutMeta meta = stack.out().front_meta();
    EXPECT_TRUE(stack.options().offload || (!meta.csum_partial && meta.gso_size == 0))
        << "offload metadata without offloads";
    if (meta.csum_partial) {
      auto ip = parse_ip(p);
      EXPECT_TRUE(ip) << "unparsable packet out";
      if (!ip) break;
      EXPECT_EQ(meta.l3_len, ip->header.size());
      EXPECT_EQ(meta.l4_len, (ip->transport[12] >> 4) * 4u);
      std::uint8_t* field = p.data() + meta.l3_len + 16;
      std::uint32_t pseudo = pseudo_sum(ip->src, ip->dst, kProtoTCP, static_cast<std::uint32_t>(ip->transport.size()));
      EXPECT_EQ(load16(field), static_cast<std::uint16_t>(~csum_fold(pseudo))) << "partial checksum";
      // What the device does: sum from the TCP header on, the pseudo-header sum already in place.
      store16(field, csum_fold(csum_add(0, p.data() + meta.l3_len, ip->transport.size())));
    }
    auto ip = parse_ip(p);
    EXPECT_TRUE(ip) << "unparsable packet out";
    if (ip && ip->proto == kProtoTCP) {
      auto t = parse_tcp(*ip);
      EXPECT_TRUE(t) << "bad TCP checksum out";
      if (t) {
        Seg s{t->seq, t->ack, t->wnd, t->flags, t->mss, t->wscale,
              std::string(reinterpret_cast<const char*>(t->payload.data()), t->payload.size()),
              ip->src, ip->dst, t->src_port, t->dst_port, meta};
        out.push_back(std::move(s));
      }
    }
    stack.out().pop();
  }
  return out;
}

Seg Harness::take_one() {
  auto v = take();
  EXPECT_EQ(v.size(), 1u);
  if (v.size() != 1) {
    for (auto& s : v) ADD_FAILURE() << "got " << s.str();
  }
  return v.empty() ? Seg{} : v.front();
}

void Harness::expect_nothing() {
  auto v = take();
  for (auto& s : v) ADD_FAILURE() << "unexpected " << s.str();
}

std::uint32_t Harness::establish(std::uint16_t mss, int wscale, std::uint32_t wnd) {
  send(tcpflag::SYN, 1000, 0, "", wnd, mss, wscale);
  Seg synack = take_one();
  EXPECT_EQ(synack.flags, tcpflag::SYN | tcpflag::ACK);
  send(tcpflag::ACK, 1001, synack.seq + 1, "", wnd);
  EXPECT_EQ(events.established, 1);
  return synack.seq + 1;
}

}  // namespace tw::netstack::testing
