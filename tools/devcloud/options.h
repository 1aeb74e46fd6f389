// devcloud's command line: --listen, --control, --state, --seed, --verbose, written with one or two
// dashes, the value after "=" or as the next argument.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/devcloud/server.h"

namespace tw::devcloud {

struct Options {
  ServerOptions server;
  std::string seed;
};

struct ParseResult {
  std::optional<Options> options;  // set when devcloud should run
  int exit_code = 0;               // otherwise: 0 after --help, 2 after a bad option
  std::string message;             // what to print before exiting
};

ParseResult ParseOptions(const std::vector<std::string>& args);  // without the program name
std::string Usage();

}  // namespace tw::devcloud
