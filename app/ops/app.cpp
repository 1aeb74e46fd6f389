/*
 * Builds the App from its options, filling each gap with the platform's default, and runs its
 * background work from start to close. Startup stores the window and then spawns the account
 * refresh and the helper upgrade; Close cancels the waiting tasks and the sign-in. The rest reads
 * the clock, preferences, names and helper status, preferring an override from the options, and
 * reports changes in health through the telemetry reporter.
 */
#include "app/ops/app.h"

#include <unistd.h>

#include <cstdlib>

#include "app/os/computer.h"
#include "app/os/helper_service.h"
#include "core/base/version.h"
#include "core/logx/logx.h"
#include "core/fingerprint/fingerprint.h"

namespace tw::app {

std::string SocketFromEnvironment() { return EnvOr("TARNWICK_SOCKET", kDefaultSocket); }

// Members are initialised in the order of their declaration, so opts_ has to be declared ahead of
// the members that read it, and runner_ ahead of service_, whose default is built from it.
App::App(AppOptions opts)
    : opts_(std::move(opts)),
      helper_(opts_.socket.empty() ? SocketFromEnvironment() : opts_.socket, opts_.control_timeout,
              opts_.control_slow_timeout),
      prefs_path_(opts_.prefs_path.empty() ? DefaultPrefsPath() : opts_.prefs_path),
      api_(opts_.api_base.empty() ? ApiBase() : opts_.api_base),
      keys_(opts_.keys),
      runner_(opts_.runner ? opts_.runner : DefaultRunner()),
      tel_(opts_.reporter),
      names_(opts_.names ? opts_.names : ProcessNameCache()),
      service_(opts_.helper_service ? opts_.helper_service : PlatformHelperService(runner_)),
      updater_(opts_.updater ? opts_.updater : PlatformUpdater()) {
  if (!keys_) keys_ = MakeKeyStore({.runner = runner_, .data_dir = DefaultDataDir()});
  // The saved telemetry preference is applied only to a reporter made here; one passed in through
  // the options keeps its own setting.
  if (!tel_) {
    tel_ = telemetry::New(api_.Base(), "app", kVersion);
    tel_->SetEnabled(!LoadPrefs().telemetry_off);
  }
}

// The spawned tasks use this object, so they have to be finished before its members are destroyed.
// Cancelling first wakes those that are waiting.
App::~App() {
  Close();
  tasks_.Close();
}

void App::Close() {
  tasks_.Token().Cancel();  // waiting tasks end before the sign-in goes
  CancelSignIn();
}

void App::Spawn(std::function<void()> fn) {
  // A closing app's refusal is expected; anything else (no thread to be had) is said.
  auto st = tasks_.Spawn(std::move(fn));
  if (!st && !st.error().Is(Errc::kCanceled)) logx::Warn("app: a background task did not start: {}", st.error());
}

// Waits on the token that Close() cancels, so a background loop need not sit out the whole of `d`
// when the app closes.
bool App::WaitClosing(std::chrono::milliseconds d) { return !tasks_.Token().SleepFor(d); }

void App::Startup(std::shared_ptr<Shell> shell) {
  {
    // The lock covers just the assignment and is released before the tasks start, as
    // CurrentShell() takes the same lock.
    std::lock_guard lock(shell_mu_);
    shell_ = std::move(shell);
  }
  // The refresh can wait on the network for many seconds, so it runs in the background and Startup
  // returns without it.
  Spawn([this] { (void)RefreshAccount(); });
  Spawn([this] { UpgradeHelper(); });
  StartUpdater();
  StartHealth();
}

std::string App::Version() const { return kVersion; }

std::shared_ptr<Shell> App::CurrentShell() {
  // Returns a shared pointer, so the window stays alive while the caller uses it, even if another
  // one is stored meanwhile.
  std::lock_guard lock(shell_mu_);
  return shell_;
}

std::chrono::system_clock::time_point App::Now() const {
  // A clock from the options lets a test move the token's age without waiting.
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

Prefs App::LoadPrefs() const { return app::LoadPrefs(prefs_path_); }
Prefs App::UpdatePrefs(const std::function<void(Prefs&)>& change) const {
  return app::UpdatePrefs(prefs_path_, change);
}

std::string App::ComputerName() {
  return opts_.computer_name ? opts_.computer_name() : app::ComputerName(*runner_);
}

std::string App::DeviceId() {
  if (auto id = fingerprint::DeviceID(*runner_)) return *id;
  // Used when no fingerprint can be had: a host called "box" gives "host-box".
  return "host-" + HostName();
}

std::string App::DaemonStatus() {
  return opts_.daemon_status ? opts_.daemon_status() : StatusName(service_->DaemonStatus());
}

// ---- health ----------------------------------------------------------------------------------

void App::NoteAccount(const Account& a) {
  bool changed = false;
  {
    std::lock_guard lock(health_mu_);
    // Compares with the last problem, so refreshes that keep finding "offline" report it once. A
    // recovery in between is remembered without a report, and the next "offline" then counts as
    // new.
    changed = a.problem != last_problem_;
    last_problem_ = a.problem;
  }
  // Sent after the lock is released, so reporting does not hold up other health notes.
  if (changed && !a.problem.empty()) tel_->Report("account_problem", a.problem);
}

void App::NoteHelper(const HelperState& s) {
  bool was_down = false;
  {
    std::lock_guard lock(health_mu_);
    // The old state is read and replaced under one lock, so of several threads that see the helper
    // go down, one alone finds it was up before.
    was_down = helper_down_;
    helper_down_ = !s.connected;
  }
  // The status is asked for last, because it may run a child process. A helper that is not enabled
  // is expected to be out of reach and is not reported.
  if (!s.connected && !was_down && DaemonStatus() == "enabled") tel_->Report("helper_unreachable", s.error);
}

bool App::TelemetryEnabled() const { return tel_->Enabled(); }

// Saves the choice first, then applies it to the app's reporter and passes it to the helper. The
// helper's answer is ignored, so the setting holds for the app even when no helper is running.
bool App::SetTelemetry(bool on) {
  UpdatePrefs([on](Prefs& p) { p.telemetry_off = !on; });
  tel_->SetEnabled(on);
  (void)Send(ipc::Command::kTelemetry, std::nullopt, std::nullopt, on);
  return on;
}

void App::ReportUIError(const std::string& message) { tel_->Report("ui_error", message); }

}  // namespace tw::app
