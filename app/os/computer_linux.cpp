/*
 * Asks hostnamectl for the pretty name on Linux, allowing it five seconds.
 */
#include "app/os/computer.h"

namespace tw::app {

std::string ComputerName(Runner& runner) {
  Command cmd;
  cmd.argv = {"hostnamectl", "--pretty"};
  cmd.timeout = std::chrono::seconds(5);
  return ChooseComputerName(runner.Run(cmd), "This computer");
}

std::string OsWord() { return "linux"; }

}  // namespace tw::app
