#include "core/fingerprint/fingerprint.h"

namespace tw::fingerprint {

// ioreg through the search path, as the system's own tools are found.
Result<std::string> RawID(Runner& runner) {
  Command c;
  c.argv = {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
  auto r = runner.Run(c);
  if (r.error) return *r.error;
  return ParseIoreg(r.out);
}

}  // namespace tw::fingerprint
