// The SOCKS5 answer parsers over arbitrary bytes: no crash, a complete answer never claims more
// bytes than it was given, and its own bytes parse the same. The same for the header of a datagram
// from a UDP relay, whose encoder must give back what its parser reads.
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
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
  s5::BoundAddress bound;
  Check(in, [&](std::string_view d) { return s5::ParseAssociateReply(d, bound); });

  std::span<const std::uint8_t> bytes(data, size);
  if (auto h = s5::ParseUdpHeader(bytes)) {
    if (h->length < 7 || h->length > size || h->length > s5::kUdpHeaderLimit) std::abort();
    if (h->address.data() < data || h->address.data() + h->address.size() > data + h->length) std::abort();
    // What the relay named we can name again, and naming it twice gives the same bytes (the first
    // time may fold an IPv4-mapped IPv6 address to IPv4).
    auto host = s5::AddressText(h->atyp, h->address);
    std::array<std::uint8_t, s5::kUdpHeaderLimit> once, twice;
    std::size_t n = s5::EncodeUdpHeader(host, h->port, once);
    if (n == 0) std::abort();
    auto back = s5::ParseUdpHeader(std::span<const std::uint8_t>(once.data(), n));
    if (!back || back->length != n || back->port != h->port || back->frag != 0) std::abort();
    std::size_t m = s5::EncodeUdpHeader(s5::AddressText(back->atyp, back->address), back->port, twice);
    if (m != n || !std::equal(once.begin(), once.begin() + n, twice.begin())) std::abort();
  }
  for (bool offered : {false, true}) {
    auto m = s5::ParseMethodReply(in, offered);
    if (m && m->has_value() && **m != s5::kNoAuth && !(offered && **m == s5::kUserPass)) std::abort();
  }
  // Whatever the host, the request is well formed or refused.
  auto req = s5::EncodeConnectRequest(in, 443);
  if (req && (req->size() < 7 || (*req)[0] != 0x05)) std::abort();
  return 0;
}
