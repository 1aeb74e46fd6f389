#include "app/os/platform.h"

namespace tw::app {

namespace {

// `sub` under the home directory; "" when no home is known.
std::string InHome(std::string_view sub) {
  auto home = HomeDir();
  return home ? *home + std::string(sub) : std::string();
}

Command Tool(std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  cmd.timeout = std::chrono::seconds(5);
  return cmd;
}

}  // namespace

std::string DefaultPrefsPath() { return InHome("/Library/Application Support/Tarnwick/prefs.json"); }
std::string DefaultDataDir() { return InHome("/Library/Application Support/Tarnwick"); }
std::string DefaultLogDir() { return InHome("/Library/Logs/Tarnwick"); }
std::string DefaultHelperLog() { return "/Library/Logs/Tarnwick/helper.log"; }

std::vector<std::string> WebViewFolders(const std::string& home) {
  return {home + "/Library/WebKit/com.tarnwick.app", home + "/Library/Caches/com.tarnwick.app",
          home + "/Library/HTTPStorages/com.tarnwick.app",
          home + "/Library/Saved Application State/com.tarnwick.app.savedState"};
}

Command ComputerNameCommand() {
  Command cmd;
  cmd.argv = {"/usr/sbin/scutil", "--get", "ComputerName"};
  return cmd;
}
std::string_view ComputerNameFallback() { return "This Mac"; }
std::string OsWord() { return "macos"; }

// macOS's ping ends after -t seconds.
Command PingCommand(const std::string& ip) { return Tool({"/sbin/ping", "-c", "1", "-t", "1", ip}); }

Command NeighbourCommand() { return Tool({"/usr/sbin/arp", "-an"}); }
NeighbourFormat NeighbourOutput() { return NeighbourFormat::kArpLines; }

// open hands the address to the default browser and returns.
Command BrowserCommand(const std::string& url) {
  Command cmd;
  cmd.argv = {"/usr/bin/open", url};
  cmd.combine_output = true;
  return cmd;
}

}  // namespace tw::app
