// This computer's name as the user knows it, for the account picture and the sign-in request.
#pragma once

#include <string>

#include "core/base/runner.h"

namespace tw::app {

// macOS: scutil's ComputerName; Linux: the pretty host name. Else the host name when it has no
// "."; else ComputerNameFallback().
std::string ComputerName(Runner& runner);
// The name from the platform tool's answer when it gave one; else the host name when it has no ".";
// else `fallback`.
std::string ChooseComputerName(const ProcessOutput& tool, std::string_view fallback);
// The operating system's host name ("" when unknown).
std::string HostName();

}  // namespace tw::app
