// The supervisor in a gateway namespace: routes swapped under open connections, and exit checks
// that report each lane's proxy address.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/supervisor/supervisor.h"
#include "testing/netns.h"

namespace tw::e2e {
namespace {

using namespace tw::testbed;

using namespace std::chrono_literals;

class SupervisorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(2);
    ASSERT_EQ(inet_.Start(*topo_), "");
    topo_->Exec(topo_->Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
    topo_->Enter(topo_->Gw());
    supervisor::Deps deps;
    // The address-echo services are the web server's /whoami, reached through each phone's proxy.
    deps.exits.echo_urls = {"http://web.test:8080/nothing-here", "http://web.test:8080/whoami"};
    sup_ = std::make_unique<supervisor::Supervisor>(deps);
    topo_->Leave();
  }
  void TearDown() override {
    if (sup_) {
      topo_->Enter(topo_->Gw());
      (void)sup_->Stop();
      sup_.reset();
      topo_->Leave();
    }
  }
  std::vector<config::Route> Routes() {
    return {{Topology::PhoneIp(0), "socks5://10.77.0.2:1080", "A", 1, false},
            {Topology::PhoneIp(1), "http://user:s3cret@10.77.0.2:3128", "B", 2, false}};
  }
  tw::Status Start() {
    config::Config c = config::Default();
    c.dns_listen = "lan";
    c.portal_listen = "";
    c.enforce_firewall = true;
    c.ip_forward = true;
    c.routes = Routes();
    topo_->Enter(topo_->Gw());
    auto st = sup_->Start(c);
    topo_->Leave();
    return st;
  }

  std::unique_ptr<Topology> topo_;
  InternetServices inet_;
  std::unique_ptr<supervisor::Supervisor> sup_;
};

TEST_F(SupervisorE2E, ExitChecksReportEachLanesProxyAddress) {
  ASSERT_TRUE(Start().Ok());
  CancelSignal cancel;
  // The checks open their own connections: from the gateway's namespace, like everything else.
  topo_->Enter(topo_->Gw());
  sup_->CheckExits(cancel);
  topo_->Leave();
  auto st = sup_->CurrentStatus();
  ASSERT_EQ(st.lanes.size(), 2u);
  EXPECT_TRUE(st.lanes[0].exit_ok) << st.lanes[0].exit_err;
  EXPECT_EQ(st.lanes[0].exit_ip, "10.77.0.2");
  EXPECT_TRUE(st.lanes[1].exit_ok) << st.lanes[1].exit_err;
  EXPECT_EQ(st.lanes[1].exit_ip, "10.77.0.3");
  EXPECT_FALSE(st.lanes[1].checked.IsZero());

  // A lane whose proxy changed shows no exit data until it is checked again.
  auto changed = Routes();
  changed[1].proxy_url = "http://user:s3cret@10.77.0.2:3128/";
  ASSERT_TRUE(sup_->Update(changed).Ok());
  st = sup_->CurrentStatus();
  EXPECT_TRUE(st.lanes[0].exit_ok);
  EXPECT_FALSE(st.lanes[1].exit_ok);
  EXPECT_EQ(st.lanes[1].exit_ip, "");
}

TEST_F(SupervisorE2E, UpdateKeepsOpenConnectionsOfPhonesThatStay) {
  ASSERT_TRUE(Start().Ok());
  // A slow, long download on phone 0 while the routes change under it.
  auto download = std::async(std::launch::async, [&] {
    return topo_->Exec(topo_->Phone(0), {"python3", Tool("client.py"), "get", "web.test", "8080", "/bytes/200000000"}, 300);
  });
  std::this_thread::sleep_for(300ms);
  auto r = Routes();
  r.push_back({"192.168.77.99", "socks5://10.77.0.2:1080", "new", 9, false});
  r[1].blocked = true;
  ASSERT_TRUE(sup_->Update(r).Ok());
  auto out = download.get();
  ASSERT_TRUE(out.Ok()) << out.err;
  EXPECT_EQ(out.out.substr(0, 10), "200000000 ");
  // The phone whose route is now blocked is refused from its next connection on.
  auto refused = topo_->Exec(topo_->Phone(1), {"python3", Tool("client.py"), "connect", "web.test", "8080"});
  EXPECT_EQ(refused.out, "refused\n");
  EXPECT_EQ(sup_->CurrentStatus().phones.size(), 3u);
}

}  // namespace
}  // namespace tw::e2e
