// The system commands the supervisor runs, per platform; shared so both are tested on Linux.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/platform.h"
#include "core/base/runner.h"

namespace tw::supervisor {

using tw::Platform;
using tw::ThisPlatform;

// Kernel IPv4 forwarding.
std::vector<std::string> ForwardingReadArgs(Platform p);
std::vector<std::string> ForwardingWriteArgs(Platform p, const std::string& value);
Result<std::string> ReadForwarding(Runner& r, Platform p);
Status WriteForwarding(Runner& r, Platform p, const std::string& value);

// Which interface the system would send 198.18.0.2 through, if it says.
std::vector<std::string> RouteLookupArgs(Platform p);
std::optional<std::string> ParseRouteInterface(Platform p, std::string_view output);

}  // namespace tw::supervisor
