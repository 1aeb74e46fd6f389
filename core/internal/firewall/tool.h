// How the kill switch runs its tools and reports their failures.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/lines.h"
#include "core/base/runner.h"

namespace tw::firewall {

inline Command Tool(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  Command c;
  c.argv = std::move(argv);
  c.input = std::move(input);
  c.combine_output = true;
  return c;
}

// "<process error>: <output>", the process error kept as the cause.
inline Error ToolError(const ProcessOutput& r, bool trim) {
  std::string_view out = trim ? TrimSpace(r.out) : std::string_view(r.out);
  return Error::Wrapped(fmt::format("{}: {}", r.error->message(), out), *r.error);
}

// A message for a log line that already ends where the text ends.
inline std::string_view WithoutFinalNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace tw::firewall
