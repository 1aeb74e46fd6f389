#include "app/os/prefs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw::app {

namespace {

// Holds the lock file beside the preferences for as long as it lives, so that writers of this
// and other processes take turns. Without a lock file (an unwritable folder) it holds nothing.
class PrefsLock {
 public:
  explicit PrefsLock(const std::string& path) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~PrefsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  PrefsLock(const PrefsLock&) = delete;
  PrefsLock& operator=(const PrefsLock&) = delete;

 private:
  int fd_ = -1;
};

void MakeFolder(const std::string& path) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
  }
}

// A temporary file of this save's own, flushed and renamed over the file: two saves never share
// (and so never mix) a temporary file.
void WriteLocked(const std::string& path, const Prefs& p) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  std::string data = json::Encode(p) + "\n";
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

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
  MakeFolder(path);
  PrefsLock lock(path);
  WriteLocked(path, p);
}

Prefs UpdatePrefs(const std::string& path, const std::function<void(Prefs&)>& change) {
  if (path.empty()) {
    Prefs p;
    change(p);
    return p;
  }
  MakeFolder(path);
  PrefsLock lock(path);
  Prefs p = LoadPrefs(path);
  Prefs before = p;
  change(p);
  if (!(p == before) || !std::filesystem::exists(path)) WriteLocked(path, p);
  return p;
}

}  // namespace tw::app
