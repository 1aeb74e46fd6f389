// Wall-clock instants as the wire and the logs write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// An instant with nanoseconds and the zone offset it was taken in. The default value is the zero
// time, 0001-01-01T00:00:00Z, which the wire writes for "never".
class Time {
 public:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;
  static Time Now();  // local zone offset
  static Time FromUnix(std::int64_t sec, std::int32_t nsec = 0, std::int32_t offset_sec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);  // local zone offset

  bool IsZero() const noexcept { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t UnixSeconds() const noexcept { return sec_; }
  std::int32_t Nanoseconds() const noexcept { return nsec_; }
  std::int32_t OffsetSeconds() const noexcept { return offset_; }

  // Milliseconds since 1970 (may be negative).
  std::int64_t UnixMillis() const noexcept { return sec_ * 1000 + nsec_ / 1000000; }

  // RFC 3339 with as many fraction digits as needed (none when zero) and "Z" or "+hh:mm".
  std::string Rfc3339() const;
  static std::optional<Time> ParseRfc3339(std::string_view s);

  // Ordering and equality compare the instant, not the zone.
  friend bool operator==(const Time& a, const Time& b) noexcept {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend bool operator<(const Time& a, const Time& b) noexcept {
    return a.sec_ < b.sec_ || (a.sec_ == b.sec_ && a.nsec_ < b.nsec_);
  }
  friend bool operator>(const Time& a, const Time& b) noexcept { return b < a; }

 private:
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// "2026/12/16 11:06:05" in local time, for control-plane log lines.
std::string LogDateTime(std::chrono::system_clock::time_point tp);
// "11:06:05.123" in local time, for levelled log lines.
std::string LogTimeOfDay(std::chrono::system_clock::time_point tp);

}  // namespace tw
