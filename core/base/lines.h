// Line-by-line reading of tool output, the way the system's tools are read everywhere.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw {

// The longest line that is read; a longer one ends the reading there.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// Blanks, tabs, line ends and form feeds removed from both ends.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kWs = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

// Calls f(line) for each line (without "\n" or a trailing "\r") until f returns false. A last line
// without a line end counts; a line longer than kMaxLine stops the reading, like a scanner whose
// buffer is full.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return;
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
  }
}

}  // namespace tw
