// Writing a file so that readers see the old contents or the new, never a part; and reading one
// without following a link planted at its name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace tw {

// Writes `data` to `path + ".tmp"` (created with `mode`), flushes it to disk and renames it over
// `path`. With `no_follow` a link planted at the temporary name is refused rather than written
// through. On failure the temporary file is removed and the error names the step that failed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool no_follow);

// The whole file; nothing when it cannot be opened or read, is a link, or holds more than `limit` bytes.
std::optional<std::string> ReadFileNoFollow(const std::string& path,
                                            std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace tw
