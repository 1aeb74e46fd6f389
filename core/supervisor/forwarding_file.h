// IP forwarding's value from before routing, kept in a root-only file while a session may run, so
// that a helper that died while routing is still undone by the next "stop".
#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"

namespace tw::supervisor {

// The value the file keeps; none when there is no file (or it holds no plain number).
std::optional<std::string> ReadForwardingFile(const std::string& path);
// Written atomically with mode 0600; missing directories are made with mode 0700.
Status WriteForwardingFile(const std::string& path, const std::string& value);
void RemoveForwardingFile(const std::string& path);

}  // namespace tw::supervisor
