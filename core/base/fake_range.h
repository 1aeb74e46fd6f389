// The fake-address range: DNS hands these out, the tunnel routes them, the firewall lets them in.
#pragma once

#include <cstdint>
#include <string_view>

namespace tw {

inline constexpr std::string_view kFakeRange = "198.18.0.0/15";
inline constexpr std::uint32_t kFakeBase = 0xC6120000u;      // 198.18.0.0
inline constexpr std::uint32_t kFakeRangeSize = 1u << 17;    // 198.18.0.0 to 198.19.255.255

}  // namespace tw
