// The supervisor in a gateway namespace of its own, with the internet host's services up and the
// LAN as the gateway's default route: the fixture of the supervisor's end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/supervisor/supervisor.h"
#include "testing/gateway_config.h"
#include "testing/netns.h"

namespace tw::e2e {

using namespace tw::testbed;
using namespace std::chrono_literals;

class SupervisorE2E : public ::testing::Test {
 protected:
  explicit SupervisorE2E(int phones = 2) : phones_(phones) {}
  void SetUp() override {
    if (auto why = MissingPrivileges(); !why.empty()) GTEST_SKIP() << "end-to-end test skipped: " << why;
    topo_ = std::make_unique<Topology>(phones_);
    ASSERT_EQ(inet_.Start(*topo_), "");
    topo_->Exec(topo_->Gw(), {"ip", "route", "replace", "default", "via", "192.168.77.254", "dev", "br0", "onlink"});
    topo_->Enter(topo_->Gw());
    sup_ = std::make_unique<supervisor::Supervisor>(Deps());
    topo_->Leave();
  }
  static supervisor::Deps Deps() {
    supervisor::Deps deps;
    // The address-echo services are the web server's /whoami, reached through each phone's proxy.
    deps.exits.echo_urls = {"http://web.test:8080/nothing-here", "http://web.test:8080/whoami"};
    return deps;
  }
  // A supervisor of other settings in place of the fixture's, made in the gateway's namespace.
  void Remake(const supervisor::Deps& deps) {
    topo_->Enter(topo_->Gw());
    sup_ = std::make_unique<supervisor::Supervisor>(deps);
    topo_->Leave();
  }
  // Polls the status until `ok` holds of it, for up to `timeout`.
  bool StatusUntil(const std::function<bool(const supervisor::SessionStatus&)>& ok, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (ok(sup_->CurrentStatus())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void TearDown() override {
    if (sup_) {
      topo_->Enter(topo_->Gw());
      (void)sup_->Stop();
      sup_.reset();
      topo_->Leave();
    }
  }
  virtual std::vector<config::Route> Routes() {
    return {{Topology::PhoneIp(0), "socks5://10.77.0.2:1080", "A", 1, false},
            {Topology::PhoneIp(1), "http://user:s3cret@10.77.0.2:3128", "B", 2, false}};
  }
  tw::Status Start() {
    config::Config c = GatewayConfig(Routes());
    topo_->Enter(topo_->Gw());
    auto st = sup_->Start(c);
    topo_->Leave();
    return st;
  }

  int phones_;
  std::unique_ptr<Topology> topo_;
  InternetServices inet_;
  std::unique_ptr<supervisor::Supervisor> sup_;
};

}  // namespace tw::e2e
