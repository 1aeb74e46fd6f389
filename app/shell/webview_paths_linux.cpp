#include <cstdlib>

#include "app/shell/cli.h"

namespace tw::app {

namespace {
// $NAME when it holds an absolute path, else the fallback under the home directory.
std::string XdgDir(const char* name, const std::string& home, const char* fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] == '/') return v;
  return home + "/" + fallback;
}
}  // namespace

// The window shell points WebKitGTK at exactly these; the app's own files (preferences, key file,
// crash log) sit beside them and stay.
std::vector<std::string> WebViewFolders(const std::string& home) {
  return {XdgDir("XDG_DATA_HOME", home, ".local/share") + "/Tarnwick/WebKit",
          XdgDir("XDG_CACHE_HOME", home, ".cache") + "/Tarnwick/WebKit",
          XdgDir("XDG_STATE_HOME", home, ".local/state") + "/Tarnwick/WebKit"};
}

}  // namespace tw::app
