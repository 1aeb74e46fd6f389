// Packet-in/packet-out tests of the TCP state machine, on a fake clock.
#include <gtest/gtest.h>

#include "core/internal/netstack/test_harness.h"

namespace tw::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using namespace tcpflag;

TEST(Listen, SynIsAnsweredFromTheDialledAddressWithOptions) {
  Harness h;
  h.send(SYN, 1000, 0, "", 65535, 1460, 7);
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].flow.local.to_string(), "198.18.0.2");
  EXPECT_EQ(h.requests[0].flow.remote.to_string(), "192.168.1.50");
  EXPECT_EQ(h.requests[0].flow.local_port, 443);
  auto s = h.take_one();
  EXPECT_EQ(s.flags, SYN | ACK);
  EXPECT_EQ(s.src.to_string(), "198.18.0.2");
  EXPECT_EQ(s.dst.to_string(), "192.168.1.50");
  EXPECT_EQ(s.sport, 443);
  EXPECT_EQ(s.seq, 5000u);
  EXPECT_EQ(s.ack, 1001u);
  EXPECT_EQ(s.mss, 1460);
  EXPECT_EQ(s.wscale, 3);  // 256 KiB of receive buffer
  h.send(ACK, 1001, 5001);
  EXPECT_EQ(h.events.established, 1);
  EXPECT_EQ(h.conn().state(), TcpState::Established);
  EXPECT_EQ(h.stack.in_flight(), 0u);
}

TEST(Listen, NoWindowScaleUnlessThePeerOffersIt) {
  Harness h;
  h.send(SYN, 1000, 0, "", 65535, 1460);
  auto s = h.take_one();
  EXPECT_EQ(s.wscale, -1);
  EXPECT_EQ(s.wnd, 65535u);
}

TEST(Listen, RefusedAndStraySegmentsGetResets) {
  Harness h;
  h.accept = false;
  h.send(SYN, 1000, 0);
  auto r = h.take_one();
  EXPECT_EQ(r.flags, RST | ACK);
  EXPECT_EQ(r.ack, 1001u);
  EXPECT_EQ(h.stack.connections(), 0u);

  h.send(ACK, 7, 12345);  // no such connection
  r = h.take_one();
  EXPECT_EQ(r.flags, RST);
  EXPECT_EQ(r.seq, 12345u);

  h.send(RST, 7, 0);  // a reset is never answered
  h.expect_nothing();
}

TEST(Listen, SynFloodBeyondTheLimitIsDropped) {
  StackOptions o;
  o.max_in_flight = 2048;
  Harness h(o);
  for (int i = 0; i < 2049; ++i) {
    h.phone_port = static_cast<std::uint16_t>(10000 + i);
    h.send(SYN, 1000, 0, "", 65535, 0, -1, false);
    if (h.stack.out().size() > 512) h.take();
  }
  h.take();
  EXPECT_EQ(h.stack.in_flight(), 2048u);
  EXPECT_EQ(h.stack.stats().syn_dropped, 1u);
  // Completing one handshake makes room for one more.
  h.phone_port = 10000;
  h.send(ACK, 1001, 5001);
  h.phone_port = 20000;
  h.send(SYN, 1000, 0);
  EXPECT_EQ(h.take_one().flags, SYN | ACK);
}

TEST(Listen, SynAckIsRetransmittedThenGivenUp) {
  Harness h;
  h.send(SYN, 1000, 0);
  h.take();
  h.send(SYN, 1000, 0);  // the phone retransmits its SYN
  EXPECT_EQ(h.take_one().flags, SYN | ACK);
  Duration rto = 1s;
  for (int i = 0; i < 5; ++i) {
    rto *= 2;
    h.advance(rto + 20ms);
    EXPECT_EQ(h.take_one().flags, SYN | ACK) << i;
  }
  h.advance(200s);
  h.expect_nothing();
  EXPECT_EQ(h.stack.connections(), 0u);
  EXPECT_EQ(h.stack.in_flight(), 0u);
  EXPECT_EQ(h.events.closed, 1);
}

TEST(Receive, InOrderDataIsAcknowledgedOncePerBatch) {
  Harness h;
  std::uint32_t iss = h.establish();
  h.send(ACK | PSH, 1001, iss, "hello ", 65535, 0, -1, false);
  h.send(ACK | PSH, 1007, iss, "world", 65535, 0, -1, false);
  h.stack.flush(h.now);
  auto a = h.take_one();
  EXPECT_EQ(a.ack, 1012u);
  EXPECT_EQ(a.wnd, 65535u);  // no scaling: the window field is capped
  std::string buf(11, '\0');
  EXPECT_EQ(h.conn().read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()}), 11u);
  EXPECT_EQ(buf, "hello world");
}

TEST(Receive, OutOfOrderDuplicateAndOverlappingSegments) {
  Harness h;
  std::uint32_t iss = h.establish();
  h.events.auto_read = true;
  h.send(ACK, 1006, iss, "world");  // a hole at 1001
  auto dup = h.take_one();
  EXPECT_EQ(dup.ack, 1001u);
  EXPECT_EQ(h.events.got, "");
  h.send(ACK, 1011, iss, "!!");
  EXPECT_EQ(h.take_one().ack, 1001u);
  h.send(ACK, 1001, iss, "hello");  // fills the hole: everything is acknowledged at once
  EXPECT_EQ(h.take_one().ack, 1013u);
  EXPECT_EQ(h.events.got, "helloworld!!");
  h.send(ACK, 1001, iss, "hello");  // an old duplicate
  EXPECT_EQ(h.take_one().ack, 1013u);
  h.send(ACK, 1010, iss, "d!!more");  // overlaps old bytes
  h.take();
  EXPECT_EQ(h.events.got, "helloworld!!more");
}

TEST(Receive, WindowClosesWhenTheReaderLagsAndReopens) {
  StackOptions o;
  o.rcv_buffer = 4000;
  Harness h(o);
  std::uint32_t iss = h.establish(1000);
  std::string k(1000, 'x');
  for (std::uint32_t i = 0; i < 4; ++i) h.send(ACK, 1001 + i * 1000, iss, k, 65535, 0, -1, false);
  h.stack.flush(h.now);
  auto a = h.take_one();
  EXPECT_EQ(a.ack, 5001u);
  EXPECT_EQ(a.wnd, 0u);
  h.send(ACK, 5001, iss, "more");  // beyond the closed window: not taken, re-acknowledged
  EXPECT_EQ(h.take_one().ack, 5001u);
  std::vector<std::uint8_t> buf(3000);
  h.conn().read(buf);
  h.stack.flush(h.now);
  auto upd = h.take_one();
  EXPECT_EQ(upd.ack, 5001u);
  EXPECT_EQ(upd.wnd, 3000u);
}

TEST(Send, SegmentsFollowMssAndTheInitialWindow) {
  Harness h;
  std::uint32_t iss = h.establish(1000);
  h.write(std::string(25000, 'a'));
  auto v = h.take();
  ASSERT_EQ(v.size(), 10u);  // initial window: ten segments
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].seq, iss + i * 1000);
    EXPECT_EQ(v[i].data.size(), 1000u);
  }
  // Slow start counts every acknowledged byte, however few the ACKs: one ACK for five segments
  // frees five and grows the window by five.
  h.send(ACK, 1001, iss + 5000);
  auto more = h.take();
  ASSERT_EQ(more.size(), 10u);
  EXPECT_EQ(more.front().seq, iss + 10000);
  h.send(ACK, 1001, iss + 15000);
  EXPECT_EQ(h.take().size(), 5u);  // the rest of what was written
  EXPECT_EQ(h.events.writable, 2);
}

TEST(Send, PeerWindowLimitsAndScalingApplies) {
  Harness h;
  std::uint32_t iss = h.establish(1000, 2, 1000);  // 1000 << 2 = 4000 bytes
  h.write(std::string(10000, 'b'));
  auto v = h.take();
  ASSERT_EQ(v.size(), 4u);
  h.send(ACK, 1001, iss + 4000, "", 500);  // 2000 bytes
  EXPECT_EQ(h.take().size(), 2u);
}

TEST(Retransmit, TimeoutBacksOffAndCollapsesTheWindow) {
  Harness h;
  std::uint32_t iss = h.establish(1000);
  h.write(std::string(3000, 'c'));
  EXPECT_EQ(h.take().size(), 3u);
  // The handshake took no time on the fake clock, so the RTO is at its 200 ms floor.
  h.advance(150ms);
  h.expect_nothing();
  h.advance(70ms);
  auto r = h.take_one();
  EXPECT_EQ(r.seq, iss);
  EXPECT_EQ(r.data.size(), 1000u);
  h.advance(300ms);  // backed off to twice the RTO
  h.expect_nothing();
  h.advance(150ms);
  EXPECT_EQ(h.take_one().seq, iss);
  // An ACK for the first segment: slow start again from one segment.
  h.send(ACK, 1001, iss + 1000);
  auto v = h.take();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].seq, iss + 1000);
}

TEST(Retransmit, ThreeDuplicateAcksRetransmitAtOnce) {
  Harness h;
  std::uint32_t iss = h.establish(1000);
  h.write(std::string(8000, 'd'));
  EXPECT_EQ(h.take().size(), 8u);
  h.send(ACK, 1001, iss + 1000);
  h.take();
  for (int i = 0; i < 2; ++i) {
    h.send(ACK, 1001, iss + 1000);
    h.expect_nothing();
  }
  h.send(ACK, 1001, iss + 1000);
  auto v = h.take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].seq, iss + 1000);  // the lost segment, long before the RTO
  EXPECT_GE(h.stack.stats().retransmits, 1u);
}

// A retransmission covers only bytes that were sent: were it to reach beyond, the peer's ACK for
// them would look like one for data never sent and be ignored, and the connection would stall.
TEST(Retransmit, FastRetransmitStaysWithinWhatWasSent) {
  Harness h;
  std::uint32_t iss = h.establish(1000, -1, 600);  // the peer's window holds 600 bytes
  h.write(std::string(5000, 'e'));
  auto first = h.take_one();
  EXPECT_EQ(first.data.size(), 600u);
  for (int i = 0; i < 3; ++i) h.send(ACK, 1001, iss, "", 600);  // window updates count as duplicates
  auto rtx = h.take_one();
  EXPECT_EQ(rtx.seq, iss);
  EXPECT_EQ(rtx.data.size(), 600u);
  h.send(ACK, 1001, iss + 600, "", 600);  // everything sent is in
  auto next = h.take_one();
  EXPECT_EQ(next.seq, iss + 600);  // and acknowledged: the stream goes on
  EXPECT_EQ(next.data.size(), 600u);
}

TEST(Retransmit, ManyTimeoutsResetTheConnection) {
  StackOptions o;
  o.max_retries = 3;
  Harness h(o);
  h.establish();
  h.write("x");
  h.take();
  for (int i = 0; i < 10; ++i) h.advance(60s);
  auto v = h.take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().flags & RST, RST);
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_TRUE(h.events.reset);
}

TEST(ZeroWindow, ProbesThenResumes) {
  Harness h;
  std::uint32_t iss = h.establish(1000, -1, 0);
  h.write("abcdef");
  h.expect_nothing();
  h.advance(250ms);
  auto probe = h.take_one();
  EXPECT_EQ(probe.seq, iss);
  EXPECT_EQ(probe.data, "a");
  h.send(ACK, 1001, iss, "", 0);  // still closed
  h.advance(450ms);
  EXPECT_EQ(h.take_one().data.size(), 1u);
  h.send(ACK, 1001, iss + 1, "", 1000);  // the probe byte got in and the window opened
  auto rest = h.take_one();
  EXPECT_EQ(rest.seq, iss + 1);
  EXPECT_EQ(rest.data, "bcdef");
}

TEST(Close, PeerClosesFirstThenWe) {
  Harness h;
  std::uint32_t iss = h.establish();
  h.send(ACK | FIN, 1001, iss, "bye");
  EXPECT_EQ(h.take_one().ack, 1005u);
  EXPECT_EQ(h.conn().state(), TcpState::CloseWait);
  std::vector<std::uint8_t> buf(3);
  h.conn().read(buf);
  EXPECT_TRUE(h.conn().read_eof());
  h.write("answer");  // half-closed: we can still send
  h.conn().shutdown_write();
  auto v = h.take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().flags & FIN, FIN);
  EXPECT_EQ(h.conn().state(), TcpState::LastAck);
  h.send(ACK, 1005, iss + 7);
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_FALSE(h.events.reset);
  EXPECT_EQ(h.stack.connections(), 0u);
}

TEST(Close, WeCloseFirstThenTimeWait) {
  StackOptions o;
  o.time_wait = 10s;
  Harness h(o);
  std::uint32_t iss = h.establish();
  h.conn().shutdown_write();
  auto fin = h.take_one();
  EXPECT_EQ(fin.flags, ACK | FIN);
  EXPECT_EQ(h.conn().state(), TcpState::FinWait1);
  h.send(ACK, 1001, iss + 1);
  EXPECT_EQ(h.conn().state(), TcpState::FinWait2);
  h.send(ACK, 1001, iss + 1, "late data");  // the phone may still send
  h.take();
  EXPECT_EQ(h.conn().readable(), 9u);
  h.send(ACK | FIN, 1010, iss + 1);
  EXPECT_EQ(h.take_one().ack, 1011u);
  EXPECT_EQ(h.conn().state(), TcpState::TimeWait);
  EXPECT_EQ(h.events.closed, 0);  // the reader has not taken the data yet
  std::vector<std::uint8_t> buf(9);
  h.conn().read(buf);
  EXPECT_EQ(h.events.closed, 1);
  h.send(ACK | FIN, 1010, iss + 1);  // a retransmitted FIN is acknowledged again
  EXPECT_EQ(h.take_one().ack, 1011u);
  h.advance(11s);
  EXPECT_EQ(h.stack.connections(), 0u);
}

TEST(Close, SimultaneousClose) {
  Harness h;
  std::uint32_t iss = h.establish();
  h.conn().shutdown_write();
  h.take();
  h.send(ACK | FIN, 1001, iss);  // FIN crossing ours, not yet acknowledging it
  EXPECT_EQ(h.conn().state(), TcpState::Closing);
  h.take();
  h.send(ACK, 1002, iss + 1);
  EXPECT_EQ(h.stack.connections(), 1u);  // in TIME-WAIT
  EXPECT_EQ(h.events.closed, 1);
}

TEST(Reset, InEachState) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(Harness&)> setup;  // returns the phone's next sequence number
  } cases[] = {
      {"syn-received", [](Harness& h) { h.send(SYN, 1000, 0); h.take(); return 1001u; }},
      {"established", [](Harness& h) { h.establish(); return 1001u; }},
      {"close-wait", [](Harness& h) { auto iss = h.establish(); h.send(ACK | FIN, 1001, iss); h.take(); return 1002u; }},
      {"fin-wait-1", [](Harness& h) { h.establish(); h.conn().shutdown_write(); h.take(); return 1001u; }},
      {"fin-wait-2", [](Harness& h) { auto iss = h.establish(); h.conn().shutdown_write(); h.take();
                                      h.send(ACK, 1001, iss + 1); return 1001u; }},
  };
  for (const auto& c : cases) {
    Harness h;
    std::uint32_t next = c.setup(h);
    // A reset inside the window but not at the expected number only draws a challenge ACK.
    h.send(RST, next + 100, 0);
    EXPECT_EQ(h.stack.connections(), 1u) << c.name;
    EXPECT_EQ(h.take_one().ack, next) << c.name;
    h.send(RST, next, 0);
    h.expect_nothing();
    EXPECT_EQ(h.stack.connections(), 0u) << c.name;
    EXPECT_EQ(h.events.closed, 1) << c.name;
    EXPECT_TRUE(h.events.reset) << c.name;
  }
}

TEST(Abort, SendsResetAndForgets) {
  Harness h;
  std::uint32_t iss = h.establish();
  h.conn().abort();
  auto r = h.take_one();
  EXPECT_EQ(r.flags, RST | ACK);
  EXPECT_EQ(r.seq, iss);
  h.stack.flush(h.now);
  EXPECT_EQ(h.stack.connections(), 0u);
  EXPECT_EQ(h.events.closed, 0);  // the one who aborts is not called back
}

TEST(Reuse, NewSynEndsTimeWait) {
  Harness h;
  std::uint32_t iss = h.establish();
  h.conn().shutdown_write();
  h.take();
  h.send(ACK | FIN, 1001, iss + 1);
  h.take();
  h.send(SYN, 900000, 0);
  EXPECT_EQ(h.take_one().flags, SYN | ACK);
  EXPECT_EQ(h.requests.size(), 2u);
}

TEST(Ipv6, HandshakeAndData) {
  Harness h({}, true);
  std::uint32_t iss = h.establish(1400);
  h.send(ACK, 1001, iss, "v6");
  EXPECT_EQ(h.take_one().ack, 1003u);
  h.write("ok");
  auto s = h.take_one();
  EXPECT_EQ(s.data, "ok");
  EXPECT_TRUE(s.src.v6);
}

TEST(OtherProtocols, EchoAndPortUnreachable) {
  Harness h;
  // ICMP echo request to the fake address.
  std::uint8_t pkt[64] = {};
  std::uint8_t* icmp = pkt + 20;
  icmp[0] = 8;
  store16(icmp + 4, 0x1234);
  store16(icmp + 6, 1);
  std::memcpy(icmp + 8, "ping", 4);
  store16(icmp + 2, csum_fold(csum_add(0, icmp, 12)));
  write_ip_header(pkt, h.phone, h.fake, kProtoICMP, 12, 1);
  h.stack.inject({pkt, 32}, h.now);
  ASSERT_EQ(h.stack.out().size(), 1u);
  auto ip = parse_ip(h.stack.out().front());
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src, h.fake);
  EXPECT_EQ(ip->transport[0], 0);  // echo reply
  EXPECT_EQ(csum_fold(csum_add(0, ip->transport.data(), ip->transport.size())), 0);
  EXPECT_EQ(std::memcmp(ip->transport.data() + 8, "ping", 4), 0);
  h.stack.out().pop();

  // A UDP datagram (QUIC) gets port-unreachable quoting its header.
  std::uint8_t udp[48] = {};
  std::uint8_t* u = udp + 20;
  store16(u, 5353);
  store16(u + 2, 443);
  store16(u + 4, 12);
  write_ip_header(udp, h.phone, h.fake, kProtoUDP, 12, 7);
  h.stack.inject({udp, 32}, h.now);
  ASSERT_EQ(h.stack.out().size(), 1u);
  ip = parse_ip(h.stack.out().front());
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->proto, kProtoICMP);
  EXPECT_EQ(ip->transport[0], 3);
  EXPECT_EQ(ip->transport[1], 3);
  EXPECT_EQ(load16(ip->transport.data() + 8 + 20 + 2), 443);  // the quoted UDP header
  EXPECT_EQ(csum_fold(csum_add(0, ip->transport.data(), ip->transport.size())), 0);
}

TEST(CloseAll, ResetsEveryConnection) {
  Harness h;
  h.establish();
  h.stack.close_all();
  EXPECT_EQ(h.take_one().flags & RST, RST);
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_EQ(h.stack.connections(), 0u);
}

}  // namespace
}  // namespace tw::netstack

namespace tw::netstack {
namespace {

// A timer due part-way through a tick fires at that tick's end, not a wheel turn later.
TEST(Timers, FireOnTimeWhenDrivenTickByTick) {
  Harness h;
  h.now += std::chrono::microseconds(4321);  // off the tick grid
  h.establish(1000);
  h.write("x");
  h.take();
  auto start = h.now;
  while (h.stack.out().empty() && h.now - start < 10s) {
    h.now += 10ms;
    if (h.stack.next_timer() <= h.now) h.stack.on_timer(h.now);
    h.stack.flush(h.now);
  }
  EXPECT_LE(h.now - start, 230ms);
  EXPECT_EQ(h.take_one().data, "x");
}

}  // namespace
}  // namespace tw::netstack

namespace tw::netstack {
namespace {

// A full device queue holds senders back instead of costing them their own segments.
TEST(OutQueue, FullQueueHoldsSendersBack) {
  StackOptions o;
  o.out_queue = 4;
  Harness h(o);
  std::uint32_t iss = h.establish(1000);
  h.write(std::string(8000, 'q'));
  auto first = h.take();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(h.stack.stats().dropped_out, 0u);
  EXPECT_TRUE(h.stack.output_waiting());
  h.stack.resume_output(h.now);
  auto next = h.take();
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[0].seq, iss + 4000);
  EXPECT_EQ(h.stack.stats().retransmits, 0u);
}

// Data never takes the last slots: the ACK that the phone's data asks for still goes out.
TEST(OutQueue, DataLeavesRoomForAcks) {
  for (bool offload : {false, true}) {
    StackOptions o;
    o.out_queue = 16;
    o.offload = offload;
    o.out_bytes = offload ? 12800 : 16 * 1600;  // super-segments of at most 11000 bytes
    Harness h(o);
    std::uint32_t iss = h.establish(1000, 7);
    h.write(std::string(100000, 'q'));
    h.take();
    h.send(ACK, 1001, iss + 10000);  // cwnd 20000: more than the queue takes
    ASSERT_TRUE(h.stack.output_waiting()) << offload;
    h.send(ACK | PSH, 1001, iss + 10000, "hi");
    auto v = h.take();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v.back().ack, 1003u) << offload;
    EXPECT_TRUE(v.back().data.empty()) << offload;
    EXPECT_EQ(h.stack.stats().dropped_out, 0u) << offload;
  }
}

}  // namespace
}  // namespace tw::netstack
