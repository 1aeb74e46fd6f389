// The helper's command line: -socket, -config, -state, written with one or two dashes, the value
// after "=" or as the next argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tw::helper {

struct Options {
  std::string socket;
  std::string config;
  std::string state;
};

Options DefaultOptions();

struct ParseResult {
  std::optional<Options> options;  // set when the helper should run
  int exit_code = 0;               // otherwise: 0 after asking for help, 2 after a bad option
  std::string message;             // what to print on standard error before exiting
};

ParseResult ParseOptions(const std::vector<std::string>& args);  // args without the program name
std::string Usage(const std::string& program);

}  // namespace tw::helper
