// Proxy URL and address parsing over arbitrary text: no crash, and split/join round-trips.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/internal/proxy/url.h"

// Runs each input through the URL parser, the redactor and the address splitter in turn; a broken
// property calls abort, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = tw::proxy::ParseURL(in);
  if (u) {
    (void)u->Hostname();
    (void)u->Port();
  }
  auto masked = tw::proxy::RedactURL(in);
  // Redacting twice must change nothing: masked text has to come back as it is.
  if (tw::proxy::RedactURL(masked) != masked) std::abort();

  auto hp = tw::proxy::SplitHostPort(in);
  if (hp) {
    auto again = tw::proxy::SplitHostPort(tw::proxy::JoinHostPort(hp->host, hp->port));
    if (!again || again->host != hp->host || again->port != hp->port) std::abort();
  }
  return 0;
}
