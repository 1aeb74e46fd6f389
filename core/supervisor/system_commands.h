// The system commands the supervisor runs, per platform; shared so both are tested on Linux.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/target_os.h"
#include "core/base/runner.h"

namespace tw::supervisor {

using tw::Platform;
using tw::ThisPlatform;

// Kernel IPv4 forwarding.
std::vector<std::string> ForwardingReadArgs(Platform p);
std::vector<std::string> ForwardingWriteArgs(Platform p, const std::string& value);
Result<std::string> ReadForwarding(Runner& r, Platform p);
Status WriteForwarding(Runner& r, Platform p, const std::string& value);

// Any sysctl setting.
std::vector<std::string> SysctlReadArgs(Platform p, const std::string& name);
std::vector<std::string> SysctlWriteArgs(Platform p, const std::string& name, const std::string& value);
Result<std::string> ReadSysctl(Runner& r, Platform p, const std::string& name);
Status WriteSysctl(Runner& r, Platform p, const std::string& name, const std::string& value);

// The name of the forwarding setting.
std::string ForwardingName(Platform p);
// The settings that make the kernel send ICMP redirects out of the LAN interface: on Linux the
// interface's own and "all" (either one on is enough), on macOS the one global switch. Per-interface
// names use "/" so that an interface name with a dot stays one component.
std::vector<std::string> RedirectNames(Platform p, const std::string& lan_interface);
// Whether a name is one of those a session changes (forwarding, redirects), for what is read back.
bool IsKeptSetting(Platform p, const std::string& name);

// Which interface the system would send 198.18.0.2 through, if it says.
std::vector<std::string> RouteLookupArgs(Platform p);
std::optional<std::string> ParseRouteInterface(Platform p, std::string_view output);

}  // namespace tw::supervisor
