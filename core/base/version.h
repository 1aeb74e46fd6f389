#pragma once

namespace tw {
// One version for both programs; the app restarts a helper that reports another.
inline constexpr const char* kVersion = "0.2.7";
}  // namespace tw
