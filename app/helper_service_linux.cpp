/*
 * Drives the helper's systemd unit through systemctl and turns the results into the app's own
 * status words and errors. Both the query and the changes first check that systemd is running.
 * Reading the status needs no special rights, while enabling and disabling go through AsAdmin.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "app/helper_service.h"
#include "core/base/lines.h"

namespace tw::app {

namespace {

bool SystemdRunning() {
  // systemd creates this directory at boot, so its presence shows that systemd is the running
  // service manager.
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Changing a system service needs root; an ordinary user is asked through polkit.
std::vector<std::string> AsAdmin(std::vector<std::string> argv) {
  if (::geteuid() != 0) argv.insert(argv.begin(), "pkexec");
  return argv;
}

}  // namespace

std::string DaemonStatus(Runner& runner) {
  if (!SystemdRunning()) return "unsupported";
  Command cmd;
  cmd.argv = {"systemctl", "show", "-p", "LoadState", "-p", "UnitFileState", "-p", "ActiveState",
              std::string(kHelperUnit)};
  cmd.timeout = std::chrono::seconds(10);
  auto out = runner.Run(cmd);
  if (!out.Ok()) return "unsupported";
  std::map<std::string, std::string, std::less<>> props;
  ForEachLine(out.out, [&](std::string_view line) {
    auto eq = line.find('=');
    if (eq != std::string_view::npos) props[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    return true;
  });
  // systemctl show succeeds even for a unit that does not exist, so a missing unit has to be
  // recognised by its LoadState.
  if (props["LoadState"] == "not-found") return "notFound";
  // Both must hold: a unit that is enabled but has stopped or failed counts as "notRegistered".
  if (props["UnitFileState"] == "enabled" && props["ActiveState"] == "active") return "enabled";
  return "notRegistered";
}

namespace {

Status Systemctl(Runner& runner, const char* verb) {
  if (!SystemdRunning()) return Error("systemd is not running on this computer");
  Command cmd;
  cmd.argv = AsAdmin({"systemctl", verb, "--now", std::string(kHelperUnit)});
  cmd.combine_output = true;
  // Leaves time for someone to answer the pkexec password prompt.
  cmd.timeout = std::chrono::seconds(120);
  auto out = runner.Run(cmd);
  if (out.Ok()) return Ok();
  std::string text(TrimSpace(out.out));
  // Adds systemctl's own output to the error when there is some.
  return Error(text.empty() ? out.error->message() : out.error->message() + ": " + text);
}

}  // namespace

Status Register(Runner& runner) { return Systemctl(runner, "enable"); }
Status Unregister(Runner& runner) { return Systemctl(runner, "disable"); }

}  // namespace tw::app
