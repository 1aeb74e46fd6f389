// Text forms used in messages and log lines.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// A double-quoted string with escapes: printable text stays, control bytes, invalid UTF-8 and
// non-printable code points are escaped (\n, \x01, \u00a0, ...).
std::string Quote(std::string_view s);

// A list of strings each quoted, space-separated in brackets: ["a" "b"].
std::string QuoteList(const std::vector<std::string>& items);

// A list in its plain form: [a b c].
template <typename Range>
std::string PlainList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// Text left-aligned and padded with blanks to at least `width` characters.
std::string PadRight(std::string_view s, std::size_t width);

// Cuts a string to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view s, std::size_t max);

}  // namespace tw
