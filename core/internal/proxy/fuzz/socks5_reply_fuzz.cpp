// The SOCKS5 answer parsers over arbitrary bytes: no crash, a complete answer never claims more
// bytes than it was given, and its own bytes parse the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/internal/proxy/wire.h"

namespace {

template <typename Parse>
void Check(std::string_view in, Parse parse) {
  auto r = parse(in);
  if (!r || !r->has_value()) return;
  std::size_t n = **r;
  if (n == 0 || n > in.size()) std::abort();
  auto again = parse(in.substr(0, n));
  if (!again || !again->has_value() || **again != n) std::abort();
  // One byte short is never complete.
  auto shorter = parse(in.substr(0, n - 1));
  if (shorter && shorter->has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s5 = tw::proxy::socks5;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in, s5::ParseConnectReply);
  Check(in, s5::ParseAuthReply);
  for (bool offered : {false, true}) {
    auto m = s5::ParseMethodReply(in, offered);
    if (m && m->has_value() && **m != s5::kNoAuth && !(offered && **m == s5::kUserPass)) std::abort();
  }
  // Whatever the host, the request is well formed or refused.
  auto req = s5::EncodeConnectRequest(in, 443);
  if (req && (req->size() < 7 || (*req)[0] != 0x05)) std::abort();
  return 0;
}
