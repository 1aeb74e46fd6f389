// The stack's clock: steady time, handed in by the owner (tests give a fake one).
#pragma once

#include <chrono>

namespace tw::netstack {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

}  // namespace tw::netstack
