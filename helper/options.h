// The helper's command line: -socket, -config, -state, -operator, written with one or two dashes,
// the value after "=" or as the next argument.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace tw::helper {

struct Options {
  std::string socket;
  std::string config;
  std::string state;
  // -operator: the uid of the user who installed the helper, as given; nullopt when the option is
  // absent (TARNWICK_OPERATOR decides then).
  std::optional<std::string> operator_uid;
};

Options DefaultOptions();

struct ParseResult {
  std::optional<Options> options;  // set when the helper should run
  int exit_code = 0;               // otherwise: 0 after asking for help, 2 after a bad option
  std::string message;             // what to print on standard error before exiting
};

ParseResult ParseOptions(const std::vector<std::string>& args);  // args without the program name
std::string Usage(const std::string& program);

// A uid in decimal; (uid_t)-1 names no one.
std::optional<std::uint32_t> ParseUid(std::string_view text);

// The operator the peer check admits besides root and the group: the -operator value when the
// option was given, else the environment's TARNWICK_OPERATOR (the systemd unit reads it from
// /etc/tarnwick/helper.env). Empty or unset means none; anything else must be a uid. `getenv` is a
// seam for tests.
Result<std::optional<std::uint32_t>> OperatorUid(const Options& opts,
                                                 const std::function<const char*(const char*)>& getenv);

}  // namespace tw::helper
