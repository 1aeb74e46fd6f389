// This computer's name as the user knows it, for the account picture and the sign-in request.
#pragma once

#include <string>

#include "core/base/runner.h"

namespace tw::app {

// macOS: scutil's ComputerName; Linux: the pretty host name. Else the host name when it has no
// "."; else a fixed word.
std::string ComputerName(Runner& runner);
// The operating system's host name ("" when unknown).
std::string HostName();
// The operating system word a sign-in names: "macos" or "linux".
std::string OsWord();

}  // namespace tw::app
