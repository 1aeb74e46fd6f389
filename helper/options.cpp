#include "helper/options.h"

#include <fmt/format.h>

#include <string_view>

#include "helper/paths.h"

namespace tw::helper {

Options DefaultOptions() { return Options{kDefaultSocket, "", kDefaultState}; }

std::string Usage(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tbase config for local (dev) mode\n"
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
    if (name == "h" || name == "help") return ParseResult{std::nullopt, 0, ""};
    std::string* target = nullptr;
    if (name == "socket") target = &opts.socket;
    if (name == "config") target = &opts.config;
    if (name == "state") target = &opts.state;
    if (target == nullptr) return bad(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return bad(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *target = *value;
  }
  return ParseResult{opts, 0, ""};
}

}  // namespace tw::helper
