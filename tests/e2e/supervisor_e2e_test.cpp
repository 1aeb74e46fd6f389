// The supervisor in a gateway namespace: routes swapped under open connections, and exit checks
// that report each lane's proxy address.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/supervisor/supervisor.h"
#include "tests/e2e/netns.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

class SupervisorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = missing_privileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo = std::make_unique<Topology>(2);
    ASSERT_EQ(inet.start(*topo), "");
    topo->exec(topo->gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
    topo->enter(topo->gw());
    supervisor::Deps deps;
    // The address-echo services are the web server's /whoami, reached through each phone's proxy.
    deps.exits.echo_urls = {"http://web.test:8080/nothing-here", "http://web.test:8080/whoami"};
    sup = std::make_unique<supervisor::Supervisor>(deps);
    topo->leave();
  }
  void TearDown() override {
    if (sup) {
      topo->enter(topo->gw());
      (void)sup->Stop();
      sup.reset();
      topo->leave();
    }
  }
  std::vector<config::Route> routes() {
    return {{Topology::phone_ip(0), "socks5://10.77.0.2:1080", "A", 1, false},
            {Topology::phone_ip(1), "http://user:s3cret@10.77.0.2:3128", "B", 2, false}};
  }
  tw::Status start() {
    config::Config c = config::Default();
    c.dns_listen = "lan";
    c.portal_listen = "";
    c.enforce_firewall = true;
    c.ip_forward = true;
    c.routes = routes();
    topo->enter(topo->gw());
    auto st = sup->Start(c);
    topo->leave();
    return st;
  }

  std::unique_ptr<Topology> topo;
  InternetServices inet;
  std::unique_ptr<supervisor::Supervisor> sup;
};

TEST_F(SupervisorE2E, ExitChecksReportEachLanesProxyAddress) {
  ASSERT_TRUE(start().ok());
  CancelSignal cancel;
  // The checks open their own connections: from the gateway's namespace, like everything else.
  topo->enter(topo->gw());
  sup->CheckExits(cancel);
  topo->leave();
  auto st = sup->Status();
  ASSERT_EQ(st.lanes.size(), 2u);
  EXPECT_TRUE(st.lanes[0].exit_ok) << st.lanes[0].exit_err;
  EXPECT_EQ(st.lanes[0].exit_ip, "10.77.0.2");
  EXPECT_TRUE(st.lanes[1].exit_ok) << st.lanes[1].exit_err;
  EXPECT_EQ(st.lanes[1].exit_ip, "10.77.0.3");
  EXPECT_FALSE(st.lanes[1].checked.is_zero());

  // A lane whose proxy changed shows no exit data until it is checked again.
  auto changed = routes();
  changed[1].proxy_url = "http://user:s3cret@10.77.0.2:3128/";
  ASSERT_TRUE(sup->Update(changed).ok());
  st = sup->Status();
  EXPECT_TRUE(st.lanes[0].exit_ok);
  EXPECT_FALSE(st.lanes[1].exit_ok);
  EXPECT_EQ(st.lanes[1].exit_ip, "");
}

TEST_F(SupervisorE2E, UpdateKeepsOpenConnectionsOfPhonesThatStay) {
  ASSERT_TRUE(start().ok());
  // A slow, long download on phone 0 while the routes change under it.
  auto download = std::async(std::launch::async, [&] {
    return topo->exec(topo->phone(0), {"python3", tool("client.py"), "get", "web.test", "8080", "/bytes/200000000"}, 300);
  });
  std::this_thread::sleep_for(300ms);
  auto r = routes();
  r.push_back({"192.168.77.99", "socks5://10.77.0.2:1080", "new", 9, false});
  r[1].blocked = true;
  ASSERT_TRUE(sup->Update(r).ok());
  auto out = download.get();
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(out.out.substr(0, 10), "200000000 ");
  // The phone whose route is now blocked is refused from its next connection on.
  auto refused = topo->exec(topo->phone(1), {"python3", tool("client.py"), "connect", "web.test", "8080"});
  EXPECT_EQ(refused.out, "refused\n");
  EXPECT_EQ(sup->Status().phones.size(), 3u);
}

}  // namespace
}  // namespace tw::e2e
