// The CONNECT answer parser over arbitrary bytes: no crash, and a complete head parses the same
// from exactly its own bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/internal/proxy/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = tw::proxy::ParseConnectHead(in);
  if (!r || !r->has_value()) return 0;
  const auto& head = **r;
  if (head.length > size || head.length > tw::proxy::kConnectHeadLimit) std::abort();
  if (head.code < 0 || head.code > 999 || head.status.size() < 3) std::abort();
  auto again = tw::proxy::ParseConnectHead(in.substr(0, head.length));
  if (!again || !again->has_value() || (*again)->length != head.length || (*again)->status != head.status) {
    std::abort();
  }
  return 0;
}
