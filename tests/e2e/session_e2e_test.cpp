// A whole local session through the real tarnwick-helper in a gateway namespace, started over its
// control socket the way the app starts it: phones routed through their own proxies, the kill
// switch, IP forwarding, and a start that fails cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/json.h"
#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "testing/gateway_config.h"
#include "testing/netns.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;

using namespace std::chrono_literals;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(4);
    std::string dir = topo_->Dir();
    ASSERT_EQ(inet_.Start(*topo_), "");
    // Count what reaches the internet host straight from the phones' addresses.
    Command c;
    c.argv = {"ip", "netns", "exec", topo_->Inet(), "nft", "-f", "-"};
    c.input = "table inet leak {\n chain in {\n  type filter hook input priority 0; policy accept;\n"
              "  ip saddr 192.168.77.0/24 counter\n }\n}\n";
    ASSERT_TRUE(tw::Run(c).Ok());
    topo_->Exec(topo_->Gw(), {"sysctl", "-qw", "net.ipv4.ip_forward=0"});
    // As on a real LAN, the gateway's own default route leads out through the phones' network (to a
    // router at .254); the proxies' subnet stays directly attached.
    topo_->Exec(topo_->Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
    sock_ = dir + "/helper.sock";
    log_ = dir + "/helper.log";
    helper_ = Background(topo_->Gw(),
                        {"env", "TARNWICK_CRASH_FILE=" + dir + "/crash.log", TW_HELPER_BIN, "-socket", sock_,
                         "-state", dir + "/session.json"},
                        log_);
    for (int i = 0; i < 100 && !std::filesystem::exists(sock_); ++i) std::this_thread::sleep_for(50ms);
  }
  void TearDown() override {
    if (!topo_) return;
    (void)ipc::Call(sock_, ipc::Request{"stop"});
    helper_.Stop();
    // No secret ever reaches the helper's log.
    std::string text = ReadFile(log_);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }

  config::Config SessionConfig() {
    config::Config c = GatewayConfig({
        {Topology::PhoneIp(0), "socks5://10.77.0.2:1080", "Phone A", 1, false},
        {Topology::PhoneIp(1), "http://user:s3cret@10.77.0.2:3128", "Phone B", 2, false},
        {Topology::PhoneIp(2), "", "Phone C", 3, true},
    });
    c.portal_listen = std::string(Topology::kGwLan) + ":8088";
    return c;
  }

  Result<ipc::Response> Start(const config::Config& c) {
    ipc::Request r{"start"};
    r.config = c;
    return ipc::Call(sock_, r);
  }
  std::string Forwarding() {
    auto r = topo_->Exec(topo_->Gw(), {"sysctl", "-n", "net.ipv4.ip_forward"});
    return r.out.substr(0, r.out.find('\n'));
  }
  std::string Phone(int i, std::vector<std::string> args) {
    std::vector<std::string> argv = {"python3", Tool("client.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = topo_->Exec(topo_->Phone(i), argv, 60);
    return r.out + r.err;
  }

  std::unique_ptr<Topology> topo_;
  InternetServices inet_;
  Background helper_;
  std::string sock_, log_;
};

TEST_F(Session, RoutesPhonesThroughTheirOwnProxiesAndNothingLeaks) {
  auto r = Start(SessionConfig());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->ok) << r->error;
  ASSERT_TRUE(r->status);
  EXPECT_TRUE(r->status->running);
  EXPECT_EQ(r->status->mode, "local");
  EXPECT_EQ(r->status->lan_ip, Topology::kGwLan);
  EXPECT_EQ(r->status->dns, std::string(Topology::kGwLan) + ":53");
  EXPECT_EQ(Forwarding(), "1");

  // Each phone by name, through its own proxy: the web server sees that proxy's address.
  auto who = [&](int i) {
    auto out = topo_->Exec(topo_->Phone(i), {"python3", "-c",
                                           "import socket\ns=socket.create_connection(('web.test',8080),timeout=10)\n"
                                           "s.sendall(b'GET /whoami HTTP/1.1\\r\\nHost: web.test\\r\\nConnection: close\\r\\n\\r\\n')\n"
                                           "d=b''\nwhile True:\n c=s.recv(4096)\n if not c: break\n d+=c\n"
                                           "print(d.split(b'\\r\\n\\r\\n',1)[1].decode())\n"});
    return out.out.substr(0, out.out.find('\n'));
  };
  EXPECT_EQ(who(0), "10.77.0.2");
  EXPECT_EQ(who(1), "10.77.0.3");
  // Blocked and unknown phones are refused at once.
  EXPECT_EQ(Phone(2, {"connect", "web.test", "8080"}), "refused\n");
  EXPECT_EQ(Phone(3, {"connect", "web.test", "8080"}), "refused\n");

  // Straight to the internet host's real address: TCP, UDP and ICMP all die at the gateway.
  for (int i : {0, 3}) {
    Phone(i, {"connect", "10.77.0.2", "8080"});
    topo_->Exec(topo_->Phone(i), {"python3", "-c",
                                "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                "[s.sendto(b'x',('10.77.0.2',443)) for _ in range(3)]\n"});
    topo_->Exec(topo_->Phone(i), {"ping", "-c", "2", "-W", "1", "10.77.0.2"});
  }
  auto counters = topo_->Exec(topo_->Inet(), {"nft", "list", "table", "inet", "leak"});
  EXPECT_NE(counters.out.find("counter packets 0 bytes 0"), std::string::npos) << counters.out;

  // The phone portal answers a phone about itself.
  auto portal = topo_->Exec(topo_->Phone(1), {"python3", "-c",
                                            "import urllib.request\nprint(urllib.request.urlopen("
                                            "'http://192.168.77.1:8088/api/status',timeout=5).read().decode())"});
  EXPECT_NE(portal.out.find("\"known\":true"), std::string::npos) << portal.out << portal.err;
  EXPECT_NE(portal.out.find("\"label\":\"Phone B\""), std::string::npos);
  EXPECT_NE(portal.out.find("\"proxy\":\"http://10.77.0.2:3128\""), std::string::npos);

  auto st = ipc::Call(sock_, ipc::Request{"status"});
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->status);
  EXPECT_EQ(st->status->unknown, std::vector<std::string>{Topology::PhoneIp(3)});
  ASSERT_EQ(st->status->lanes.size(), 3u);
  EXPECT_TRUE(st->status->lanes[2].blocked);

  auto stop = ipc::Call(sock_, ipc::Request{"stop"});
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->status->running);
  EXPECT_EQ(Forwarding(), "0");
  EXPECT_FALSE(topo_->Exec(topo_->Gw(), {"nft", "list", "table", "inet", "tarnwick"}).Ok());
  EXPECT_EQ(topo_->Exec(topo_->Gw(), {"ip", "-o", "link", "show"}).out.find("utun"), std::string::npos);
}

TEST_F(Session, PhonesAskOverTcpTooAndAFakeAddressNeverHandedOutIsReset) {
  auto r = Start(SessionConfig());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->ok) << r->error;
  auto dig = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"dig", std::string("@") + Topology::kGwLan, "+short", "+tries=2", "+time=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = topo_->Exec(topo_->Phone(0), argv, 60);
    return out.out;
  };
  // Over TCP through the kill switch to the LAN address, the same map as over UDP.
  const std::string over_tcp = dig({"+tcp", "web.test"});
  ASSERT_EQ(over_tcp.rfind("198.18.", 0), 0u) << over_tcp;
  EXPECT_EQ(dig({"+notcp", "web.test"}), over_tcp);
  EXPECT_EQ(dig({"+notcp", "WEB.Test"}), over_tcp);  // a 0x20 spelling: the same address
  EXPECT_EQ(dig({"+tcp", "-x", over_tcp.substr(0, over_tcp.size() - 1)}), "web.test.\n");
  EXPECT_EQ(dig({"+tcp", "printer"}), "");  // NXDOMAIN
  // The routed phone reaches the name, but an address of the range no name was given for is reset,
  // never dialled by its literal.
  EXPECT_EQ(Phone(0, {"connect", "web.test", "8080"}), "connected\n");
  // (A dial through the proxy would have accepted the connection first.)
  EXPECT_EQ(Phone(0, {"connect", "198.18.200.7", "8080"}), "refused\n");
}

TEST_F(Session, FailingStartLeavesTheMachineAsItWas) {
  // Something else holds the DNS port on the LAN address.
  Background squatter(topo_->Gw(), {"python3", "-c",
                                   "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                   "s.bind(('192.168.77.1',53))\ntime.sleep(600)\n"},
                      topo_->Dir() + "/squatter.log");
  bool bound = false;
  for (int i = 0; i < 100 && !bound; ++i) {
    bound = topo_->Exec(topo_->Gw(), {"ss", "-Hnul"}).out.find("192.168.77.1:53") != std::string::npos;
    if (!bound) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(bound) << "the squatter did not bind";
  auto r = Start(SessionConfig());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->error.find("dns: listen 192.168.77.1:53"), std::string::npos) << r->error;
  EXPECT_FALSE(r->status->running);
  EXPECT_EQ(Forwarding(), "0");
  EXPECT_FALSE(topo_->Exec(topo_->Gw(), {"nft", "list", "table", "inet", "tarnwick"}).Ok());
  EXPECT_EQ(topo_->Exec(topo_->Gw(), {"ip", "-o", "link", "show"}).out.find("utun"), std::string::npos);
}

}  // namespace
}  // namespace tw::e2e
