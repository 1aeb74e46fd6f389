// Process limits the helper sets for itself at start.
#pragma once

#include <cstdint>

#include "core/base/error.h"

namespace tw::helper {

// Raises the soft open-file limit as far as the hard one allows (service managers start daemons
// with a low soft limit: 1024 under systemd, 256 under launchd) and returns the limit in effect.
Result<std::uint64_t> RaiseOpenFileLimit();

}  // namespace tw::helper
