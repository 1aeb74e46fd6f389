/*
 * Converts between Time, the system clock and RFC 3339 text, and formats local stamps for the
 * logs. A Time holds UTC seconds, a nanosecond part that counts forward from them, and a zone
 * offset: formatting adds the offset to the seconds, parsing subtracts it. Instants before 1970
 * have negative seconds, so divisions here are corrected to round down.
 */
#include "core/base/time.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace tw {

namespace {

using namespace std::chrono;

// The offset in force at that instant, so it follows daylight saving; east of UTC is positive. 0
// when the time cannot be converted.
std::int32_t LocalOffset(std::int64_t unix_sec) {
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Reads exactly n digits at pos. On short text or another character it returns false and leaves
// out untouched.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset_sec) {
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_sec;
  return t;
}

Time Time::FromSystem(system_clock::time_point tp) {
  auto ns = duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Division truncates toward zero, but the nanoseconds must not be negative: -1 ns gives second 0
  // and rest -1, corrected to second -1 and rest 999999999.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return FromUnix(sec, static_cast<std::int32_t>(rem), LocalOffset(sec));
}

Time Time::Now() { return FromSystem(system_clock::now()); }

std::string Time::Rfc3339() const {
  std::int64_t local = sec_ + offset_;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // The same correction for days: local second -1 becomes day -1, second 86399, that is
  // 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secs / 3600, (secs / 60) % 60, secs % 60);
  if (nsec_ != 0) {
    // Padding to nine digits keeps the leading zeros: 1000 ns is "000001000", trimmed to "000001".
    std::string frac = fmt::format("{:09}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the digits, so the division works on the absolute value:
    // -19800 gives "-05:30".
    int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

std::optional<Time> Time::ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test comes before the reads at fixed positions; 20 characters is the shortest full
  // form, ending in "Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // A leap second (60) is refused. The day is left to ymd.ok(), which knows the month lengths and
  // leap years.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t frac = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, not rounded; fewer are padded below, so ".5" becomes
      // 500000000.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (n < 9) {
      frac *= 10;
      ++n;
    }
    nsec = static_cast<std::int32_t>(frac);
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // Local time minus offset is UTC: 12:06:05+01:00 is stored as 11:06:05 with offset 3600.
  std::int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(sec, nsec, offset);
}

std::string LogDateTime(system_clock::time_point tp) {
  std::time_t t = system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LogTimeOfDay(system_clock::time_point tp) {
  std::time_t t = system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

}  // namespace tw
