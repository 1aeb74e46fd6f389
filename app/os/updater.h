// Updates of the app through the update framework carried in its application bundle. The
// framework's delegate callbacks drive one small state that the page polls; outside a bundle (and
// on Linux, where the distribution's package manager updates the program) there are no updates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/json.h"

namespace tw::app {

// What the page gets from UpdateState.
struct UpdaterState {
  std::string state;  // idle, checking, downloading, ready, current, error, unsupported
  std::string version;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("state", &UpdaterState::state), json::Field("version", &UpdaterState::version),
                      json::Field("error", &UpdaterState::error)};
  }
  friend bool operator==(const UpdaterState&, const UpdaterState&) = default;
};

// The framework's "no update found" error: not a failure.
inline constexpr std::string_view kNoUpdateErrorDomain = "SUSparkleErrorDomain";
inline constexpr std::int64_t kNoUpdateErrorCode = 1001;

// The delegate's state. Callbacks come on the framework's thread, reads from any thread.
class UpdateDelegate {
 public:
  // A check was asked for.
  void CheckStarted();
  void FoundValidUpdate(std::string display_version);
  void FoundNoUpdate();
  // The update is downloaded and goes in when the app quits, or at once through `install_now`.
  // Returns true: the page offers the installation.
  bool WillInstallOnQuit(std::string display_version, std::function<void()> install_now);
  // `description` empty: the error had none.
  void Aborted(std::string_view domain, std::int64_t code, std::string description);

  UpdaterState State() const;
  // The framework's install-now block, when one was handed over (kept once set).
  std::function<void()> InstallNow() const;

 private:
  mutable std::mutex mu_;
  std::string state_ = "idle";
  std::string version_;
  std::string error_;
  std::function<void()> install_now_;
};

// True when `exe_path` lies inside an application bundle (".app/Contents/MacOS/"). A relative path
// is joined to `start_dir`, the working directory at process start, first (a leading "./"
// removed); an unknown start directory or an empty path gives false.
bool InBundle(std::string_view exe_path, const std::optional<std::string>& start_dir);

// The platform's updater (updater_darwin.mm, updater_linux.cpp).
class Updater {
 public:
  virtual ~Updater() = default;
  virtual bool InBundle() = 0;
  virtual void Start() = 0;
  virtual void Check() = 0;
  virtual bool Install() = 0;  // true when a downloaded update is being installed now
  virtual UpdaterState Current() = 0;
};

std::shared_ptr<Updater> PlatformUpdater();

}  // namespace tw::app
