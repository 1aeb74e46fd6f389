/*
 * Turns the command-line arguments into Options, or into a message and an exit code for the
 * program to print and end with. ParseOptions goes from left to right and stops at the first help
 * request or error; an error message carries the usage text after its own line.
 */
#include "tools/devcloud/options.h"

#include <fmt/format.h>

#include <string_view>

namespace tw::devcloud {

std::string Usage() {
  return "usage: devcloud [--listen ADDR:PORT] [--control ADDR:PORT] [--state FILE] [--seed FILE] [--verbose]\n"
         "  --listen   where the API listens (default 127.0.0.1:8787; port 0 picks one)\n"
         "  --control  a listener of its own for the test controls (default: \"/_dev/\" on --listen)\n"
         "  --state    keep the state in FILE: loaded at start when it exists, rewritten after each change\n"
         "  --seed     start from the users, teams and lanes in FILE (JSON)\n"
         "  --verbose  log every request\n";
}

// An option given twice keeps its last value. An error ahead of "--help" wins over it, while
// whatever follows "--help" is not looked at.
ParseResult ParseOptions(const std::vector<std::string>& args) {
  Options o;
  auto fail = [](std::string msg) { return ParseResult{std::nullopt, 2, msg + "\n" + Usage()}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-") && a.size() > 1) {
      a.remove_prefix(1);
    } else {
      return fail(fmt::format("devcloud: unexpected argument {}", args[i]));
    }
    std::string_view name = a, value;
    bool has_value = false;
    // Splits at the first "=" only, so "--state=a=b" gives the name "state" and the value "a=b".
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name == "help" || name == "h") return ParseResult{std::nullopt, 0, Usage()};
    if (name == "verbose") {
      if (has_value) return fail("devcloud: --verbose takes no value");
      o.server.verbose = true;
      continue;
    }
    std::string* target = name == "listen"    ? &o.server.listen
                          : name == "control" ? &o.server.control
                          : name == "state"   ? &o.server.state_path
                          : name == "seed"    ? &o.seed
                                              : nullptr;
    if (!target) return fail(fmt::format("devcloud: unknown option {}", args[i]));
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(fmt::format("devcloud: option --{} needs a value", name));
      // Takes the next argument whatever it looks like, so a value may begin with a dash. The
      // increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (value.empty()) return fail(fmt::format("devcloud: option --{} needs a value", name));
    *target = std::string(value);
  }
  return ParseResult{std::move(o), 0, {}};
}

}  // namespace tw::devcloud
