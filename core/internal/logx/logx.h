// The helper's two kinds of log line, both written to standard error in one write each:
//  - levelled core lines:   "15:04:05.000 WARN  message"
//  - control-plane lines:   "2006/01/02 15:04:05 message"
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tw::logx {

enum class Level { debug = 0, info = 1, warn = 2, error = 3 };

// Lines below this level are dropped. Fixed at INFO.
inline constexpr Level kThreshold = Level::info;

// Where finished lines go; the default writes them to file descriptor 2. Tests swap it.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);
void ResetSink();

std::string FormatLevelled(std::string_view time_of_day, Level level, std::string_view message);
void WriteLine(std::string_view line);

void Logf(Level level, std::string message);

template <typename... Args>
void Debug(fmt::format_string<Args...>, Args&&...) {
  // Below the fixed threshold: never formatted, never written.
}
template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  Logf(Level::error, fmt::format(f, std::forward<Args>(args)...));
}

// A control-plane line ("helper: ", "cloud: ", "telemetry: " messages).
void Plain(std::string message);
template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Plain(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tw::logx
