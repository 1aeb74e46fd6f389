// Sends standard output and error to the helper's log file when it runs as its service job.
#pragma once

#include <cstdint>
#include <string>

namespace tw::helper {

inline constexpr std::int64_t kRotateAbove = 5242880;  // bytes; strictly larger files rotate

struct LogFiles {
  std::string dir;
  std::string file;
};

// Does nothing unless `service_name` is exactly the helper's job label. Errors are ignored: the
// lines then stay on the inherited descriptors.
void RedirectLogs(const char* service_name, const LogFiles& files);

// Moves `file` to `file`.1 when it is larger than the limit. Exposed for tests.
void RotateIfLarge(const std::string& file);

}  // namespace tw::helper
