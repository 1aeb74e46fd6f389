// UDP from phones to fake addresses, through the supervisor in a gateway namespace with the kill
// switch on: carried by name through a SOCKS5 proxy that relays UDP (dante), answered with ICMP
// port unreachable at once on lanes that cannot carry it (a SOCKS5 proxy that refuses UDP,
// microsocks, and an HTTP proxy), and never let out directly: the internet host counts every UDP
// datagram that arrives with a phone's address.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/supervisor_fixture.h"

namespace tw::e2e {
namespace {

constexpr int kDante = 0, kMicrosocks = 1, kHttp = 2;

class UdpE2E : public SupervisorE2E {
 protected:
  UdpE2E() : SupervisorE2E(3) {}
  void SetUp() override {
    SupervisorE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    topo_->AddInetHost("echo.test", Topology::kInet);
    const std::string dir = topo_->Dir();
    echo_ = Background(topo_->Inet(), {"python3", "-u", Tool("udp_echo.py"), Topology::kInet, "443", "7"},
                       dir + "/udp_echo.log");
    refusing_ = Background(topo_->Inet(), {"microsocks", "-i", Topology::kInet, "-p", "1085"}, dir + "/microsocks.log");
    ASSERT_TRUE(topo_->WaitListening(topo_->Gw(), Topology::kInet, 1085));
    for (int i = 0; i < 200 && ReadFile(dir + "/udp_echo.log").find("ready") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(ReadFile(dir + "/udp_echo.log").find("ready"), std::string::npos) << "the UDP echo server did not start";
    // Every UDP datagram that reaches the internet host, by its source: a phone's (a leak) or the
    // proxy's (relayed).
    Command far;
    far.argv = {"ip", "netns", "exec", topo_->Inet(), "nft", "-f", "-"};
    far.input =
        "table inet udpwatch {\n counter phone_udp {}\n counter relayed {}\n chain in {\n"
        "  type filter hook prerouting priority -300; policy accept;\n"
        "  ip saddr 192.168.77.0/24 meta l4proto udp counter name \"phone_udp\"\n"
        "  ip saddr 10.77.0.2 udp dport { 7, 443 } counter name \"relayed\"\n"
        " }\n}\n";
    auto r = tw::Run(far);
    ASSERT_TRUE(r.Ok()) << r.out << r.err;
    auto st = Start();
    ASSERT_TRUE(st.Ok()) << st.error().message();
  }
  std::vector<config::Route> Routes() override {
    return {{Topology::PhoneIp(kDante), "socks5://10.77.0.2:1080", "dante", 1, false},
            {Topology::PhoneIp(kMicrosocks), "socks5://10.77.0.2:1085", "micro", 2, false},
            {Topology::PhoneIp(kHttp), "http://user:s3cret@10.77.0.2:3128", "http", 3, false}};
  }

  std::map<std::string, long> Far() const {
    std::map<std::string, long> out;
    std::istringstream in(topo_->Exec(topo_->Inet(), {"nft", "list", "counters", "table", "inet", "udpwatch"}).out);
    std::string word, name, brace, packets;
    while (in >> word) {
      long n = -1;
      if (word == "counter" && in >> name >> brace >> packets >> n && packets == "packets") out[name] = n;
    }
    return out;
  }

  lanestate::Lane LaneOf(int phone) {
    for (const auto& l : sup_->CurrentStatus().lanes) {
      if (l.phone_ip == Topology::PhoneIp(phone)) return l;
    }
    return {};
  }
  bool CarriesUdp(int phone) {
    return StatusUntil([&](const supervisor::SessionStatus&) { return LaneOf(phone).udp; });
  }

  std::string Udp(int phone, std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", Tool("udp_client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = topo_->Exec(topo_->Phone(phone), argv, 180);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.Ok() ? out : "failed: " + out + r.err;
  }

  Background echo_, refusing_;
};

TEST_F(UdpE2E, ADatagramGoesByNameThroughTheProxyAndItsAnswerComesBack) {
  ASSERT_TRUE(CarriesUdp(kDante)) << "the lane through dante was not found to carry UDP";
  const auto before = Far();
  // The echo server sees the proxy's address, and the answer reaches the phone from the fake
  // address it sent to (a connected socket takes nothing else).
  EXPECT_EQ(Udp(kDante, {"whoami", "echo.test", "7"}), Topology::kInet);
  const auto after = Far();
  EXPECT_GT(after.at("relayed"), before.at("relayed"));
  EXPECT_EQ(after.at("phone_udp"), before.at("phone_udp"));
  const auto lane = LaneOf(kDante);
  EXPECT_EQ(lane.udp_flows, 1);
  EXPECT_EQ(lane.udp_dropped, 0);
}

TEST_F(UdpE2E, QuicShapedBurstsArriveBothWays) {
  ASSERT_TRUE(CarriesUdp(kDante));
  // 40 bursts of 16 datagrams of 1200 bytes to port 443, each burst echoed before the next.
  std::string out = Udp(kDante, {"burst", "echo.test", "443", "40", "16", "1200"});
  int sent = 0, got = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "sent %d got %d", &sent, &got), 2) << out;
  EXPECT_EQ(sent, 640);
  // UDP may lose a datagram on a busy machine; nearly all must arrive.
  EXPECT_GE(got, sent * 97 / 100) << out;
  std::cout << "[ udp     ] quic-shaped: " << out << ", dropped at the gateway " << LaneOf(kDante).udp_dropped << "\n";
  EXPECT_EQ(Far().at("phone_udp"), 0);
  // The lane moved nothing but these datagrams, each counted by its payload: every echoed one
  // went up and came down, and so did the first one that found the path open (sent again each
  // second until answered, 30 times at most).
  constexpr std::int64_t kSize = 1200;
  lanestate::Lane lane;
  EXPECT_TRUE(StatusUntil([&](const supervisor::SessionStatus&) {
    lane = LaneOf(kDante);
    return lane.bytes_up >= (got + 1) * kSize && lane.bytes_down >= (got + 1) * kSize;
  })) << lane.bytes_up << " up, " << lane.bytes_down << " down, " << got << " echoed";
  EXPECT_LE(lane.bytes_up, (sent + 30) * kSize);
  EXPECT_LE(lane.bytes_down, (sent + 30) * kSize);
  EXPECT_EQ(lane.bytes_up % kSize, 0);
  EXPECT_EQ(lane.bytes_down % kSize, 0);
  EXPECT_EQ(lane.conns, 0);
  EXPECT_FALSE(lane.last_seen.IsZero());
}

TEST_F(UdpE2E, LanesThatCannotCarryUdpAnswerPortUnreachableAtOnce) {
  // The refusing proxy is found out at start; until then, and after, datagrams get the ICMP answer.
  ASSERT_TRUE(CarriesUdp(kDante));
  for (int phone : {kMicrosocks, kHttp}) {
    SCOPED_TRACE(Topology::PhoneIp(phone));
    EXPECT_EQ(Udp(phone, {"refused", "echo.test", "443"}), "refused");
    const auto lane = LaneOf(phone);
    EXPECT_FALSE(lane.udp);
    EXPECT_EQ(lane.udp_flows, 0);
  }
  EXPECT_EQ(Far().at("phone_udp"), 0);
}

TEST_F(UdpE2E, NoUdpLeavesDirectlyFromAnyLane) {
  ASSERT_TRUE(CarriesUdp(kDante));
  const auto before = Far();
  for (int phone : {kDante, kMicrosocks, kHttp}) {
    // Straight to the internet host's real address: dropped by the kill switch, no answer at all
    // (what counts is the far side's counter; the phone only waits a moment for an answer).
    auto r = topo_->Exec(topo_->Phone(phone), {"python3", Tool("udp_client.py"), "refused", Topology::kInet, "443", "2"}, 60);
    EXPECT_NE(r.out.find("timeout"), std::string::npos) << r.out << r.err;
  }
  // And through the tunnel, by name, only the proxy's address arrives.
  EXPECT_EQ(Udp(kDante, {"whoami", "echo.test", "443"}), Topology::kInet);
  const auto after = Far();
  EXPECT_EQ(after.at("phone_udp"), before.at("phone_udp"));
  EXPECT_GT(after.at("relayed"), before.at("relayed"));
}

}  // namespace
}  // namespace tw::e2e
