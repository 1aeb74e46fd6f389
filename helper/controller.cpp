#include "helper/controller.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/base/version.h"
#include "core/internal/logx/logx.h"

namespace tw::helper {

namespace {
const char* mode_name(int m) { return m == 1 ? "local" : m == 2 ? "cloud" : ""; }
}  // namespace

Controller::Controller(std::unique_ptr<supervisor::Supervisor> sup, config::Config base, std::string state_path)
    : sup_(std::move(sup)), base_(std::move(base)), state_path_(std::move(state_path)) {}

tw::Status Controller::StartLocal(const std::optional<config::Config>& cfg) {
  std::lock_guard lk(mu_);
  stop_locked(false);
  // A request's configuration is used as it came; the supervisor's own checks apply.
  auto st = sup_->Start(cfg ? *cfg : base_);
  if (!st) return st;
  mode_ = 1;
  SetProblem("", "");
  return ok();
}

void Controller::Stop(bool forget_session) {
  std::lock_guard lk(mu_);
  stop_locked(forget_session);
  SetProblem("", "");
}

void Controller::stop_locked(bool forget_session) {
  (void)sup_->Stop();
  if (forget_session) forget();
  mode_ = 0;
}

void Controller::Shutdown() {
  std::lock_guard lk(mu_);
  (void)sup_->Stop();
}

void Controller::forget() {
  if (!state_path_.empty()) ::unlink(state_path_.c_str());
}

void Controller::SetProblem(std::string code, std::string detail) {
  std::lock_guard lk(smu_);
  problem_ = std::move(code);
  problem_detail_ = std::move(detail);
  if (!problem_.empty()) logx::Printf("helper: problem {}: {}", problem_, problem_detail_);
}

ipc::Status Controller::GetStatus() {
  auto s = sup_->Status();
  ipc::Status st;
  st.version = kVersion;
  st.running = s.running;
  st.tun_name = s.tun_name;
  st.phones = std::move(s.phones);
  st.lanes = std::move(s.lanes);
  st.lan_ip = s.lan_ip;
  st.dns = s.dns;
  st.unknown = std::move(s.unknown);
  std::lock_guard lk(smu_);
  st.mode = mode_name(mode_);
  st.problem = problem_;
  st.problem_detail = problem_detail_;
  return st;
}

ipc::Response Controller::Handle(const ipc::Request& req) {
  ipc::Response r;
  const std::string& cmd = req.cmd;
  if (cmd == "ping") {
    r.ok = true;
  } else if (cmd == "start") {
    if (req.cloud) {
      r.error = "cloud mode is not available in this build";
    } else {
      auto st = StartLocal(req.config);
      r.ok = st.ok();
      if (!st) r.error = st.error().message();
    }
    r.status = GetStatus();
  } else if (cmd == "stop") {
    Stop(true);
    r.ok = true;
    r.status = GetStatus();
  } else if (cmd == "reload") {
    r.error = "not in cloud mode";
    r.status = GetStatus();
  } else if (cmd == "status") {
    r.ok = true;
    r.status = GetStatus();
  } else if (cmd == "restart") {
    r.ok = true;
    std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      logx::Printf("helper: restart requested, exiting (launchd starts the installed version)");
      Shutdown();
      std::_Exit(0);
    }).detach();
  } else if (cmd == "telemetry") {
    r.ok = true;
  } else {
    r.error = "unknown command: " + cmd;
  }
  return r;
}

}  // namespace tw::helper
