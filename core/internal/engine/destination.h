// Destinations a phone may never reach through its proxy: the proxy host's own loopback and the
// like, however they are spelled.
#pragma once

#include <string_view>

namespace tw::engine {

// True for "localhost" and names under it, and for loopback, link-local, unspecified, multicast
// and broadcast addresses in any spelling a resolver accepts ("127.1", "0x7f.0.0.1", "[::1]",
// "::ffff:127.0.0.1", ...).
bool IsProxyLocal(std::string_view host);

// True for an address of the fake range in dotted decimal. Such an address only stands for a name
// the DNS server gave out; one it does not know (never handed out, or from an earlier session)
// leads nowhere, and the proxy must never be asked for the literal.
bool IsFakeAddress(std::string_view ip);

}  // namespace tw::engine
