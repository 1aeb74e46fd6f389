#include "app/os/prefs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/atomic_file.h"

namespace tw::app {

Prefs LoadPrefs(const std::string& path) {
  Prefs p;
  std::ifstream in(path, std::ios::binary);
  if (!in) return p;
  std::stringstream ss;
  ss << in.rdbuf();
  (void)json::DecodeInto(ss.str(), p);  // what decoded before a fault stays, as the file said it
  return p;
}

void SavePrefs(const std::string& path, const Prefs& p) {
  if (path.empty()) return;
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
  (void)WriteFileAtomic(path, json::Encode(p) + "\n", 0600, /*no_follow=*/true);
}

}  // namespace tw::app
