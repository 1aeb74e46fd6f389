// The helper's one owner of the routing mode: every control command becomes a call here. It starts
// and stops the routing session in local or cloud mode, keeps the problem the app shows, keeps the
// cloud session in a root-only file and resumes it after a restart.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/secret.h"
#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "core/lan/lan.h"
#include "core/supervisor/supervisor.h"
#include "core/telemetry/telemetry.h"
#include "helper/cloud_session.h"
#include "helper/logfile.h"
#include "helper/session_file.h"
#include "helper/settings.h"
#include "core/base/task_group.h"

namespace tw::helper {

struct ControllerDeps {
  std::unique_ptr<supervisor::Supervisor> sup;
  config::Config base;
  std::string state_path;  // empty: no saving, deleting or resuming
  std::shared_ptr<telemetry::Reporter> tel;
  Settings settings;
  // Whether a resolver of this computer hands out fake-range addresses.
  std::function<lan::Conflict()> conflict;
  std::function<bool()> is_root;  // default: the effective user is root
  std::function<void(int fd)> crash_output;  // default: crash::SetOutput
  LogAccess crash_access;  // who reads the crash file besides root: as the log
};

class Controller {
 public:
  explicit Controller(ControllerDeps deps);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Stops whatever runs and starts a local session with the given configuration, or the base one.
  tw::Status StartLocal(const std::optional<config::Config>& cfg);
  // Starts cloud routing from the team's proxy map, or refreshes the routes of the running session.
  tw::Status StartCloud(const std::string& url, const Secret& token, bool no_telemetry, bool from_app);
  // Stops routing; `forget` also deletes the saved cloud session.
  void Stop(bool forget);
  // Stops routing at process end, after the background tasks (resume, heartbeat) have ended; the
  // mode, the session file and the kill switch stay.
  void Shutdown();
  ipc::StatusReply GetStatus();
  void SetProblem(std::string code, std::string detail);
  // Fetches the proxy map again and replaces the routes in place.
  tw::Status Reload();

  // Runs the saved cloud session again, with a few attempts; on a task of its own.
  void Resume();

  // Health reports.
  void SetTelemetry(bool on);
  void LoadTelemetrySetting();
  void CatchCrashes();

  // The command table of the control channel.
  ipc::Response Handle(const ipc::Request& req);

  // Starts Resume in the background.
  void StartResume();

 private:
  enum class Mode { kStopped, kLocal, kCloud };
  static const char* ModeName(Mode mode);  // as the status shows it
  void StopLocked(bool forget);
  void Save(const StopToken* guard = nullptr);
  void StopRouting(bool forget);
  bool IsRoot() const;

  std::unique_ptr<supervisor::Supervisor> sup_;
  config::Config base_;
  std::shared_ptr<telemetry::Reporter> tel_;
  Settings settings_;
  std::function<lan::Conflict()> conflict_;
  std::function<bool()> is_root_;
  std::function<void(int fd)> crash_output_;
  LogAccess crash_access_;
  std::atomic<bool> no_tel_{false};
  SessionFile session_file_;

  std::mutex mu_;  // mode changes; also guards the heartbeat loop's start and stop
  std::atomic<Mode> mode_{Mode::kStopped};  // readable without mu_
  config::Config local_;  // what the running local session was started with (under mu_)

  std::mutex problem_mu_;
  std::string problem_, problem_detail_;

  CloudSession cloud_;
  TaskGroup tasks_;  // last: joined first
};

}  // namespace tw::helper
