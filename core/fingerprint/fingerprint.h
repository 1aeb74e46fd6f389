// A stable identifier of this computer that does not reveal its hardware identity to the service:
// a one-way hash of the platform's machine identifier under a fixed prefix. Sent as the device ID
// of a sign-in and with telemetry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/runner.h"

namespace tw::fingerprint {

// 32 lower-case hexadecimal digits; computed again on every call. Errors read "fingerprint: ...".
Result<std::string> DeviceID(Runner& runner = *DefaultRunner());

// ---- The pieces, free of the system so that they can be tested.

// The first 16 bytes of SHA-256 over the fixed prefix and `raw`, as hexadecimal.
std::string Hash(std::string_view raw);

// The platform UUID in `ioreg -rd1 -c IOPlatformExpertDevice` output, as printed.
Result<std::string> ParseIoreg(std::string_view output);

// The first of `paths` holding a machine ID (its first line, trimmed), as systemd and D-Bus keep it.
Result<std::string> ReadMachineID(const std::vector<std::string>& paths);

// The platform's own identifier: the IOPlatformUUID on macOS (fingerprint_darwin.cpp), the
// machine ID on Linux (fingerprint_linux.cpp).
Result<std::string> RawID(Runner& runner);

}  // namespace tw::fingerprint
