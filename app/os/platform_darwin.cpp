#include "app/os/platform.h"

namespace tw::app {

namespace {

// `sub` under the home directory; "" when no home is known.
std::string InHome(std::string_view sub) {
  auto home = HomeDir();
  return home ? *home + std::string(sub) : std::string();
}

constexpr std::chrono::seconds kToolTimeout{5};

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

Command ComputerNameCommand() { return Command{.argv = {"/usr/sbin/scutil", "--get", "ComputerName"}}; }
std::string_view ComputerNameFallback() { return "This Mac"; }
std::string OsWord() { return "macos"; }

// macOS's ping ends after -t seconds.
Command PingCommand(const std::string& ip) {
  return Command{.argv = {"/sbin/ping", "-c", "1", "-t", "1", ip}, .timeout = kToolTimeout};
}

Command NeighbourCommand() { return Command{.argv = {"/usr/sbin/arp", "-an"}, .timeout = kToolTimeout}; }
NeighbourFormat NeighbourOutput() { return NeighbourFormat::kArpLines; }

KeyStoreKind PlatformKeyStore() { return KeyStoreKind::kKeychain; }

std::string_view HelperMissingAdvice() {
  return "The helper isn't running. Open Settings to install or approve it.";
}
std::string_view NotAdmittedAdvice() {
  return "The helper on this Mac doesn't take orders from this copy of Tarnwick. Install Tarnwick again, then "
         "approve its helper in System Settings → Login Items.";
}
std::string_view ThisComputer() { return "this Mac"; }

// open hands the address to the default browser and returns.
Command BrowserCommand(const std::string& url) {
  return Command{.argv = {"/usr/bin/open", url}, .combine_output = true};
}

}  // namespace tw::app
