#include "app/os/keystore/keystore.h"

namespace tw::app {

// The login keychain; the data directory is not needed for the key here.
std::unique_ptr<KeyStore> MakeKeyStore(KeyStoreOptions opts) { return MakeKeychainStore(std::move(opts.runner)); }

}  // namespace tw::app
