// The program without a window: "--cli" drives the app's operations from a terminal, "--reset"
// removes what the app leaves behind for the user.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/ops/app.h"

namespace tw::app {

inline constexpr std::string_view kCliUsage =
    "usage: Tarnwick --cli signin|signout|status|start|stop|reload|restart-helper|team [id]|add-phone <ip> "
    "[label]|remove-phone <lane>";

// The arguments after "--cli". Returns the exit status (0, 1 or 2).
int RunCli(App& app, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           std::chrono::milliseconds poll_every = std::chrono::seconds(1));

struct ResetOptions {
  std::function<Status()> unregister;          // takes the helper out of the service manager
  std::function<std::string()> daemon_status;  // its status name afterwards
  std::function<Result<std::string>()> home;   // the user's home directory
  // Asks a running helper to stop first (best effort, bounded): unregistering only ends the
  // process, which leaves the kill switch and the lane guard in place.
  std::function<void()> stop_routing;
};
int RunReset(const ResetOptions& opts, std::ostream& out, std::ostream& err);

// "--install-helper": installs the helper and names its status afterwards. Always 0.
int RunInstallHelper(HelperService& service, std::ostream& err);

}  // namespace tw::app
