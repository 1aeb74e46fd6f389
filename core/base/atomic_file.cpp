#include "core/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool no_follow) {
  std::string tmp = path + ".tmp";
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(tmp.c_str(), flags, mode);
  // Nothing is unlinked here, so a link that was refused stays.
  if (fd < 0) return Error::FromErrno(errno, "open", tmp);
  auto fail = [&](int err, std::string_view step, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return Error::FromErrno(err, step, tmp);
  };
  // The create mode is narrowed by the umask and ignored for a leftover temporary file.
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod", true);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so EIO stands in.
    if (n <= 0) return fail(n < 0 ? errno : EIO, "write", true);
    off += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the target's name doesn't come to point at contents not yet
  // on disk.
  if (::fsync(fd) != 0) return fail(errno, "fsync", true);
  if (::close(fd) != 0) return fail(errno, "close", false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, "rename", false);
  return Ok();
}

std::optional<std::string> ReadFileNoFollow(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || static_cast<std::size_t>(n) > limit - data.size()) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace tw
