#include <cstdlib>
#include <string>

#include "app/os/keystore/keystore.h"

namespace tw::app {

// The login keychain; the data directory is not needed for the key here.
std::unique_ptr<KeyStore> MakeKeyStore(KeyStoreOptions opts) { return MakeKeychainStore(std::move(opts.runner)); }

std::string DefaultDataDir() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/Library/Application Support/Tarnwick";
}

}  // namespace tw::app
