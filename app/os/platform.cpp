#include "app/os/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tw::app {

const char* ProcessEnv(const char* name) { return std::getenv(name); }

Result<std::string> HomeDir(const GetEnv& getenv) {
  if (const char* h = getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  passwd pbuf{};
  passwd* pw = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pbuf, buf.data(), buf.size(), &pw) == 0 && pw != nullptr && pw->pw_dir != nullptr &&
      *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return Error("$HOME is not defined");
}

std::string XdgDir(const char* name, const std::string& home, std::string_view fallback, const GetEnv& getenv) {
  if (const char* v = getenv(name); v != nullptr && v[0] == '/') return v;
  if (home.empty()) return {};
  return home + "/" + std::string(fallback);
}

std::string XdgDir(const char* name, std::string_view fallback, const GetEnv& getenv) {
  auto home = HomeDir(getenv);
  return XdgDir(name, home ? *home : std::string(), fallback, getenv);
}

std::string EnvOr(const char* name, std::string_view fallback, const GetEnv& getenv) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

std::string LinuxDataDir(const GetEnv& getenv) {
  std::string dir = XdgDir("XDG_DATA_HOME", ".local/share", getenv);
  return dir.empty() ? std::string() : dir + "/Tarnwick";
}

}  // namespace tw::app
