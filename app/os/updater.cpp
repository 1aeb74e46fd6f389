/*
 * Turns the update framework's callbacks into a state, a version and an error text, which State
 * copies out together under the mutex. A waiting update is sticky: in "ready", a new check, a
 * plain no-update answer or an ordinary failure leaves the state alone, while a newly found update
 * or the framework's no-update error replaces it. InBundle stands apart and looks only at path
 * text.
 */
#include "app/os/updater.h"

namespace tw::app {

void UpdateDelegate::CheckStarted() {
  std::lock_guard lock(mu_);
  if (state_ != "ready") state_ = "checking";
}

void UpdateDelegate::FoundValidUpdate(std::string display_version) {
  std::lock_guard lock(mu_);
  version_ = std::move(display_version);
  state_ = "downloading";
}

void UpdateDelegate::FoundNoUpdate() {
  std::lock_guard lock(mu_);
  if (state_ != "ready") state_ = "current";
}

bool UpdateDelegate::WillInstallOnQuit(std::string display_version, std::function<void()> install_now) {
  std::lock_guard lock(mu_);
  version_ = std::move(display_version);
  install_now_ = std::move(install_now);
  state_ = "ready";
  return true;
}

void UpdateDelegate::Aborted(std::string_view domain, std::int64_t code, std::string description) {
  std::lock_guard lock(mu_);
  // The framework reports "nothing new" as an error; it ends even a waiting update's offer.
  if (domain == kNoUpdateErrorDomain && code == kNoUpdateErrorCode) {
    // Only the state changes; the version, an earlier error text and the install block stay.
    state_ = "current";
    return;
  }
  // The text is stored even while an update waits, so "ready" can carry an error.
  error_ = description.empty() ? "update failed" : std::move(description);
  if (state_ != "ready") state_ = "error";
}

UpdaterState UpdateDelegate::State() const {
  std::lock_guard lock(mu_);
  return UpdaterState{state_, version_, error_};
}

std::function<void()> UpdateDelegate::InstallNow() const {
  std::lock_guard lock(mu_);
  // Hands out a copy, so the caller runs the block after the lock is released.
  return install_now_;
}

bool InBundle(std::string_view exe_path, const std::optional<std::string>& start_dir) {
  if (exe_path.empty()) return false;
  std::string path(exe_path);
  if (path.front() != '/') {
    if (!start_dir || start_dir->empty()) return false;
    std::string_view rel = exe_path;
    if (rel.starts_with("./")) rel.remove_prefix(2);
    path = *start_dir;
    if (path.back() != '/') path += '/';
    path += rel;
  }
  return path.find(".app/Contents/MacOS/") != std::string::npos;
}

}  // namespace tw::app
