#include "app/ops/app.h"

namespace tw::app {

InstallState App::HelperInstall() {
  std::string status = DaemonStatus();
  // A helper that answers on the socket is installed, whoever started it (by hand, without a
  // service manager); one that refuses us still answers.
  const bool by_hand = status != "enabled" && Send(ipc::Command::kPing).connected;
  if (by_hand) status = "enabled";
  return InstallState{true, status, status == "enabled", OsWord(), by_hand};
}

std::string App::InstallHelper() { return InstallHelperWith(*service_); }

std::string App::UninstallHelper() {
  // Unregistering only ends the helper, which keeps the kill switch and the lane guard: a "stop"
  // first takes them away (best effort; the call has its deadline). A helper the service manager
  // does not have (run by hand) stays as it is, since unregistering cannot end it.
  if (service_->DaemonStatus() == kEnabled) (void)Send(ipc::Command::kStop);
  auto st = service_->Unregister();
  return st ? "" : st.error().message();
}

void App::OpenHelperSettings() { service_->OpenSettings(); }

}  // namespace tw::app
