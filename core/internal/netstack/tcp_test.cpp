// Packet-in/packet-out tests of the TCP state machine, on a fake clock.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/internal/netstack/testing/stack_driver.h"

namespace tw::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using namespace tcpflag;

TEST(Listen, SynIsAnsweredFromTheDialledAddressWithOptions) {
  Harness h;
  h.Send({.flags = kSyn, .seq = 1000, .mss = 1460, .wscale = 7});
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].flow.local.ToString(), "198.18.0.2");
  EXPECT_EQ(h.requests[0].flow.remote.ToString(), "192.168.1.50");
  EXPECT_EQ(h.requests[0].flow.local_port, 443);
  auto s = h.ExpectRecv({.flags = kSyn | kAck});
  EXPECT_EQ(s.src.ToString(), "198.18.0.2");
  EXPECT_EQ(s.dst.ToString(), "192.168.1.50");
  EXPECT_EQ(s.sport, 443);
  EXPECT_EQ(s.seq, 5000u);
  EXPECT_EQ(s.ack, 1001u);
  EXPECT_EQ(s.mss, 1460);
  EXPECT_EQ(s.wscale, 3);  // 256 KiB of receive buffer
  h.Send({.ack = 5001});
  EXPECT_EQ(h.events.established, 1);
  EXPECT_EQ(h.Conn().State(), TcpState::kEstablished);
  EXPECT_EQ(h.stack.InFlight(), 0u);
}

TEST(Listen, NoWindowScaleUnlessThePeerOffersIt) {
  Harness h;
  h.Send({.flags = kSyn, .seq = 1000, .mss = 1460});
  h.ExpectRecv({.wnd = 65535u, .wscale = -1});
}

TEST(Listen, RefusedAndStraySegmentsGetResets) {
  Harness h;
  h.accept = false;
  h.Send({.flags = kSyn, .seq = 1000});
  auto r = h.ExpectRecv({.flags = kRst | kAck, .ack = 1001u});
  EXPECT_EQ(h.stack.Connections(), 0u);

  h.Send({.seq = 7, .ack = 12345});  // no such connection
  r = h.ExpectRecv({.flags = kRst, .seq = 12345u});

  h.Send({.flags = kRst, .seq = 7});  // a reset is never answered
  h.ExpectNothing();
}

TEST(Listen, SynFloodBeyondTheLimitIsDropped) {
  StackOptions o;
  o.max_in_flight = 2048;
  o.max_in_flight_per_source = 2048;  // the global limit, from one source
  Harness h(o);
  for (int i = 0; i < 2049; ++i) {
    h.phone_port = static_cast<std::uint16_t>(10000 + i);
    h.SendUnflushed({.flags = kSyn, .seq = 1000});
    if (h.stack.Out().size() > 512) h.Take();
  }
  h.Take();
  EXPECT_EQ(h.stack.InFlight(), 2048u);
  EXPECT_EQ(h.stack.Stats().syn_dropped, 1u);
  // Completing one handshake makes room for one more.
  h.phone_port = 10000;
  h.Send({.ack = 5001});
  h.phone_port = 20000;
  h.Send({.flags = kSyn, .seq = 1000});
  h.ExpectRecv({.flags = kSyn | kAck});
}

TEST(Listen, OneSourceCannotTakeEveryHalfOpenPlace) {
  StackOptions o;
  o.max_in_flight = 8;
  o.max_in_flight_per_source = 3;
  Harness h(o);
  Addr spoofer = h.phone;
  for (int i = 0; i < 4; ++i) {
    h.phone_port = static_cast<std::uint16_t>(10000 + i);
    h.Send({.flags = kSyn, .seq = 1000});
  }
  EXPECT_EQ(h.Take().size(), 3u);  // the fourth SYN is dropped, unanswered
  EXPECT_EQ(h.stack.InFlightFrom(spoofer), 3u);
  EXPECT_EQ(h.stack.Stats().syn_dropped_source, 1u);
  // Another phone still gets in.
  h.phone = Addr::V4(0xC0A80133);
  h.phone_port = 10000;
  h.Send({.flags = kSyn, .seq = 1000});
  h.ExpectRecv({.flags = kSyn | kAck});
  // A completed handshake frees its source's place; so does one given up.
  h.phone = spoofer;
  h.Send({.ack = 5001});
  EXPECT_EQ(h.stack.InFlightFrom(spoofer), 2u);
  h.phone_port = 10010;
  h.Send({.flags = kSyn, .seq = 1000});
  h.ExpectRecv({.flags = kSyn | kAck});
  for (int i = 0; i < 60; ++i) h.Advance(10s);
  EXPECT_EQ(h.stack.InFlightFrom(spoofer), 0u);
  EXPECT_EQ(h.stack.InFlight(), 0u);
}

TEST(Listen, ALanePhonesBurstIsAnsweredWhileStrangersKeepTheirBound) {
  Harness h;  // the default bounds
  Addr lane = h.phone;
  std::map<std::string, int> dropped;
  h.stack.SetLaneSource([&](const Addr& a) { return a == lane; });
  h.stack.SetSynDropped([&](const Addr& a) { ++dropped[a.ToString()]; });
  // Sends `n` SYNs from `from` in one batch; returns how many were answered.
  auto burst = [&](Addr from, int n, int first_port) {
    h.phone = from;
    std::size_t answered = 0;
    for (int i = 0; i < n; ++i) {
      h.phone_port = static_cast<std::uint16_t>(first_port + i);
      h.SendUnflushed({.flags = kSyn, .seq = 1000});
      if (h.stack.Out().size() > 512) answered += h.Take().size();
    }
    h.stack.Flush(h.now);
    return answered + h.Take().size();
  };
  EXPECT_EQ(burst(lane, 1000, 10000), 1000u);
  EXPECT_EQ(h.stack.InFlightFrom(lane), 1000u);
  EXPECT_EQ(h.stack.Stats().syn_dropped, 0u);
  EXPECT_TRUE(dropped.empty());

  // A stranger keeps the low bound, and strangers together keep theirs.
  Addr stranger = Addr::V4(0xC0A80160);
  EXPECT_EQ(burst(stranger, 300, 10000), 256u);
  EXPECT_EQ(dropped[stranger.ToString()], 44);
  for (std::uint32_t i = 1; i < 8; ++i) EXPECT_EQ(burst(Addr::V4(0xC0A80160 + i), 256, 10000), 256u) << i;
  Addr late = Addr::V4(0xC0A80170);
  EXPECT_EQ(burst(late, 1, 10000), 0u);
  EXPECT_EQ(dropped[late.ToString()], 1);
  EXPECT_EQ(h.stack.Stats().syn_dropped, 45u);
  EXPECT_EQ(h.stack.Stats().syn_dropped_source, 44u);
  EXPECT_FALSE(dropped.contains(lane.ToString()));

  // The lane phone still gets in beyond them, up to its own bound.
  EXPECT_EQ(burst(lane, 1100, 20000), 1048u);
  EXPECT_EQ(dropped[lane.ToString()], 52);
  // Given-up handshakes free the strangers' places.
  for (int i = 0; i < 60; ++i) {
    h.Advance(10s);
    h.Take();
  }
  EXPECT_EQ(h.stack.InFlight(), 0u);
  EXPECT_EQ(burst(late, 1, 10000), 1u);
}

TEST(Listen, SynAckIsRetransmittedThenGivenUp) {
  Harness h;
  h.Send({.flags = kSyn, .seq = 1000});
  h.Take();
  h.Send({.flags = kSyn, .seq = 1000});  // the phone retransmits its SYN
  h.ExpectRecv({.flags = kSyn | kAck});
  Duration rto = 1s;
  for (int i = 0; i < 5; ++i) {
    rto *= 2;
    h.Advance(rto + 20ms);
    EXPECT_EQ(h.TakeOne().flags, kSyn | kAck) << i;
  }
  h.Advance(200s);
  h.ExpectNothing();
  EXPECT_EQ(h.stack.Connections(), 0u);
  EXPECT_EQ(h.stack.InFlight(), 0u);
  EXPECT_EQ(h.events.closed, 1);
}

TEST(Receive, InOrderDataIsAcknowledgedOncePerBatch) {
  Harness h;
  std::uint32_t iss = h.Establish();
  h.SendUnflushed({.flags = kAck | kPsh, .ack = iss, .data = "hello "});
  h.SendUnflushed({.flags = kAck | kPsh, .seq = 1007, .ack = iss, .data = "world"});
  h.stack.Flush(h.now);
  auto a = h.ExpectRecv({.ack = 1012u});
  EXPECT_EQ(a.wnd, 65535u);  // no scaling: the window field is capped
  std::string buf(11, '\0');
  EXPECT_EQ(h.Conn().Read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()}), 11u);
  EXPECT_EQ(buf, "hello world");
}

TEST(Receive, OutOfOrderDuplicateAndOverlappingSegments) {
  Harness h;
  std::uint32_t iss = h.Establish();
  h.events.auto_read = true;
  h.Send({.seq = 1006, .ack = iss, .data = "world"});  // a hole at 1001
  h.ExpectRecv({.ack = 1001u});
  EXPECT_EQ(h.events.got, "");
  h.Send({.seq = 1011, .ack = iss, .data = "!!"});
  h.ExpectRecv({.ack = 1001u});
  h.Send({.ack = iss, .data = "hello"});  // fills the hole: everything is acknowledged at once
  h.ExpectRecv({.ack = 1013u});
  EXPECT_EQ(h.events.got, "helloworld!!");
  h.Send({.ack = iss, .data = "hello"});  // an old duplicate
  h.ExpectRecv({.ack = 1013u});
  h.Send({.seq = 1010, .ack = iss, .data = "d!!more"});  // overlaps old bytes
  h.Take();
  EXPECT_EQ(h.events.got, "helloworld!!more");
}

TEST(Receive, WindowClosesWhenTheReaderLagsAndReopens) {
  StackOptions o;
  o.rcv_buffer = 4000;
  Harness h(o);
  std::uint32_t iss = h.Establish(1000);
  std::string k(1000, 'x');
  for (std::uint32_t i = 0; i < 4; ++i) h.SendUnflushed({.seq = 1001 + i * 1000, .ack = iss, .data = k});
  h.stack.Flush(h.now);
  h.ExpectRecv({.ack = 5001u, .wnd = 0u});
  h.Send({.seq = 5001, .ack = iss, .data = "more"});  // beyond the closed window: not taken, re-acknowledged
  h.ExpectRecv({.ack = 5001u});
  std::vector<std::uint8_t> buf(3000);
  h.Conn().Read(buf);
  h.stack.Flush(h.now);
  h.ExpectRecv({.ack = 5001u, .wnd = 3000u});
}

TEST(Send, SegmentsFollowMssAndTheInitialWindow) {
  Harness h;
  std::uint32_t iss = h.Establish(1000);
  h.Write(std::string(25000, 'a'));
  auto v = h.Take();
  ASSERT_EQ(v.size(), 10u);  // initial window: ten segments
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].seq, iss + i * 1000);
    EXPECT_EQ(v[i].data.size(), 1000u);
  }
  // Slow start counts every acknowledged byte, however few the ACKs: one ACK for five segments
  // frees five and grows the window by five.
  h.Send({.ack = iss + 5000});
  auto more = h.Take();
  ASSERT_EQ(more.size(), 10u);
  EXPECT_EQ(more.front().seq, iss + 10000);
  h.Send({.ack = iss + 15000});
  EXPECT_EQ(h.Take().size(), 5u);  // the rest of what was written
  EXPECT_EQ(h.events.writable, 2);
}

TEST(Send, PeerWindowLimitsAndScalingApplies) {
  Harness h;
  std::uint32_t iss = h.Establish(1000, 2, 1000);  // 1000 << 2 = 4000 bytes
  h.Write(std::string(10000, 'b'));
  auto v = h.Take();
  ASSERT_EQ(v.size(), 4u);
  h.Send({.ack = iss + 4000, .wnd = 500});  // 2000 bytes
  EXPECT_EQ(h.Take().size(), 2u);
}

TEST(Retransmit, TimeoutBacksOffAndCollapsesTheWindow) {
  Harness h;
  std::uint32_t iss = h.Establish(1000);
  h.Write(std::string(3000, 'c'));
  EXPECT_EQ(h.Take().size(), 3u);
  // The handshake took no time on the fake clock, so the RTO is at its 200 ms floor.
  h.Advance(150ms);
  h.ExpectNothing();
  h.Advance(70ms);
  h.ExpectRecv({.seq = iss, .len = 1000u});
  h.Advance(300ms);  // backed off to twice the RTO
  h.ExpectNothing();
  h.Advance(150ms);
  h.ExpectRecv({.seq = iss});
  // An ACK for the first segment: slow start again from one segment.
  h.Send({.ack = iss + 1000});
  auto v = h.Take();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].seq, iss + 1000);
}

TEST(Retransmit, ThreeDuplicateAcksRetransmitAtOnce) {
  Harness h;
  std::uint32_t iss = h.Establish(1000);
  h.Write(std::string(8000, 'd'));
  EXPECT_EQ(h.Take().size(), 8u);
  h.Send({.ack = iss + 1000});
  h.Take();
  for (int i = 0; i < 2; ++i) {
    h.Send({.ack = iss + 1000});
    h.ExpectNothing();
  }
  h.Send({.ack = iss + 1000});
  auto v = h.Take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v[0].seq, iss + 1000);  // the lost segment, long before the RTO
  EXPECT_GE(h.stack.Stats().retransmits, 1u);
}

// A retransmission covers only bytes that were sent: were it to reach beyond, the peer's ACK for
// them would look like one for data never sent and be ignored, and the connection would stall.
TEST(Retransmit, FastRetransmitStaysWithinWhatWasSent) {
  Harness h;
  std::uint32_t iss = h.Establish(1000, -1, 600);  // the peer's window holds 600 bytes
  h.Write(std::string(5000, 'e'));
  h.ExpectRecv({.len = 600u});
  for (int i = 0; i < 3; ++i) h.Send({.ack = iss, .wnd = 600});  // window updates count as duplicates
  h.ExpectRecv({.seq = iss, .len = 600u});
  h.Send({.ack = iss + 600, .wnd = 600});  // everything sent is in
  auto next = h.TakeOne();
  EXPECT_EQ(next.seq, iss + 600);  // and acknowledged: the stream goes on
  EXPECT_EQ(next.data.size(), 600u);
}

TEST(Retransmit, ManyTimeoutsResetTheConnection) {
  StackOptions o;
  o.max_retries = 3;
  Harness h(o);
  h.Establish();
  h.Write("x");
  h.Take();
  for (int i = 0; i < 10; ++i) h.Advance(60s);
  auto v = h.Take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().flags & kRst, kRst);
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_TRUE(h.events.reset);
}

TEST(ZeroWindow, ProbesThenResumes) {
  Harness h;
  std::uint32_t iss = h.Establish(1000, -1, 0);
  h.Write("abcdef");
  h.ExpectNothing();
  h.Advance(250ms);
  auto probe = h.ExpectRecv({.seq = iss, .data = "a"});
  h.Send({.ack = iss, .wnd = 0});  // still closed
  h.Advance(450ms);
  EXPECT_EQ(h.TakeOne().data.size(), 1u);
  h.Send({.ack = iss + 1, .wnd = 1000});  // the probe byte got in and the window opened
  h.ExpectRecv({.seq = iss + 1, .data = "bcdef"});
}

TEST(ZeroWindow, AnsweredProbesGoOnPastMaxRetriesAndSilenceEndsThem) {
  StackOptions o;
  o.max_retries = 3;
  o.max_rto = 5s;
  Harness h(o);
  std::uint32_t iss = h.Establish(1000, -1, 0);
  h.Write("abcdef");
  // A phone that stops reading for ten minutes but answers every probe keeps its connection, and
  // the probes come at most max_rto apart.
  Instant last = h.now;
  int probes = 0;
  while (h.now - last < 10min + 1s && h.now < Instant{} + 1h + 11min) {
    h.Advance(100ms);
    for (const auto& s : h.Take()) {
      ASSERT_EQ(s.flags & kRst, 0) << "probe " << probes << " at " << (h.now - last) / 1ms << " ms";
      EXPECT_EQ(s.seq, iss);
      EXPECT_EQ(s.data, "a");
      ++probes;
      h.Send({.ack = iss, .wnd = 0});
    }
  }
  EXPECT_GT(probes, 100);  // ten minutes at no more than 5 s apart
  EXPECT_EQ(h.events.closed, 0);
  EXPECT_EQ(h.stack.Connections(), 1u);

  // The window opens with the probe byte taken: the rest goes out.
  h.Send({.ack = iss + 1, .wnd = 1000});
  auto rest = h.Take();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().data, "bcdef");

  // A phone that stops answering is given up after max_retries probes.
  h.Send({.ack = iss + 6, .wnd = 0});
  h.Write("more");
  for (int i = 0; i < 60; ++i) h.Advance(1s);
  auto v = h.Take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().flags & kRst, kRst);
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_TRUE(h.events.reset);
}

TEST(Close, PeerClosesFirstThenWe) {
  Harness h;
  std::uint32_t iss = h.Establish();
  h.Send({.flags = kAck | kFin, .ack = iss, .data = "bye"});
  h.ExpectNothing();  // the FIN's ACK waits for our answer
  EXPECT_EQ(h.Conn().State(), TcpState::kCloseWait);
  std::vector<std::uint8_t> buf(3);
  h.Conn().Read(buf);
  EXPECT_TRUE(h.Conn().ReadEof());
  h.Write("answer");  // half-closed: we can still send
  h.Conn().ShutdownWrite();
  auto v = h.Take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.front().data, "answer");
  EXPECT_EQ(v.front().ack, 1005u);
  EXPECT_EQ(v.back().flags & kFin, kFin);
  EXPECT_EQ(h.Conn().State(), TcpState::kLastAck);
  h.Send({.seq = 1005, .ack = iss + 7});
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_FALSE(h.events.reset);
  EXPECT_EQ(h.stack.Connections(), 0u);
}

TEST(Close, HalfClosedByThePeerOutlivesLongSilenceThenAnswersAndCloses) {
  // The phone ended its side and waits: no timer of ours ends the connection while nothing is
  // outstanding, however long the answer takes.
  Harness h;
  std::uint32_t iss = h.Establish();
  h.Send({.flags = kAck | kFin, .ack = iss, .data = "ask"});
  std::vector<std::uint8_t> buf(3);
  h.Conn().Read(buf);
  ASSERT_TRUE(h.Conn().ReadEof());
  h.Advance(1s);
  h.ExpectRecv({.ack = 1005u});  // no answer came to carry the FIN's ACK
  for (int i = 0; i < 150; ++i) h.Advance(1s);
  h.ExpectNothing();
  EXPECT_EQ(h.Conn().State(), TcpState::kCloseWait);
  EXPECT_EQ(h.events.closed, 0);
  h.Write("late");
  h.Conn().ShutdownWrite();
  auto v = h.Take();
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.front().data, "late");
  EXPECT_EQ(v.back().flags & kFin, kFin);
  h.Send({.seq = 1005, .ack = iss + 5});
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_FALSE(h.events.reset);
  EXPECT_EQ(h.stack.Connections(), 0u);
}

TEST(Close, ThePeersFinIsAcknowledgedByOurNextSegmentOrAfterTheDelay) {
  // What follows the peer's FIN, and what we send: one segment that carries the ACK, or the ACK
  // alone once the delay is over; with no delay (or something of ours outstanding) at once.
  struct Case {
    const char* name;
    Duration delay;
    bool outstanding;  // our data is unacknowledged when the FIN comes
    Duration wait;     // before our own FIN; max: never
    std::vector<std::uint8_t> flags;
  };
  const Duration never = Duration::max();
  const Case cases[] = {
      {"our FIN at once carries it", 40ms, false, 0ms, {kAck | kFin}},
      {"our FIN within the delay", 40ms, false, 20ms, {kAck | kFin}},
      {"no FIN of ours: alone after the delay", 40ms, false, never, {kAck}},
      {"no delay", 0ms, false, 0ms, {kAck, kAck | kFin}},
      {"our data outstanding", 40ms, true, 0ms, {kAck, kAck | kFin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StackOptions o;
    o.fin_ack_delay = c.delay;
    Harness h(o);
    std::uint32_t iss = h.Establish();
    if (c.outstanding) {
      h.Write("hi");
      h.ExpectRecv({.seq = iss, .data = "hi"});
    }
    h.Send({.flags = kAck | kFin, .ack = iss, .data = "bye"});
    std::vector<testing::Seg> got;
    if (c.wait == never) {
      h.Advance(30ms);
      h.ExpectNothing();
      h.Advance(30ms);
    } else {
      if (c.wait > 0ms) h.Advance(c.wait);
      h.Conn().ShutdownWrite();
    }
    for (const auto& s : h.Take()) got.push_back(s);
    ASSERT_EQ(got.size(), c.flags.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].flags, c.flags[i]) << i;
      EXPECT_EQ(got[i].ack, 1005u) << i;
    }
    h.ExpectNothing();
  }
}

TEST(Close, LastAckWithUnreadDataEndsOnceReadAndFreesThePorts) {
  Harness h;
  std::uint32_t iss = h.Establish();
  h.Send({.flags = kAck | kFin, .ack = iss, .data = "unread"});
  h.Take();
  h.Conn().ShutdownWrite();
  h.Take();
  EXPECT_EQ(h.Conn().State(), TcpState::kLastAck);
  h.Send({.seq = 1008, .ack = iss + 1});  // our FIN is acknowledged; the reader has not caught up
  EXPECT_EQ(h.events.closed, 0);
  EXPECT_EQ(h.Conn().Readable(), 6u);
  std::string buf(6, '\0');
  h.Conn().Read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
  EXPECT_EQ(buf, "unread");
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_FALSE(h.events.reset);
  h.stack.Flush(h.now);
  EXPECT_EQ(h.stack.Connections(), 0u);
  h.ExpectNothing();
  // The same port pair opens a new connection.
  h.Send({.flags = kSyn, .seq = 700000});
  h.ExpectRecv({.flags = kSyn | kAck});
  EXPECT_EQ(h.requests.size(), 2u);
}

TEST(Close, WeCloseFirstThenTimeWait) {
  StackOptions o;
  o.time_wait = 10s;
  Harness h(o);
  std::uint32_t iss = h.Establish();
  h.Conn().ShutdownWrite();
  h.ExpectRecv({.flags = kAck | kFin});
  EXPECT_EQ(h.Conn().State(), TcpState::kFinWait1);
  h.Send({.ack = iss + 1});
  EXPECT_EQ(h.Conn().State(), TcpState::kFinWait2);
  h.Send({.ack = iss + 1, .data = "late data"});  // the phone may still send
  h.Take();
  EXPECT_EQ(h.Conn().Readable(), 9u);
  h.Send({.flags = kAck | kFin, .seq = 1010, .ack = iss + 1});
  h.ExpectRecv({.ack = 1011u});
  EXPECT_EQ(h.Conn().State(), TcpState::kTimeWait);
  EXPECT_EQ(h.events.closed, 0);  // the reader has not taken the data yet
  std::vector<std::uint8_t> buf(9);
  h.Conn().Read(buf);
  EXPECT_EQ(h.events.closed, 1);
  h.Send({.flags = kAck | kFin, .seq = 1010, .ack = iss + 1});  // a retransmitted FIN is acknowledged again
  h.ExpectRecv({.ack = 1011u});
  h.Advance(11s);
  EXPECT_EQ(h.stack.Connections(), 0u);
}

TEST(Close, SimultaneousClose) {
  Harness h;
  std::uint32_t iss = h.Establish();
  h.Conn().ShutdownWrite();
  h.Take();
  h.Send({.flags = kAck | kFin, .ack = iss});  // FIN crossing ours, not yet acknowledging it
  EXPECT_EQ(h.Conn().State(), TcpState::kClosing);
  h.Take();
  h.Send({.seq = 1002, .ack = iss + 1});
  EXPECT_EQ(h.stack.Connections(), 1u);  // in TIME-WAIT
  EXPECT_EQ(h.events.closed, 1);
}

TEST(Reset, InEachState) {
  struct Case {
    const char* name;
    std::function<std::uint32_t(Harness&)> setup;  // returns the phone's next sequence number
  } cases[] = {
      {"syn-received", [](Harness& h) { h.Send({.flags = kSyn, .seq = 1000}); h.Take(); return 1001u; }},
      {"established", [](Harness& h) { h.Establish(); return 1001u; }},
      {"close-wait", [](Harness& h) { auto iss = h.Establish(); h.Send({.flags = kAck | kFin, .ack = iss}); h.Take(); return 1002u; }},
      {"fin-wait-1", [](Harness& h) { h.Establish(); h.Conn().ShutdownWrite(); h.Take(); return 1001u; }},
      {"fin-wait-2", [](Harness& h) { auto iss = h.Establish(); h.Conn().ShutdownWrite(); h.Take();
                                      h.Send({.ack = iss + 1}); return 1001u; }},
  };
  for (const auto& c : cases) {
    Harness h;
    std::uint32_t next = c.setup(h);
    // A reset inside the window but not at the expected number only draws a challenge ACK.
    h.Send({.flags = kRst, .seq = next + 100});
    EXPECT_EQ(h.stack.Connections(), 1u) << c.name;
    EXPECT_EQ(h.TakeOne().ack, next) << c.name;
    h.Send({.flags = kRst, .seq = next});
    h.ExpectNothing();
    EXPECT_EQ(h.stack.Connections(), 0u) << c.name;
    EXPECT_EQ(h.events.closed, 1) << c.name;
    EXPECT_TRUE(h.events.reset) << c.name;
  }
}

TEST(Abort, SendsResetAndForgets) {
  Harness h;
  std::uint32_t iss = h.Establish();
  h.Conn().Abort();
  h.ExpectRecv({.flags = kRst | kAck, .seq = iss});
  h.stack.Flush(h.now);
  EXPECT_EQ(h.stack.Connections(), 0u);
  EXPECT_EQ(h.events.closed, 0);  // the one who aborts is not called back
}

TEST(Reuse, NewSynEndsTimeWait) {
  Harness h;
  std::uint32_t iss = h.Establish();
  h.Conn().ShutdownWrite();
  h.Take();
  h.Send({.flags = kAck | kFin, .ack = iss + 1});
  h.Take();
  h.Send({.flags = kSyn, .seq = 900000});
  h.ExpectRecv({.flags = kSyn | kAck});
  EXPECT_EQ(h.requests.size(), 2u);
}

TEST(Ipv6, HandshakeAndData) {
  Harness h({}, true);
  std::uint32_t iss = h.Establish(1400);
  h.Send({.ack = iss, .data = "v6"});
  h.ExpectRecv({.ack = 1003u});
  h.Write("ok");
  auto s = h.ExpectRecv({.data = "ok"});
  EXPECT_TRUE(s.src.v6);
}

TEST(OtherProtocols, EchoAndPortUnreachable) {
  Harness h;
  // ICMP echo request to the fake address.
  std::uint8_t pkt[64] = {};
  std::uint8_t* icmp = pkt + 20;
  icmp[0] = 8;
  Store16(icmp + 4, 0x1234);
  Store16(icmp + 6, 1);
  std::memcpy(icmp + 8, "ping", 4);
  Store16(icmp + 2, CsumFold(CsumAdd(0, icmp, 12)));
  WriteIpHeader(pkt, h.phone, h.fake, kProtoICMP, 12, 1);
  h.stack.Inject({pkt, 32}, h.now);
  ASSERT_EQ(h.stack.Out().size(), 1u);
  auto ip = ParseIp(h.stack.Out().front());
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src, h.fake);
  EXPECT_EQ(ip->transport[0], 0);  // echo reply
  EXPECT_EQ(CsumFold(CsumAdd(0, ip->transport.data(), ip->transport.size())), 0);
  EXPECT_EQ(std::memcmp(ip->transport.data() + 8, "ping", 4), 0);
  h.stack.Out().Pop();

  // A UDP datagram (QUIC) gets port-unreachable quoting its header.
  std::uint8_t udp[48] = {};
  std::uint8_t* u = udp + 20;
  Store16(u, 5353);
  Store16(u + 2, 443);
  Store16(u + 4, 12);
  WriteIpHeader(udp, h.phone, h.fake, kProtoUDP, 12, 7);
  h.stack.Inject({udp, 32}, h.now);
  ASSERT_EQ(h.stack.Out().size(), 1u);
  ip = ParseIp(h.stack.Out().front());
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->proto, kProtoICMP);
  EXPECT_EQ(ip->transport[0], 3);
  EXPECT_EQ(ip->transport[1], 3);
  EXPECT_EQ(Load16(ip->transport.data() + 8 + 20 + 2), 443);  // the quoted UDP header
  EXPECT_EQ(CsumFold(CsumAdd(0, ip->transport.data(), ip->transport.size())), 0);
}

TEST(OtherProtocols, DatagramsGoToTheUdpHandler) {
  Harness h;
  std::vector<std::string> taken;
  bool take = true;
  h.stack.SetUdpHandler([&](const UdpRequest& r, Instant) {
    taken.emplace_back(r.payload.begin(), r.payload.end());
    EXPECT_EQ(r.src, h.phone);
    EXPECT_EQ(r.dst, h.fake);
    EXPECT_EQ(r.src_port, 5353);
    EXPECT_EQ(r.dst_port, 443);
    return take;
  });
  auto datagram = [&](const std::string& data) {
    std::vector<std::uint8_t> b(28 + data.size());
    std::memcpy(b.data() + 28, data.data(), data.size());
    b.resize(FinishUdp(b.data(), h.phone, h.fake, 5353, 443, data.size(), 7));
    return b;
  };
  // Taken: nothing goes back.
  auto d = datagram("quic");
  h.stack.Inject(d, h.now);
  EXPECT_EQ(taken, std::vector<std::string>{"quic"});
  EXPECT_TRUE(h.stack.Out().empty());
  // A broken checksum never reaches the handler.
  d.back() ^= 1;
  h.stack.Inject(d, h.now);
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(h.stack.Out().empty());
  // Not taken: port unreachable, as without a handler.
  take = false;
  h.stack.Inject(datagram("no"), h.now);
  ASSERT_EQ(h.stack.Out().size(), 1u);
  auto ip = ParseIp(h.stack.Out().front());
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->proto, kProtoICMP);
  h.stack.Out().Pop();

  // An answer leaves from the fake address and port, checksummed.
  const std::string answer(1200, 'a');
  ASSERT_TRUE(h.stack.SendUdp(h.fake, 443, h.phone, 5353,
                              {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()}, Band::kBulk));
  ip = ParseIp(h.stack.Out().front());
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src, h.fake);
  auto u = ParseUdp(*ip);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->src_port, 443);
  EXPECT_EQ(u->dst_port, 5353);
  EXPECT_EQ(std::string(u->payload.begin(), u->payload.end()), answer);
  // One that would not fit the MTU is refused rather than sent in pieces.
  const std::string big(1500, 'b');
  EXPECT_FALSE(h.stack.SendUdp(h.fake, 443, h.phone, 5353,
                               {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}, Band::kBulk));
}

TEST(CloseAll, ResetsEveryConnection) {
  Harness h;
  h.Establish();
  h.stack.CloseAll();
  EXPECT_EQ(h.TakeOne().flags & kRst, kRst);
  EXPECT_EQ(h.events.closed, 1);
  EXPECT_EQ(h.stack.Connections(), 0u);
}

}  // namespace
}  // namespace tw::netstack

namespace tw::netstack {
namespace {

// A timer due part-way through a tick fires at that tick's end, not a wheel turn later.
TEST(Timers, FireOnTimeWhenDrivenTickByTick) {
  Harness h;
  h.now += std::chrono::microseconds(4321);  // off the tick grid
  h.Establish(1000);
  h.Write("x");
  h.Take();
  auto start = h.now;
  while (h.stack.Out().empty() && h.now - start < 10s) {
    h.now += 10ms;
    if (h.stack.NextTimer() <= h.now) h.stack.OnTimer(h.now);
    h.stack.Flush(h.now);
  }
  EXPECT_LE(h.now - start, 230ms);
  EXPECT_EQ(h.TakeOne().data, "x");
}

}  // namespace
}  // namespace tw::netstack

namespace tw::netstack {
namespace {

// A full device queue holds senders back instead of costing them their own segments.
TEST(OutQueue, FullQueueHoldsSendersBack) {
  StackOptions o;
  o.out_queue = 4;
  o.prompt_bytes = 0;  // the bulk band's slots
  Harness h(o);
  std::uint32_t iss = h.Establish(1000);
  h.Write(std::string(8000, 'q'));
  auto first = h.Take();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(h.stack.Stats().dropped_out, 0u);
  EXPECT_TRUE(h.stack.OutputWaiting());
  h.stack.ResumeOutput(h.now);
  auto next = h.Take();
  ASSERT_EQ(next.size(), 4u);
  EXPECT_EQ(next[0].seq, iss + 4000);
  EXPECT_EQ(h.stack.Stats().retransmits, 0u);
}

// A new connection's handshake and first bytes leave ahead of a bulk transfer's queued segments,
// and the transfer's own segments keep their order when it moves from the prompt band to bulk.
TEST(OutQueue, NewConnectionsLeaveAheadOfBulk) {
  for (const auto& m : testing::kModes) {
    StackOptions o = testing::Options(m);
    o.prompt_bytes = 3000;
    Harness h(o, m.v6);
    std::uint32_t iss = h.Establish(1000);
    h.Write(std::string(3000, 'a'));   // prompt
    h.Write(std::string(20000, 'b'));  // up to the initial window, bulk
    h.phone_port = 40001;
    h.Send({.flags = kSyn, .seq = 5000, .mss = 1000});
    auto v = h.Take();
    std::vector<std::uint32_t> order;  // the transfer's data, as it left
    std::size_t syn_ack = v.size(), first_bulk = v.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i].dport == 40001) {
        syn_ack = i;
      } else if (!v[i].data.empty()) {
        order.push_back(v[i].seq);
        if (v[i].seq - iss >= 3000 && first_bulk == v.size()) first_bulk = i;
      }
    }
    ASSERT_LT(syn_ack, v.size()) << m.name;
    EXPECT_EQ(v[syn_ack].flags, kSyn | kAck) << m.name;
    ASSERT_LT(first_bulk, v.size()) << m.name;
    EXPECT_LT(syn_ack, first_bulk) << m.name;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << m.name;
    ASSERT_FALSE(order.empty()) << m.name;
    EXPECT_EQ(order.front(), iss) << m.name;
  }
}

// Two phones keep the device busy: phone A with many connections of small answers, phone B with
// one large answer. The device takes a budget of bulk bytes per turn (as the engine's writer
// does), and each phone's share of it is counted in bytes: equal whatever the connections make.
TEST(OutQueue, PhonesShareTheBulkBandEquallyWhateverTheirConnections) {
  Harness h;
  struct Conn {
    Addr phone;
    std::uint16_t port;
    TcpConnection* c;
    std::uint32_t acked;  // what the phone has acknowledged
    std::size_t answer;   // bytes per write: the size of its answers
  };
  std::vector<Conn> conns;
  auto open = [&](const Addr& phone, std::uint16_t port, std::size_t answer) {
    h.phone = phone;
    h.phone_port = port;
    h.Send({.flags = kSyn, .seq = 1000, .mss = 1460, .wscale = 7});
    auto syn_ack = h.TakeOne();
    h.Send({.ack = syn_ack.seq + 1});
    ASSERT_NE(h.events.conn, nullptr);
    conns.push_back({phone, port, h.events.conn, syn_ack.seq + 1, answer});
  };
  const Addr a = Addr::V4(0xc0a80132), b = Addr::V4(0xc0a80133);  // .50 and .51
  for (std::uint16_t i = 0; i < 30; ++i) open(a, static_cast<std::uint16_t>(40000 + i), 4 * 1024);
  open(b, 50000, 256 * 1024);
  std::map<std::uint32_t, std::uint64_t> got;  // payload bytes per phone (its IPv4 address)
  std::vector<std::uint8_t> piece(256 * 1024, 'x');
  constexpr std::size_t kBulkPerTurn = 64 * 1024;
  for (int turn = 0; turn < 400; ++turn) {
    // Every connection keeps its send buffer full, in writes of its answers' size.
    for (auto& c : conns) {
      while (c.c->Writable() >= c.answer) c.c->Write({piece.data(), c.answer});
    }
    h.stack.Flush(h.now);
    // The device: every prompt packet, and bulk packets up to the budget.
    auto& q = h.stack.Out();
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint32_t> seen;  // end of the data each got
    for (std::size_t bulk = 0; !q.empty() && !(q.FrontIsBulk() && bulk >= kBulkPerTurn); q.Pop()) {
      if (q.FrontIsBulk()) bulk += q.front().size();
      auto ip = ParseIp(q.front());
      ASSERT_TRUE(ip);
      auto seg = ParseTcp(*ip, false);
      ASSERT_TRUE(seg);
      if (seg->payload.empty()) continue;
      if (turn >= 100) got[ip->dst.V4Host()] += seg->payload.size();
      auto& end = seen[{ip->dst.V4Host(), seg->dst_port}];
      end = std::max(end, seg->seq + static_cast<std::uint32_t>(seg->payload.size()));
    }
    // Each phone acknowledges what it got; the senders go on.
    for (auto& c : conns) {
      auto it = seen.find({c.phone.V4Host(), c.port});
      if (it == seen.end() || !SeqGt(it->second, c.acked)) continue;
      c.acked = it->second;
      h.phone = c.phone;
      h.phone_port = c.port;
      h.Send({.ack = c.acked});
    }
    h.stack.ResumeOutput(h.now);
  }
  const double all = static_cast<double>(got[a.V4Host()] + got[b.V4Host()]);
  ASSERT_GT(all, 100.0 * kBulkPerTurn);
  const double share_b = static_cast<double>(got[b.V4Host()]) / all;
  EXPECT_GT(share_b, 0.4) << "phone A " << got[a.V4Host()] << " bytes, phone B " << got[b.V4Host()];
  EXPECT_LT(share_b, 0.6) << "phone A " << got[a.V4Host()] << " bytes, phone B " << got[b.V4Host()];
}

// A phone's bulk ring holds its part of the band's bytes among the phones with bulk waiting: many
// busy phones take about the memory one did, and a newcomer finds room at once.
TEST(OutQueue, EachPhoneHoldsItsPartOfTheBulkBytes) {
  OutQueue q(256, 64000, 16, 16000);
  const std::uint16_t a = q.AddSharer(), b = q.AddSharer();
  auto fill = [&](std::uint16_t s) {
    std::size_t n = 0;
    for (; q.HasRoomForData(1000, Band::kBulk, s) && n < 1000; ++n) {
      EXPECT_NE(q.Acquire(1000, Band::kBulk, s), nullptr);
      q.Commit(1000);
    }
    return n;
  };
  const std::size_t alone = fill(a);
  EXPECT_GE(alone, 55u) << "one phone has the whole band";
  const std::size_t second = fill(b);
  EXPECT_GE(second, 30u);
  EXPECT_LE(second, 32u) << "two phones: half each";
  EXPECT_FALSE(q.HasRoomForData(1000, Band::kBulk, a)) << "the first is over its part now";
  std::size_t popped = 0;
  for (; !q.empty(); q.Pop()) ++popped;
  EXPECT_EQ(popped, alone + second);
  EXPECT_TRUE(q.HasRoomForData(1000, Band::kBulk, a));
}

// Data never takes the last slots: the ACK that the phone's data asks for still goes out, first.
TEST(OutQueue, DataLeavesRoomForAcks) {
  for (bool offload : {false, true}) {
    StackOptions o;
    o.out_queue = 16;
    o.prompt_bytes = 0;
    o.offload = offload;
    o.out_bytes = offload ? 12800 : 16 * 1600;  // super-segments of at most 11000 bytes
    Harness h(o);
    std::uint32_t iss = h.Establish(1000, 7);
    h.Write(std::string(100000, 'q'));
    h.Take();
    h.Send({.ack = iss + 10000});  // cwnd 20000: more than the queue takes
    ASSERT_TRUE(h.stack.OutputWaiting()) << offload;
    h.Send({.flags = kAck | kPsh, .ack = iss + 10000, .data = "hi"});
    auto v = h.Take();
    ASSERT_FALSE(v.empty());
    // Ahead of the data queued before it.
    EXPECT_EQ(v.front().ack, 1003u) << offload;
    EXPECT_TRUE(v.front().data.empty()) << offload;
    EXPECT_EQ(h.stack.Stats().dropped_out, 0u) << offload;
  }
}

}  // namespace
}  // namespace tw::netstack
