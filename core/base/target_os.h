// Which operating system's tools and files a piece of system code speaks to. Code takes it as a
// parameter so both sides are tested on Linux.
#pragma once

namespace tw {

enum class Platform { kLinux, kDarwin };

#ifdef __APPLE__
inline constexpr Platform kThisPlatform = Platform::kDarwin;
#else
inline constexpr Platform kThisPlatform = Platform::kLinux;
#endif

constexpr Platform ThisPlatform() { return kThisPlatform; }

}  // namespace tw
