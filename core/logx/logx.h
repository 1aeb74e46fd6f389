// The helper's two kinds of log line, both written to standard error in one write each:
//  - levelled core lines:   "15:04:05.000 WARN  message"
//  - control-plane lines:   "2006/01/02 15:04:05 message"
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/base/error.h"

namespace tw::logx {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Lines below this level are dropped. Fixed at INFO.
inline constexpr Level kThreshold = Level::kInfo;

// Where finished lines go; the default writes them to file descriptor 2. Tests swap it.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);
void ResetSink();

std::string FormatLevelled(std::string_view time_of_day, Level level, std::string_view message);
void WriteLine(std::string_view line);

void Logf(Level level, std::string message);

// Text of our own that goes into a line as it is, line breaks and all (a rule set, a stack trace).
struct Verbatim {
  std::string_view text;
};

namespace detail {

// A value's text with its control characters escaped ("\n", "\x1b"), so that no value can end a
// line early or forge one: names, labels and error texts may come from phones, proxies or files.
// Line breaks at the very end are dropped.
struct Escaped {
  std::string_view text;
};
std::string EscapeControl(std::string_view text);

template <typename T>
decltype(auto) Safe(const T& v) {
  if constexpr (std::is_same_v<T, Verbatim>) {
    return std::string_view(v.text);
  } else if constexpr (std::is_same_v<T, tw::Error>) {
    return Escaped{v.message()};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Escaped{std::string_view(v)};
  } else {
    return v;
  }
}

template <typename... A>
std::string FormatSafe(fmt::string_view f, const A&... args) {
  return fmt::vformat(f, fmt::make_format_args(args...));
}

}  // namespace detail

// The format string is checked against the arguments as given; text arguments are then escaped.
template <typename... Args>
std::string Format(fmt::format_string<Args...> f, const Args&... args) {
  return detail::FormatSafe(fmt::string_view(f), detail::Safe(args)...);
}

template <typename... Args>
void Debug(fmt::format_string<Args...>, Args&&...) {
  // Below the fixed threshold: never formatted, never written.
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, const Args&... args) {
  Logf(Level::kInfo, Format<Args...>(f, args...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> f, const Args&... args) {
  Logf(Level::kWarn, Format<Args...>(f, args...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, const Args&... args) {
  Logf(Level::kError, Format<Args...>(f, args...));
}

// A control-plane line ("helper: ", "cloud: ", "telemetry: " messages).
void Plain(std::string message);
template <typename... Args>
void Printf(fmt::format_string<Args...> f, const Args&... args) {
  Plain(Format<Args...>(f, args...));
}

// Lets one line of a kind through per interval, so that what outsiders can trigger at will cannot
// flood the log; counts the lines held back meanwhile.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Limiter(Clock::duration every) : every_(every) {}
  // Whether to write the line now; if so, `held` is how many were held back since the last one.
  bool Allow(std::uint64_t& held, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  Clock::duration every_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace tw::logx

template <>
struct fmt::formatter<tw::logx::detail::Escaped> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tw::logx::detail::Escaped& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tw::logx::detail::EscapeControl(e.text), ctx);
  }
};

template <>
struct fmt::formatter<tw::logx::Verbatim> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tw::logx::Verbatim& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.text, ctx);
  }
};
