#include "app/os/platform.h"

namespace tw::app {

namespace {

// `sub` inside an XDG base directory; "" when no home is known.
std::string InXdg(const char* name, std::string_view fallback, std::string_view sub) {
  std::string dir = XdgDir(name, fallback);
  return dir.empty() ? std::string() : dir + std::string(sub);
}

constexpr std::chrono::seconds kToolTimeout{5};

}  // namespace

std::string DefaultPrefsPath() { return InXdg("XDG_CONFIG_HOME", ".config", "/Tarnwick/prefs.json"); }
std::string DefaultDataDir() { return LinuxDataDir(ProcessEnv); }
std::string DefaultLogDir() { return InXdg("XDG_STATE_HOME", ".local/state", "/Tarnwick"); }
std::string DefaultHelperLog() { return "/var/log/tarnwick/helper.log"; }

// The window shell points WebKitGTK at exactly these; the app's own files (preferences, key file,
// crash log) sit beside them and stay.
std::vector<std::string> WebViewFolders(const std::string& home) {
  auto in = [&](const char* name, std::string_view fallback) {
    return XdgDir(name, home, fallback) + "/Tarnwick/WebKit";
  };
  return {in("XDG_DATA_HOME", ".local/share"), in("XDG_CACHE_HOME", ".cache"), in("XDG_STATE_HOME", ".local/state")};
}

Command ComputerNameCommand() { return Command{.argv = {"hostnamectl", "--pretty"}, .timeout = kToolTimeout}; }
std::string_view ComputerNameFallback() { return "This computer"; }
std::string OsWord() { return "linux"; }

// Linux's ping waits for a reply with -W (its -t sets the TTL).
Command PingCommand(const std::string& ip) {
  return Command{.argv = {"ping", "-c", "1", "-W", "1", ip}, .timeout = kToolTimeout};
}

// The kernel's neighbour table; only IPv4 entries, as the ARP cache has on macOS.
Command NeighbourCommand() { return Command{.argv = {"ip", "-4", "-j", "neigh", "show"}, .timeout = kToolTimeout}; }
NeighbourFormat NeighbourOutput() { return NeighbourFormat::kIpNeighJson; }

KeyStoreKind PlatformKeyStore() { return KeyStoreKind::kSecretService; }

std::string_view HelperMissingAdvice() {
  return "The helper isn't running on this computer. Install it with Tarnwick --install-helper, or start it again.";
}
std::string_view NotAdmittedAdvice() {
  return "The helper doesn't take orders from this user. Join the group tarnwick (then log in again), or run "
         "Tarnwick --install-helper.";
}
std::string_view ThisComputer() { return "this computer"; }

// xdg-open may stay as long as the browser it starts; it is started detached (OpenInBrowser).
Command BrowserCommand(const std::string& url) { return Command{.argv = {"xdg-open", url}}; }

}  // namespace tw::app
