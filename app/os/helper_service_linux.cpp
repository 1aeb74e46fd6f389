#include <sys/stat.h>
#include <unistd.h>

#include "app/os/helper_service.h"

namespace tw::app {

namespace {

bool SystemdRunning() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::shared_ptr<HelperService> PlatformHelperService(std::shared_ptr<Runner> runner) {
  SystemdOptions o;
  o.runner = runner ? std::move(runner) : DefaultRunner();
  o.systemd_running = SystemdRunning();
  o.root = ::geteuid() == 0;
  o.uid = ::getuid();
  return std::make_shared<SystemdService>(std::move(o));
}

}  // namespace tw::app
