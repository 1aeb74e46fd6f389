#include "app/ops/app.h"

namespace tw::app {

void App::StartUpdater() {
  if (updater_->InBundle()) updater_->Start();
}

UpdaterState App::UpdateState() {
  if (!updater_->InBundle()) return UpdaterState{"unsupported", "", ""};
  return updater_->Current();
}

// Without a started updater the platform does nothing, so no bundle check here.
void App::CheckForUpdates() { updater_->Check(); }

bool App::InstallUpdate() { return updater_->Install(); }

}  // namespace tw::app
