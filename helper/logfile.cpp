#include "helper/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "helper/paths.h"

namespace tw::helper {

void RotateIfLarge(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    std::string old = file + ".1";
    std::rename(file.c_str(), old.c_str());
  }
}

void RedirectLogs(const char* service_name, const LogFiles& files) {
  if (service_name == nullptr || std::string_view(service_name) != kServiceName) return;
  std::error_code ec;
  bool created = std::filesystem::create_directories(files.dir, ec);
  if (ec) return;
  if (created) ::chmod(files.dir.c_str(), 0755);
  RotateIfLarge(files.file);
  int fd = ::open(files.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
}

}  // namespace tw::helper
