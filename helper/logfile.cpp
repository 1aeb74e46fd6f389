/*
 * Points standard output and error at the service's log file. RedirectLogs acts only for the
 * matching job label: it creates the directory, lets RotateIfLarge move an oversized file aside,
 * then opens the log. Rotation has to come before the open, or the descriptors would follow the
 * renamed file. The readers that ServiceLogAccess gathers are applied to both the current file and
 * the rotated one.
 */
#include "helper/logfile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "helper/paths.h"

namespace tw::helper {

LogAccess ServiceLogAccess(std::optional<std::uint32_t> operator_uid) {
  LogAccess a;
  if (const group* g = ::getgrnam("tarnwick"); g != nullptr) a.group = g->gr_gid;
  if (operator_uid) a.operator_uid = static_cast<uid_t>(*operator_uid);
  return a;
}

void RotateIfLarge(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    std::string old = file + ".1";
    // rename replaces an earlier .1, so at most one old generation is kept.
    std::rename(file.c_str(), old.c_str());
  }
}

std::optional<std::string> RedirectLogs(const char* service_name, const LogFiles& files, const LogAccess& access) {
  if (service_name == nullptr || std::string_view(service_name) != kServiceName) return std::nullopt;
  std::error_code ec;
  bool created = std::filesystem::create_directories(files.dir, ec);
  if (ec) return std::nullopt;
  if (created) ::chmod(files.dir.c_str(), 0755);
  RotateIfLarge(files.file);
  int fd = ::open(files.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kLogFileMode);
  if (fd < 0) return std::nullopt;
  // Set every start: the operator may have changed, and an older generation may predate the rule.
  auto warning = ApplyLogAccess(fd, access);
  std::string old = files.file + ".1";
  if (int old_fd = ::open(old.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); old_fd >= 0) {
    (void)ApplyLogAccess(old_fd, access);
    ::close(old_fd);
  }
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  if (warning) return "log file " + files.file + ": " + *warning;
  return std::nullopt;
}

}  // namespace tw::helper
