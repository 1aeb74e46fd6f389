/*
 * Turns the command line into Options and settles which uid, if any, is the operator. ParseOptions
 * starts from the defaults and overwrites them option by option; it returns either options or an
 * exit code with a message. OperatorUid then works on the parsed options and falls back to the
 * environment when the option was absent. Both check the number with ParseUid, so the two sources
 * accept the same values.
 */
#include "helper/options.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "core/base/format.h"

#include "helper/paths.h"

namespace tw::helper {

Options DefaultOptions() { return Options{kDefaultSocket, "", kDefaultState, std::nullopt}; }

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tbase config for local (dev) mode\n"
      "  -operator string\n"
      "    \tuid of the user who installed the helper (admitted besides root and the group tarnwick)\n"
      "  -socket string\n"
      "    \tcontrol endpoint (unix socket / named pipe) (default \"{}\")\n"
      "  -state string\n"
      "    \twhere the cloud session is kept (root only) (default \"{}\")\n",
      program, kDefaultSocket, kDefaultState);
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  Options opts = DefaultOptions();
  auto bad = [](std::string msg) { return ParseResult{std::nullopt, 2, std::move(msg)}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The first argument that is not an option ends the options.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(fmt::format("bad flag syntax: {}", a));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Help wins over whatever follows it, but not over a bad option before it.
    if (name == "h" || name == "help") return ParseResult{std::nullopt, 0, ""};
    std::string* target = nullptr;
    if (name == "socket") target = &opts.socket;
    if (name == "config") target = &opts.config;
    if (name == "state") target = &opts.state;
    // emplace marks the option as given even when its value is empty, which is how -operator=
    // overrides the environment.
    if (name == "operator") target = &opts.operator_uid.emplace();
    if (target == nullptr) return bad(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like: -operator -1 yields the value -1, which
      // the uid check then rejects.
      value = args[++i];
    }
    if (name == "operator" && !value->empty() && !ParseUid(*value)) {
      return bad(fmt::format("invalid value \"{}\" for flag -operator: parse error", *value));
    }
    *target = *value;
  }
  return ParseResult{opts, 0, ""};
}

std::optional<std::uint32_t> ParseUid(std::string_view text) {
  std::uint32_t uid = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // Anything left after the digits is refused, as in 12x. 4294967294 is the largest uid accepted,
  // since 4294967295 is (uid_t)-1.
  if (ec != std::errc() || end != text.data() + text.size() || uid == UINT32_MAX) return std::nullopt;
  return uid;
}

Result<std::optional<std::uint32_t>> OperatorUid(const Options& opts,
                                                 const std::function<const char*(const char*)>& getenv) {
  std::string value;
  if (opts.operator_uid) {
    value = *opts.operator_uid;
  } else if (const char* v = getenv("TARNWICK_OPERATOR")) {
    value = v;
  }
  // Having no operator is a success that holds an empty optional, not an error; main ends the
  // helper on an error.
  if (value.empty()) return std::optional<std::uint32_t>();
  auto uid = ParseUid(value);
  if (!uid) return Errorf("{}: invalid uid {}", opts.operator_uid ? "-operator" : "TARNWICK_OPERATOR", Quote(value));
  return std::optional<std::uint32_t>(*uid);
}

}  // namespace tw::helper
