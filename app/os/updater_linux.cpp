// On Linux the distribution's package manager updates the program: the app never updates itself.
#include "app/os/updater.h"

namespace tw::app {

namespace {

class NoUpdater final : public Updater {
 public:
  bool InBundle() override { return false; }
  void Start() override {}
  void Check() override {}
  bool Install() override { return false; }
  UpdaterState Current() override { return UpdaterState{"idle", "", ""}; }
};

}  // namespace

std::shared_ptr<Updater> PlatformUpdater() { return std::make_shared<NoUpdater>(); }

}  // namespace tw::app
