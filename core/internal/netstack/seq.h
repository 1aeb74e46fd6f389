// Comparisons of TCP sequence numbers, modulo 2^32.
#pragma once

#include <cstdint>

namespace tw::netstack {

// The wrapped difference, read as signed, orders numbers less than 2^31 apart: 0xFFFFFFF0 is below
// 0x10 because the difference is -32.
inline bool SeqLt(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SeqLe(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool SeqGt(std::uint32_t a, std::uint32_t b) { return SeqLt(b, a); }
inline bool SeqGe(std::uint32_t a, std::uint32_t b) { return SeqLe(b, a); }

}  // namespace tw::netstack
