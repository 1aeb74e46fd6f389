// Sends standard output and error to the helper's log file when it runs as its service job.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tw::helper {

inline constexpr std::int64_t kRotateAbove = 5242880;  // bytes; strictly larger files rotate

struct LogFiles {
  std::string dir;
  std::string file;
};

// Who may read the log besides root. On Linux the file is 0640 with the group `tarnwick` (when
// it exists) and a POSIX ACL entry for the operator; on macOS it stays readable by everyone, as the
// app there reads it for diagnostics.
struct LogAccess {
  std::optional<gid_t> group;
  std::optional<uid_t> operator_uid;
};

// The group `tarnwick` when it exists, and the given operator.
LogAccess ServiceLogAccess(std::optional<std::uint32_t> operator_uid);

// Does nothing unless `service_name` is exactly the helper's job label. Errors are ignored: the
// lines then stay on the inherited descriptors. The file and its rotated generation get `access`;
// returns a warning for the log when the operator's access could not be given.
std::optional<std::string> RedirectLogs(const char* service_name, const LogFiles& files,
                                        const LogAccess& access = {});

// Moves `file` to `file`.1 when it is larger than the limit. Exposed for tests.
void RotateIfLarge(const std::string& file);

// logfile_linux.cpp, logfile_darwin.cpp: the mode a new log file is created with, and giving an
// open log file its access. Returns a warning when the operator's entry could not be set.
extern const mode_t kLogFileMode;
std::optional<std::string> ApplyLogAccess(int fd, const LogAccess& access);

}  // namespace tw::helper
