// The helper as a service of the system's service manager: its status, and taking it out at reset.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/base/runner.h"

namespace tw::app {

inline constexpr std::string_view kHelperUnit = "tarnwick-helper.service";

// "notRegistered", "enabled", "requiresApproval", "notFound" or "unsupported".
std::string DaemonStatus(Runner& runner);
// Enables and starts the helper.
Status Register(Runner& runner);
// Stops the helper and keeps it from starting again.
Status Unregister(Runner& runner);

}  // namespace tw::app
