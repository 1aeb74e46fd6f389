// Runs operating-system tools. Code that configures the system takes a Runner so that tests can
// record the exact argument lists instead of changing the machine.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/process.h"

namespace tw {

class Runner {
 public:
  virtual ~Runner() = default;
  virtual ProcessOutput Run(const Command& cmd) = 0;
};

// Runs the real tools.
class SystemRunner final : public Runner {
 public:
  ProcessOutput Run(const Command& cmd) override { return tw::Run(cmd); }
};

std::shared_ptr<Runner> DefaultRunner();

// Records every command; answers from a script of outputs (by default: success, no output).
class RecordingRunner final : public Runner {
 public:
  struct Reply {
    std::string out;
    int exit_code = 0;
  };
  ProcessOutput Run(const Command& cmd) override;
  // The reply for the next command that starts with these arguments (first match wins, used once).
  void Expect(std::vector<std::string> argv_prefix, Reply reply);
  std::vector<std::vector<std::string>> Commands() const;
  std::vector<std::string> Inputs() const;  // standard input given to each command

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> cmds_;
  std::vector<std::string> inputs_;
  std::vector<std::pair<std::vector<std::string>, Reply>> script_;
};

}  // namespace tw
