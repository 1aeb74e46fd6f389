#include "helper/session_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/base/atomic_file.h"

namespace tw::helper {

SessionFile::SessionFile(std::string path, std::function<bool()> is_root)
    : path_(std::move(path)), is_root_(std::move(is_root)) {}

std::optional<SavedSession> SessionFile::Read() const {
  if (path_.empty()) return std::nullopt;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  SavedSession s;
  if (!json::DecodeInto(ss.str(), s)) return std::nullopt;
  return s;
}

void SessionFile::Save(const std::function<SavedSession()>& make, const StopToken* guard) {
  if (path_.empty() || !is_root_()) return;
  std::lock_guard lk(mu_);
  // A heartbeat whose session was stopped meanwhile must not bring a deleted file back.
  if (guard != nullptr && guard->Cancelled()) return;
  std::string text = json::Encode(make());
  std::error_code ec;
  auto dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    // Every missing level is made root-only.
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  }
  // Not reported: routing goes on without it, and the next heartbeat saves again.
  (void)WriteFileAtomic(path_, text, 0600, true);
}

void SessionFile::Forget() {
  if (path_.empty()) return;
  std::lock_guard lk(mu_);
  ::unlink(path_.c_str());
}

}  // namespace tw::helper
