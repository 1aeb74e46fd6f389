// The helper's one owner of the routing mode: every control command becomes a call here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "core/supervisor/supervisor.h"

namespace tw::helper {

class Controller {
 public:
  Controller(std::unique_ptr<supervisor::Supervisor> sup, config::Config base, std::string state_path);

  // Stops whatever runs and starts a local session with the given configuration, or the base one.
  tw::Status StartLocal(const std::optional<config::Config>& cfg);
  // Stops routing; `forget` also deletes the saved cloud session.
  void Stop(bool forget);
  // Stops routing at process end; the mode and the session file stay.
  void Shutdown();
  ipc::Status GetStatus();
  void SetProblem(std::string code, std::string detail);

  // The command table of the control channel.
  ipc::Response Handle(const ipc::Request& req);

  supervisor::Supervisor& sup() { return *sup_; }

 private:
  void stop_locked(bool forget);
  void forget();

  std::unique_ptr<supervisor::Supervisor> sup_;
  config::Config base_;
  std::string state_path_;
  std::mutex mu_;   // mode changes
  std::mutex smu_;  // session fields
  std::atomic<int> mode_{0};  // 0 stopped, 1 local, 2 cloud; readable without mu_
  std::string problem_, problem_detail_;
};

}  // namespace tw::helper
