/*
 * Keeps one short decimal value in a file between runs: writing creates the directories it needs
 * and replaces the file atomically, reading accepts nothing but one to eight digits, and removal
 * deletes it. Reading and removal treat an empty path as no file.
 */
#include "core/supervisor/forwarding_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/base/atomic_file.h"
#include "core/base/lines.h"

namespace tw::supervisor {

namespace fs = std::filesystem;

std::optional<std::string> ReadForwardingFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string value(TrimSpace(ss.str()));
  // Whatever else is there was not written by us and is not handed to sysctl.
  if (value.empty() || value.size() > 8) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return value;
}

Status WriteForwardingFile(const std::string& path, const std::string& value) {
  std::error_code ec;
  std::vector<fs::path> missing;
  // Collects missing directories from the deepest up; the break is needed because the root is its
  // own parent.
  for (auto p = fs::path(path).parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Reversed, so that each parent exists before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  // ReadForwardingFile trims the newline again.
  return WriteFileAtomic(path, value + "\n", 0600, true);
}

void RemoveForwardingFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace tw::supervisor
