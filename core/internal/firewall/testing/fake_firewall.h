// A kill switch that only records what it is asked, for tests of the code that drives one.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/runner.h"
#include "core/internal/firewall/firewall.h"

namespace tw::firewall::testing {

// Shared by every FakeFirewall a test's factory makes, so it outlives each of them.
struct FirewallCalls {
  std::vector<std::string> lines;  // each call with what it was given: "enable utun7 dns=127.0.0.1:53"
  std::vector<std::string> names;  // each call's name alone: "enable", "guard", "remove leftovers"
  void Clear() {
    lines.clear();
    names.clear();
  }
};

class FakeFirewall : public Firewall {
 public:
  struct Options {
    bool fail_enable = false;  // Enable records the call, then fails as a rejected nft load
    // When set, RemoveLeftovers and Guard also run a marker command on it, so tests see their
    // place among the tool runs.
    Runner* runner = nullptr;
  };

  explicit FakeFirewall(std::shared_ptr<FirewallCalls> calls) : FakeFirewall(std::move(calls), Options{}) {}
  FakeFirewall(std::shared_ptr<FirewallCalls> calls, Options opts) : calls_(std::move(calls)), opts_(opts) {}

  Status Enable(const config::Config& cfg, const std::string& tun) override {
    Record("enable", " " + tun + " dns=" + cfg.dns_listen);
    if (opts_.fail_enable) return Error("load nft table: exit status 1");
    return Ok();
  }
  void Disable() override { Record("disable", ""); }
  Status RemoveLeftovers() override {
    Record("remove leftovers", "");
    if (opts_.runner != nullptr) opts_.runner->Run(Command{{"kill-switch", "remove-leftovers"}});
    return Ok();
  }
  Status Guard(const std::vector<std::string>& phones) override {
    std::string detail;
    for (const auto& p : phones) detail += " " + p;
    Record("guard", detail);
    if (opts_.runner != nullptr) opts_.runner->Run(Command{{"kill-switch", "guard"}});
    return Ok();
  }

 private:
  void Record(const std::string& name, const std::string& detail) {
    calls_->names.push_back(name);
    calls_->lines.push_back(name + detail);
  }

  std::shared_ptr<FirewallCalls> calls_;
  Options opts_;
};

}  // namespace tw::firewall::testing
