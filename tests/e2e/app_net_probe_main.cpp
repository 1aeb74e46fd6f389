// Runs the app's local-network operations where a test put it (inside a network namespace, whose
// resolver and hosts files only a process started there sees) and prints what they gave, as JSON:
//   app_net_probe devices IP...          -> {"calls":[{"ms":N,"devices":[...]}, {"ms":N,"devices":[...]}]}
//     the same list twice in one process, so that the second call meets the first one's cache;
//   app_net_probe onboarding API KEY DIR -> {"info":{...},"commands":[[argv...],...]}
//     after reading the account from the service at API with the device key KEY; DIR holds the
//     prefs file; "commands" are the tools the operation ran, in order.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/ops/app.h"
#include "app/ops/dispatch.h"
#include "core/base/json.h"

namespace {

using tw::json::Value;

class Keys : public tw::app::KeyStore {
 public:
  explicit Keys(std::string key) : key_(std::move(key)) {}
  tw::Status Save(const std::string& key) override {
    key_ = key;
    return tw::Ok();
  }
  std::string Load() override { return key_; }
  void Delete() override { key_.clear(); }

 private:
  std::string key_;
};

// The real tools, with each argument list noted.
class NotingRunner : public tw::Runner {
 public:
  tw::ProcessOutput Run(const tw::Command& cmd) override {
    {
      std::lock_guard lk(mu_);
      argvs_.push_back(cmd.argv);
    }
    return tw::Run(cmd);
  }
  Value Noted() {
    std::lock_guard lk(mu_);
    return Value(argvs_);
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> argvs_;
};

tw::app::AppOptions Options(const std::string& api, const std::string& key, const std::string& dir) {
  tw::app::AppOptions o;
  o.socket = dir + "/no-helper.sock";
  o.api_base = api;
  o.prefs_path = dir + "/prefs.json";
  o.keys = std::make_shared<Keys>(key);
  o.reporter = tw::telemetry::New(api, "app", "0.0.0", "probe");
  return o;
}

Value Call(tw::app::App& app, const char* op, const Value& args) {
  auto r = tw::app::Dispatch(app, op, args);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", op, r.error().message().c_str());
    std::exit(1);
  }
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  Value out;
  if (mode == "devices") {
    // Neither the service nor a file is used: a closed port on loopback, a folder never written.
    tw::app::App app(Options("http://127.0.0.1:9/api", "", "/nonexistent/tw-net-probe"));
    Value ips = Value::array();
    for (int i = 2; i < argc; ++i) ips.push_back(argv[i]);
    out["calls"] = Value::array();
    for (int round = 0; round < 2; ++round) {
      const auto start = std::chrono::steady_clock::now();
      Value devices = Call(app, "Devices", Value::array({ips}));
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      out["calls"].push_back({{"ms", ms}, {"devices", devices}});
    }
  } else if (mode == "onboarding" && argc == 5) {
    auto runner = std::make_shared<NotingRunner>();
    auto o = Options(argv[2], argv[3], argv[4]);
    o.runner = runner;
    tw::app::App app(std::move(o));
    out["account"] = Call(app, "RefreshAccount", Value::array());
    const std::size_t before = runner->Noted().size();
    out["info"] = Call(app, "Onboarding", Value::array());
    Value commands = runner->Noted();
    out["commands"] = Value::array();
    for (std::size_t i = before; i < commands.size(); ++i) out["commands"].push_back(commands[i]);
  } else {
    std::fprintf(stderr, "usage: app_net_probe devices IP... | onboarding API KEY DIR\n");
    return 2;
  }
  std::printf("%s\n", tw::json::Dump(out).c_str());
  std::fflush(stdout);
  // Lookups abandoned at their limit may still be waiting for the resolver; they end with us.
  ::_exit(0);
}
