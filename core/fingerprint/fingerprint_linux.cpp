#include "core/fingerprint/fingerprint.h"

namespace tw::fingerprint {

// systemd's machine ID, or D-Bus's copy of it on systems without systemd.
Result<std::string> RawID(Runner&) { return ReadMachineID({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

}  // namespace tw::fingerprint
