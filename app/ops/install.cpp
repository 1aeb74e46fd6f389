#include "app/ops/app.h"

namespace tw::app {

InstallState App::HelperInstall() {
  std::string status = DaemonStatus();
  return InstallState{true, status, status == "enabled", OsWord()};
}

std::string App::InstallHelper() { return InstallHelperWith(*service_); }

std::string App::UninstallHelper() {
  auto st = service_->Unregister();
  return st ? "" : st.error().message();
}

void App::OpenHelperSettings() { service_->OpenSettings(); }

}  // namespace tw::app
