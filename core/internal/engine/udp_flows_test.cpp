// The UDP flow table on a clock of the test's: placement on associations, answers mapped back,
// timeouts and caps.
#include "core/internal/engine/udp_flows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::engine {
namespace {

using namespace std::chrono_literals;
using netstack::Instant;

constexpr std::uint32_t kPhone = 0xC0A84D32;   // 192.168.77.50
constexpr std::uint32_t kPhone2 = 0xC0A84D33;  // 192.168.77.51
constexpr std::uint32_t kFakeA = 0xC6120002, kFakeB = 0xC6120003, kFakeC = 0xC6120004;

UdpFlowKey Key(std::uint16_t phone_port, std::uint32_t fake, std::uint16_t port, std::uint32_t phone = kPhone) {
  return UdpFlowKey{phone, phone_port, fake, port};
}

class UdpFlowTableTest : public ::testing::Test {
 protected:
  Instant t0_ = Instant{} + 1h;
};

TEST_F(UdpFlowTableTest, FlowsShareOneAssociationUntilTheirAnswersCouldBeConfused) {
  // Each row adds one flow; `same_as` is the row whose association it must share (-1: a new one).
  struct Row {
    UdpFlowKey key;
    std::string host;
    int same_as;
  };
  UdpFlowTable t({});
  std::vector<Row> rows = {
      {Key(5000, kFakeA, 443), "a.test", -1},
      {Key(5001, kFakeB, 53), "b.test", 0},    // another port: answers are told apart by port
      {Key(5002, kFakeC, 443), "c.test", -1},  // 443 again while a.test waits for its first answer
      {Key(5003, kFakeB, 53), "b.test", 2},    // the same host and port as row 1: not beside it
  };
  std::vector<UdpFlow*> flows;
  for (const auto& r : rows) {
    auto p = t.Add(r.key, r.host, t0_);
    ASSERT_NE(p.flow, nullptr) << r.host;
    EXPECT_EQ(p.new_relay, r.same_as < 0) << r.host;
    if (r.same_as >= 0) {
      EXPECT_EQ(p.flow->relay, flows[static_cast<std::size_t>(r.same_as)]->relay) << r.host;
    }
    flows.push_back(p.flow);
  }
  EXPECT_EQ(t.RelaysOf(kPhone), 2u);
  // Once a.test knows its sender, another 443 flow may join its association.
  ASSERT_EQ(t.Answer(flows[0]->relay, "10.77.0.2", 443, t0_), flows[0]);
  auto p = t.Add(Key(5004, kFakeC + 1, 443), "d.test", t0_);
  ASSERT_NE(p.flow, nullptr);
  EXPECT_FALSE(p.new_relay);
  EXPECT_EQ(p.flow->relay, flows[0]->relay);
}

TEST_F(UdpFlowTableTest, AnswersGoToTheFlowTheirSenderBelongsTo) {
  UdpFlowTable t({});
  UdpFlow* dns = t.Add(Key(5000, kFakeA, 53), "a.test", t0_).flow;
  UdpFlow* quic = t.Add(Key(5001, kFakeB, 443), "b.test", t0_).flow;
  ASSERT_EQ(dns->relay, quic->relay);
  const UdpRelayId r = dns->relay;
  // First answers teach each flow its sender (by port, the only flow waiting on it).
  EXPECT_EQ(t.Answer(r, "10.77.0.2", 443, t0_), quic);
  EXPECT_EQ(t.Answer(r, "10.77.0.9", 53, t0_), dns);
  EXPECT_EQ(quic->from_host, "10.77.0.2");
  // Later ones match the learnt sender; a stranger on a known port is nobody's.
  EXPECT_EQ(t.Answer(r, "10.77.0.2", 443, t0_), quic);
  EXPECT_EQ(t.Answer(r, "10.77.0.5", 443, t0_), nullptr);
  EXPECT_EQ(t.Answer(r, "10.77.0.2", 9999, t0_), nullptr);
  // A relay that names the sender by its host name, in any case, matches it once learnt.
  UdpFlow* named = t.Add(Key(5002, kFakeC, 5353), "c.test", t0_).flow;
  EXPECT_EQ(t.Answer(named->relay, "C.test", 5353, t0_), named);
  EXPECT_EQ(t.Answer(named->relay, "c.TEST", 5353, t0_), named);
}

TEST_F(UdpFlowTableTest, AnAnswerThatCouldBeTwoFlowsIsDroppedAndTheWaitingFlowMoves) {
  UdpFlowTable t({});
  UdpFlow* a = t.Add(Key(5000, kFakeA, 443), "a.test", t0_).flow;
  ASSERT_EQ(t.Answer(a->relay, "10.77.0.2", 443, t0_), a);
  // b.test is another name for the same server: its answers come from a.test's sender.
  UdpFlow* b = t.Add(Key(5001, kFakeB, 443), "b.test", t0_).flow;
  ASSERT_EQ(b->relay, a->relay);
  EXPECT_EQ(t.Answer(a->relay, "10.77.0.2", 443, t0_), nullptr);
  EXPECT_EQ(b->relay, 0u);  // it leaves the shared association
  EXPECT_NE(a->relay, 0u);
  auto p = t.Replace(*b);
  ASSERT_NE(p.flow, nullptr);
  EXPECT_TRUE(p.new_relay);
  EXPECT_NE(b->relay, a->relay);
  EXPECT_EQ(t.Answer(b->relay, "10.77.0.2", 443, t0_), b);
  EXPECT_EQ(t.Answer(a->relay, "10.77.0.2", 443, t0_), a);
}

TEST_F(UdpFlowTableTest, IdleFlowsExpireAndTheirAssociationEmpties) {
  UdpFlowTable t({});
  // Port 443 with traffic both ways lives 120 s; one way only, or another port, 30 s.
  UdpFlow* quic = t.Add(Key(5000, kFakeA, 443), "a.test", t0_).flow;
  t.Sent(*quic, t0_);
  t.Answer(quic->relay, "10.77.0.2", 443, t0_);
  UdpFlow* one_way = t.Add(Key(5001, kFakeB, 443), "b.test", t0_).flow;
  t.Sent(*one_way, t0_);
  UdpFlow* other = t.Add(Key(5002, kFakeC, 3478), "c.test", t0_).flow;
  t.Sent(*other, t0_);
  t.Answer(other->relay, "10.77.0.3", 3478, t0_);
  const UdpRelayId quic_relay = quic->relay;
  (void)t.TakeEmptied();

  t.Expire(t0_ + 29s);
  EXPECT_EQ(t.Flows(), 3u);
  t.Expire(t0_ + 30s);
  EXPECT_EQ(t.Flows(), 1u);
  EXPECT_NE(t.Find(Key(5000, kFakeA, 443)), nullptr);
  // Traffic keeps a flow alive.
  t.Sent(*t.Find(Key(5000, kFakeA, 443)), t0_ + 100s);
  t.Expire(t0_ + 219s);
  EXPECT_EQ(t.Flows(), 1u);
  t.Expire(t0_ + 220s);
  EXPECT_EQ(t.Flows(), 0u);
  auto emptied = t.TakeEmptied();
  EXPECT_NE(std::find(emptied.begin(), emptied.end(), quic_relay), emptied.end());
  EXPECT_EQ(t.RelaysOf(kPhone), 0u);
}

TEST_F(UdpFlowTableTest, AtACapTheOldestIdleFlowGoesFirst) {
  UdpLimits l;
  l.flows_per_phone = 3;
  l.flows = 5;
  UdpFlowTable t(l);
  std::vector<UdpFlowKey> removed;
  t.SetOnRemove([&](const UdpFlow& f) { removed.push_back(f.key); });
  for (std::uint16_t i = 0; i < 3; ++i) ASSERT_NE(t.Add(Key(6000 + i, kFakeA, 53), "a.test", t0_ + i * 1s).flow, nullptr);
  // The first flow was used last: the second is the oldest idle one.
  t.Sent(*t.Find(Key(6000, kFakeA, 53)), t0_ + 10s);
  ASSERT_NE(t.Add(Key(6003, kFakeA, 53), "a.test", t0_ + 11s).flow, nullptr);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], Key(6001, kFakeA, 53));
  EXPECT_EQ(t.FlowsOf(kPhone), 3u);

  // The cap in all, shared with another engine's table.
  UdpFlowTable other(l);
  other.ShareAllWith(t);
  ASSERT_NE(other.Add(Key(7000, kFakeB, 53, kPhone2), "b.test", t0_ + 12s).flow, nullptr);
  ASSERT_NE(other.Add(Key(7001, kFakeB, 53, kPhone2), "b.test", t0_ + 13s).flow, nullptr);
  // Five in all: the next one in `other` pushes out its own oldest, never one of `t`'s.
  ASSERT_NE(other.Add(Key(7002, kFakeB, 53, kPhone2), "b.test", t0_ + 14s).flow, nullptr);
  EXPECT_EQ(other.FlowsOf(kPhone2), 2u);
  EXPECT_EQ(other.Find(Key(7000, kFakeB, 53, kPhone2)), nullptr);
  EXPECT_EQ(t.FlowsOf(kPhone), 3u);
}

TEST_F(UdpFlowTableTest, AssociationsPerPhoneAreBounded) {
  UdpLimits l;
  l.relays_per_phone = 2;
  UdpFlowTable t(l);
  // Three flows to port 443 all waiting for their first answer need three associations.
  EXPECT_NE(t.Add(Key(5000, kFakeA, 443), "a.test", t0_).flow, nullptr);
  EXPECT_NE(t.Add(Key(5001, kFakeB, 443), "b.test", t0_).flow, nullptr);
  EXPECT_EQ(t.Add(Key(5002, kFakeC, 443), "c.test", t0_).flow, nullptr);
  EXPECT_EQ(t.Flows(), 2u);
  EXPECT_EQ(t.RelaysOf(kPhone), 2u);
}

TEST_F(UdpFlowTableTest, DroppingARelayTakesItsFlows) {
  UdpFlowTable t({});
  UdpFlow* a = t.Add(Key(5000, kFakeA, 443), "a.test", t0_).flow;
  t.Add(Key(5001, kFakeB, 53), "b.test", t0_);
  t.Add(Key(5000, kFakeA, 443, kPhone2), "a.test", t0_);
  t.DropRelay(a->relay);
  EXPECT_EQ(t.FlowsOf(kPhone), 0u);
  EXPECT_EQ(t.FlowsOf(kPhone2), 1u);
  t.DropPhone(kPhone2);
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(t.TakeEmptied().size(), 2u);
}

}  // namespace
}  // namespace tw::engine
