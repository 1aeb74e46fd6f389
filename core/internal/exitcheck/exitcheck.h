// Exit checks: the public IPv4 address under which a phone's proxy reaches the internet, fetched
// from address-echo services through that proxy's own dialer.
//
// The checks do blocking network I/O (libcurl), one thread per phone; the caller's CancelSignal ends
// every running check within moments, including a dial that hangs on its proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/process.h"
#include "core/base/time.h"
#include "core/internal/router/router.h"

namespace tw::exitcheck {

// One phone's latest check.
struct Result {
  std::string ip;   // the address as the service wrote it (trimmed); empty on failure
  bool ok = false;
  std::string err;  // short error text (see Shorten); empty on success
  Time at;          // when the check started
  std::int64_t latency_ms = 0;  // the whole check, success or failure
  std::string url;  // the proxy URL the check went through (credentials included: never show it whole)
};

struct Settings {
  // Asked in order until one answers 200 with an IPv4 address as plain text.
  std::vector<std::string> echo_urls = {"https://api.ipify.org", "https://ipv4.icanhazip.com"};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(20)};  // each request, answer included
  std::chrono::milliseconds tls_timeout{std::chrono::seconds(10)};      // each TLS handshake
};

// Measures one upstream's exit address. Never fails as such: failures come back as ok == false
// with a short error text.
Result Measure(const router::Upstream& upstream, const Settings& settings, const CancelSignal& cancel);

// Measures every upstream that is not blocked and has a dialer, all at once, and returns when all
// have finished: (phone address, result) in the order of `upstreams`.
std::vector<std::pair<std::string, Result>> CheckAll(const std::vector<std::shared_ptr<const router::Upstream>>& upstreams,
                                                     const Settings& settings, const CancelSignal& cancel);

// The short form of an error text: what follows the last ": " when that tail (colon included) is
// shorter than 80 bytes, else the whole text; an empty text reads "no answer".
std::string Shorten(std::string_view text);

// Whether an echo service's (trimmed) answer is an IP address with an IPv4 form: dotted IPv4
// without leading zeros, or an IPv4-mapped IPv6 address.
bool HasIPv4Form(std::string_view text);

}  // namespace tw::exitcheck
