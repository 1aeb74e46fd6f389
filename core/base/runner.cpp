/*
 * Supplies the one shared runner of real tools and the recording runner for tests. The recorder
 * logs each command under its mutex and answers from replies queued with Expect, which must be
 * added before the command arrives.
 */
#include "core/base/runner.h"

#include <fmt/format.h>

namespace tw {

std::shared_ptr<Runner> DefaultRunner() {
  static auto r = std::make_shared<SystemRunner>();
  return r;
}

ProcessOutput RecordingRunner::Run(const Command& cmd) {
  std::lock_guard lk(mu_);
  cmds_.push_back(cmd.argv);
  // One entry per command, so indexes match cmds_; no input is recorded as an empty string.
  inputs_.push_back(cmd.input.value_or(""));
  ProcessOutput out;
  out.exit_code = 0;
  // Oldest reply first: with {"ip"} queued before {"ip", "link"}, the command "ip link" uses up
  // the shorter one.
  for (auto it = script_.begin(); it != script_.end(); ++it) {
    const auto& prefix = it->first;
    if (prefix.size() > cmd.argv.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < prefix.size(); ++i) match = match && prefix[i] == cmd.argv[i];
    if (!match) continue;
    out.out = it->second.out;
    out.exit_code = it->second.exit_code;
    if (out.exit_code != 0) out.error = Error(fmt::format("exit status {}", out.exit_code));
    script_.erase(it);
    break;
  }
  return out;
}

void RecordingRunner::Expect(std::vector<std::string> argv_prefix, Reply reply) {
  std::lock_guard lk(mu_);
  script_.emplace_back(std::move(argv_prefix), std::move(reply));
}

std::vector<std::vector<std::string>> RecordingRunner::Commands() const {
  std::lock_guard lk(mu_);
  return cmds_;
}

std::vector<std::string> RecordingRunner::Inputs() const {
  std::lock_guard lk(mu_);
  return inputs_;
}

}  // namespace tw
