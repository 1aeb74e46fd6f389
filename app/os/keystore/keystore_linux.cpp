#include <cstdlib>

#include "app/os/keystore/keystore.h"

namespace tw::app {

std::unique_ptr<KeyStore> MakeKeyStore(KeyStoreOptions opts) { return MakeSecretServiceStore(std::move(opts)); }

std::string DefaultDataDir() {
  return LinuxDataDir([](const char* name) { return std::getenv(name); });
}

}  // namespace tw::app
