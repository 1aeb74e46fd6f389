// The desktop program's one application object: every operation the page and the command line
// call. Operations never fail as such; their records carry codes and sentences.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ops/account_store.h"
#include "app/ops/api.h"
#include "app/ops/helper_client.h"
#include "app/ops/records.h"
#include "app/ops/signin_flow.h"
#include "app/os/devices.h"
#include "app/os/helper_service.h"
#include "app/os/keystore/keystore.h"
#include "app/os/lan_address.h"
#include "app/os/platform.h"
#include "app/os/prefs.h"
#include "app/os/updater.h"
#include "core/base/error.h"
#include "core/base/task_group.h"
#include "core/base/runner.h"
#include "core/config/config.h"
#include "core/ipc/ipc.h"
#include "core/telemetry/telemetry.h"

namespace tw::app {

// The path of the team-session request.
inline constexpr std::string_view kSessionPath = "/v1/session";

// TARNWICK_SOCKET when set and non-empty, else the default.
std::string SocketFromEnvironment();

// The built-in companion page (a setting of the build, TW_BUDDY_URL).
std::string DefaultBuddyUrl();
// TARNWICK_BUDDY_URL when set and non-empty, as it stands; else the default.
std::string BuddyUrl();

// What the window gives the app; the command line has none.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual void OpenUrl(const std::string& url) = 0;
  virtual void ShowWindow() = 0;
};

struct AppOptions {
  std::string socket;      // empty: SocketFromEnvironment()
  std::string api_base;    // empty: ApiBase()
  std::string prefs_path;  // empty: DefaultPrefsPath()
  std::shared_ptr<KeyStore> keys;                   // null: the platform's
  std::shared_ptr<Runner> runner;                   // null: the real tools
  std::shared_ptr<telemetry::Reporter> reporter;    // null: made as the app's own
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
  std::chrono::seconds token_max_age{600};
  std::chrono::milliseconds control_timeout{10000};  // each control request; "start" and "reload"
  std::chrono::milliseconds control_slow_timeout{60000};
  int restart_tries = 30;  // status reads after "restart" of an outdated helper
  std::chrono::milliseconds restart_wait{1000};
  std::function<std::string()> daemon_status;  // null: the platform's service status name
  std::function<std::string()> computer_name;  // null: the platform's
  std::string log_dir;     // empty: the platform's (the crash file lives here)
  std::string helper_log;  // empty: the platform's path of the helper's log
  std::chrono::milliseconds health_first{10000};  // first telemetry flush after start-up
  std::chrono::milliseconds health_every{60000};
  std::function<void(int fd)> crash_output;  // null: the process's crash report goes to fd
  ReverseLookup reverse_lookup;                // null: the system resolver
  std::shared_ptr<NameCache> names;            // null: the process's cache
  std::function<std::string()> lan_address;    // null: LanAddress
  std::function<std::vector<lan::Interface>()> interfaces;  // for the mask; null: the system's
  std::string route_probe = std::string(kRouteProbe);
  std::shared_ptr<HelperService> helper_service;  // null: the platform's service manager
  std::shared_ptr<Updater> updater;               // null: the platform's
};

// The last `n` lines of a file ("(no helper log: ...)" when it cannot be read).
std::string Tail(const std::string& path, std::size_t n);

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The window's start-up: remembers the shell, refreshes the account and checks the helper's
  // version in the background.
  void Startup(std::shared_ptr<Shell> shell);
  // The window is closing: the sign-in poller stops and waits (such as for a restarted helper) end,
  // so calls under way return soon.
  void Close();

  // ---- entry, routing control
  std::string Version() const;
  std::string SocketPath() const { return helper_.Socket(); }
  HelperState Status();
  HelperState StartRouting();
  HelperState StopRouting();
  // One control request, its answer mapped for the page.
  HelperState Send(ipc::Command cmd, std::optional<ipc::Cloud> cloud = std::nullopt,
                   std::optional<config::Config> cfg = std::nullopt, std::optional<bool> telemetry = std::nullopt);
  // Restarts a helper of another version (the service manager starts the new one).
  void UpgradeHelper();

  // ---- sign-in
  SignIn BeginSignIn();
  SignIn SignInProgress();
  void CancelSignIn();

  // ---- account and teams
  Account GetAccount();
  Account RefreshAccount();
  Account ChooseTeam(const std::string& team_id);
  Account SignOut();
  void OpenWeb(std::string path);
  // A session token at most token_max_age old, refreshing when needed; the error text is a code.
  Result<std::string> FreshToken();

  // ---- phones
  AddPhoneResult AddPhone(const std::string& phone_ip, const std::string& phone_mac, const std::string& label);
  std::string RemovePhone(std::int64_t lane);

  // ---- the local network
  // This computer's address, mask and a free phone address on the LAN, the computer's name and the
  // companion page. Every part falls back rather than fails; nothing is kept between calls.
  NetworkInfo Onboarding();
  // For each address, in order: what the neighbour table and reverse DNS know of the device.
  std::vector<Device> Devices(const std::vector<std::string>& ips);

  // ---- health
  bool TelemetryEnabled() const;
  bool SetTelemetry(bool on);
  void ReportUIError(const std::string& message);
  DiagResult SendDiagnostics(const std::string& note);
  // The previous run's crash report, this run's crash file and the periodic flush.
  void StartHealth();
  void FlushHealth();
  telemetry::Reporter& Reporter() { return *tel_; }

  // ---- the computer
  std::string ComputerName();
  std::string DeviceId();

  std::string DaemonStatus();

  // ---- helper installation
  InstallState HelperInstall();
  std::string InstallHelper();
  std::string UninstallHelper();
  void OpenHelperSettings();

  // ---- updates
  void StartUpdater();
  UpdaterState UpdateState();
  void CheckForUpdates();
  bool InstallUpdate();

 private:
  void SetAccount(const std::string& token, Account a);
  void NoteAccount(const Account& a);
  void NoteHelper(const HelperState& s);
  void PollSignIn(std::shared_ptr<SignInPoll> poll, std::string code, std::string secret, std::int64_t interval,
                  std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<Shell> CurrentShell();
  void Spawn(std::function<void()> fn);
  // Waits `d`; true when the app is closing meanwhile.
  bool WaitClosing(std::chrono::milliseconds d);
  std::chrono::system_clock::time_point Now() const;
  Prefs LoadPrefs() const;
  // Load, change and save as one step, against other writers of this and other processes.
  Prefs UpdatePrefs(const std::function<void(Prefs&)>& change) const;

  AppOptions opts_;
  HelperClient helper_;
  std::string prefs_path_;
  Api api_;
  std::shared_ptr<KeyStore> keys_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<telemetry::Reporter> tel_;
  std::shared_ptr<NameCache> names_;
  std::shared_ptr<HelperService> service_;
  std::shared_ptr<Updater> updater_;

  std::mutex shell_mu_;
  std::shared_ptr<Shell> shell_;

  // Owned state, each guarded by a lock of its own that is held only inside its calls.
  AccountStore account_;
  SignInFlow signin_;

  // Health.
  std::mutex health_mu_;
  std::string last_problem_;
  bool helper_down_ = false;
  // When a start failed for want of the service (unix seconds; 0: none since the last start).
  std::int64_t start_offline_at_ = 0;

  TaskGroup tasks_;  // its token is cancelled when the app closes
};

}  // namespace tw::app
