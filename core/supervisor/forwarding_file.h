// What a session changed and a "stop" must put back (IP forwarding, ICMP redirects), and the lane
// phones a guard must keep in after it, kept in a root-only file while a session may run, so that
// a helper that died while routing is still undone by the next "stop".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/target_os.h"

namespace tw::supervisor {

struct KeptSettings {
  // Kernel settings (sysctl name, value) to put back, in the order they are put back.
  std::vector<std::pair<std::string, std::string>> restore;
  // The lane phones of the session, for the guard that may follow it.
  std::vector<std::string> phones;

  const std::string* Find(const std::string& name) const;
};

// "name=value" lines, then "phone ADDRESS" lines. A file of earlier versions holds only the
// forwarding value. Whatever was not written by us (an unknown name, a value that is not a plain
// number, an address that is not IPv4) is left out, so that it never reaches sysctl or a rule.
std::optional<KeptSettings> ReadKeptSettings(const std::string& path, Platform p);
// Written atomically with mode 0600; missing directories are made with mode 0700.
Status WriteKeptSettings(const std::string& path, const KeptSettings& kept);

// The forwarding value the file keeps; none when there is none (or no file).
std::optional<std::string> ReadForwardingFile(const std::string& path, Platform p = Platform::kLinux);
// A file that keeps only a forwarding value, as earlier versions wrote it.
Status WriteForwardingFile(const std::string& path, const std::string& value);
void RemoveForwardingFile(const std::string& path);

}  // namespace tw::supervisor
