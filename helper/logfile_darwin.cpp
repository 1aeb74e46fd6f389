// macOS: the app reads the helper's log for diagnostics as an ordinary user.
#include "helper/logfile.h"

namespace tw::helper {

const mode_t kLogFileMode = 0644;

std::optional<std::string> ApplyLogAccess(int, const LogAccess&) { return std::nullopt; }

}  // namespace tw::helper
