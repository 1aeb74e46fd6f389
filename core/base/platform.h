// Which operating system's tools and files a piece of system code speaks to. Code takes it as a
// parameter so both sides are tested on Linux.
#pragma once

namespace tw {

enum class Platform { kLinux, kDarwin };

constexpr Platform ThisPlatform() {
#ifdef __APPLE__
  return Platform::kDarwin;
#else
  return Platform::kLinux;
#endif
}

}  // namespace tw
