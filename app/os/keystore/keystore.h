// The device key's store: the login keychain on macOS; on Linux the Secret Service, or a private
// file in the data directory when no Secret Service answers. The key is the app's only proof of
// identity towards the service, so it never reaches an argument list, a log line or an error text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/os/platform.h"
#include "core/base/error.h"
#include "core/base/runner.h"

namespace tw::app {

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // Errors read "keychain: ...".
  virtual Status Save(const std::string& key) = 0;
  // The stored key with surrounding white space removed; "" when there is none or on any failure.
  virtual std::string Load() = 0;
  // Removes the key wherever it is kept; the outcome is ignored (a missing key is no error).
  virtual void Delete() = 0;
};

struct KeyStoreOptions {
  std::shared_ptr<Runner> runner;  // DefaultRunner() when null
  std::string data_dir;            // the Linux fallback file lives here; DefaultDataDir() when empty
};

// The platform's store (PlatformKeyStore): the keychain needs no data directory.
std::unique_ptr<KeyStore> MakeKeyStore(KeyStoreOptions opts);

// ---- Both platforms' stores, free of the platform so that both are tested on Linux.

inline constexpr std::string_view kKeyFormatError = "keychain: unexpected key format";

// Refuses, with kKeyFormatError, an empty key and one that holds a double quote, a backslash, a
// line feed or a space (they would break the keychain tool's command line), or any other control
// character (Load trims white space, and a NUL would cut the tool's line short).
Status CheckKeyFormat(std::string_view key);

// The login keychain through "/usr/bin/security"; the key reaches the tool on standard input.
std::unique_ptr<KeyStore> MakeKeychainStore(std::shared_ptr<Runner> runner);

// The Secret Service through `secret-tool` (the key on standard input), with the file
// `<data_dir>/device-key` (0600, directory 0700) when no Secret Service answers. The fallback is
// announced by one WARN line while `warned` is false; null means the process-wide flag.
std::unique_ptr<KeyStore> MakeSecretServiceStore(KeyStoreOptions opts,
                                                 std::shared_ptr<std::atomic<bool>> warned = nullptr);

// The file name of the fallback, inside the data directory.
inline constexpr std::string_view kFallbackFileName = "device-key";

}  // namespace tw::app
