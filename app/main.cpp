// Tarnwick: the window, or one of the modes its first argument names.
#include <cstdlib>
#include <iostream>

#include "app/ops/app.h"
#include "app/os/helper_service.h"
#include "app/os/platform.h"
#include "app/shell/cli.h"
#include "app/shell/window.h"

int main(int argc, char** argv) {
  // With no argument the mode is empty, matches none of the tests below and leads to the window.
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--reset") {
    auto service = tw::app::PlatformHelperService(tw::DefaultRunner());
    // The callbacks refer to the local `service`, so RunReset must be done with them before this
    // block ends.
    tw::app::ResetOptions opts{[&] { return service->Unregister(); },
                               [&] { return tw::app::StatusName(service->DaemonStatus()); },
                               [] { return tw::app::HomeDir(); },
                               [] { (void)tw::app::HelperClient(tw::app::SocketFromEnvironment()).Send(tw::ipc::Command::kStop); }};
    return tw::app::RunReset(opts, std::cout, std::cerr);
  }
  if (mode == "--cli") {
    tw::app::App app;
    // A matching mode means argc is at least 2, so argv + 2 is at most the end of the array;
    // "--cli" alone gives an empty list.
    std::vector<std::string> args(argv + 2, argv + argc);
    int rc = tw::app::RunCli(app, args, std::cout, std::cerr);
    std::cout.flush();
    return rc;
  }
  if (mode == "--install-helper") {
    // No App: this mode needs neither the reporter nor the control socket.
    auto service = tw::app::PlatformHelperService(tw::DefaultRunner());
    return tw::app::RunInstallHelper(*service, std::cerr);
  }
  tw::app::App app;
  tw::app::WindowOptions opts;
  // An empty variable counts as unset, so the snapshot path is filled in only from a real value.
  if (const char* shot = std::getenv("TARNWICK_WINDOW_SNAPSHOT"); shot != nullptr && *shot != '\0') {
    opts.snapshot_path = shot;
  }
  if (auto st = tw::app::RunWindow(app, opts); !st) std::cerr << "Error: " << st.error().message() << "\n";
  return 0;
}
