// What differs between the computers the app runs on: every default path and every tool argument
// list, in one place. platform_linux.cpp and platform_darwin.cpp fill it in; the parsers of the
// tools' answers and the rules around them stay in shared code, tested on either side.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/process.h"

namespace tw::app {

// ---- the user's folders (platform.cpp)

// One environment variable, or null; the process's environment unless a test hands in its own.
using GetEnv = std::function<const char*(const char*)>;
const char* ProcessEnv(const char* name);

// $HOME when set and non-empty, else the user database's home directory.
Result<std::string> HomeDir(const GetEnv& getenv = ProcessEnv);
// $NAME when it holds an absolute path (relative values are ignored, as the XDG base directories
// say), else `fallback` under `home`; "" when `home` is empty.
std::string XdgDir(const char* name, const std::string& home, std::string_view fallback,
                   const GetEnv& getenv = ProcessEnv);
// The same under HomeDir(); "" when no home is known.
std::string XdgDir(const char* name, std::string_view fallback, const GetEnv& getenv = ProcessEnv);

// $NAME when set and non-empty, as it stands; else `fallback`. For the settings of development
// and tests (TARNWICK_SOCKET and the like).
std::string EnvOr(const char* name, std::string_view fallback, const GetEnv& getenv = ProcessEnv);
// The Linux data directory: XdgDir("XDG_DATA_HOME", ".local/share") followed by "/Tarnwick".
std::string LinuxDataDir(const GetEnv& getenv);

// ---- default paths

// The helper's control socket.
inline constexpr std::string_view kDefaultSocket = "/var/run/tarnwick.sock";

// The preferences file. macOS: ~/Library/Application Support/Tarnwick/prefs.json; Linux:
// $XDG_CONFIG_HOME/Tarnwick/prefs.json (default ~/.config). Empty when no home is known.
std::string DefaultPrefsPath();
// The device key's fallback folder. Linux: LinuxDataDir; macOS: ~/Library/Application Support/Tarnwick.
std::string DefaultDataDir();
// The app's log folder, where its crash file lives. Linux: $XDG_STATE_HOME/Tarnwick (default
// ~/.local/state); macOS: ~/Library/Logs/Tarnwick. Empty when no home is known.
std::string DefaultLogDir();
// The helper's log.
std::string DefaultHelperLog();
// The folders of the window's web view under `home`: its data, caches and saved state (on Linux
// the state folder is the last one).
std::vector<std::string> WebViewFolders(const std::string& home);

// ---- tools and their arguments

// The computer's name as the user knows it, and the word used when the tool gives none.
Command ComputerNameCommand();
std::string_view ComputerNameFallback();
// The operating system word a sign-in names: "macos" or "linux".
std::string OsWord();

// One echo request to `ip`, given up after a second.
Command PingCommand(const std::string& ip);

// The neighbour (ARP) table, and the shape of its output.
enum class NeighbourFormat { kArpLines, kIpNeighJson };
Command NeighbourCommand();
NeighbourFormat NeighbourOutput();

// Where the device key is kept: the login keychain, or the Secret Service with a file beside it.
enum class KeyStoreKind { kKeychain, kSecretService };
KeyStoreKind PlatformKeyStore();

// ---- words for the command line

// What to do when the helper does not answer, and when it refuses this user.
std::string_view HelperMissingAdvice();
std::string_view NotAdmittedAdvice();
// The computer as the user's texts name it: "this computer", "this Mac".
std::string_view ThisComputer();

// Hands `url` to the user's browser.
Command BrowserCommand(const std::string& url);

}  // namespace tw::app
