/*
 * Asks scutil for the name on macOS, with "This Mac" as the last resort.
 */
#include "app/os/computer.h"

namespace tw::app {

std::string ComputerName(Runner& runner) {
  Command cmd;
  cmd.argv = {"/usr/sbin/scutil", "--get", "ComputerName"};
  return ChooseComputerName(runner.Run(cmd), "This Mac");
}

std::string OsWord() { return "macos"; }

}  // namespace tw::app
