/*
 * Picks the Secret Service store, with the process-wide warning flag.
 */
#include "app/os/keystore/keystore.h"

namespace tw::app {

std::unique_ptr<KeyStore> MakeKeyStore(KeyStoreOptions opts) { return MakeSecretServiceStore(std::move(opts)); }

}  // namespace tw::app
