// Whether each lane's proxy carries UDP (SOCKS5 UDP ASSOCIATE), asked when routes are set up and
// with each exit check, never per datagram.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/process.h"
#include "core/internal/router/router.h"

namespace tw::exitcheck {

struct UdpProbe {
  std::string url;  // the proxy URL probed (credentials included: never show it whole)
  bool carries = false;
  // The probe could not tell (the proxy did not answer, ...); empty when it could. A refusal of
  // UDP is an answer: carries false, no error.
  std::string err;
};

// Probes every upstream that is not blocked and has a dialer, all at once; returns when all have
// finished (or `cancel` fired): (phone address, probe) in the order of `upstreams`. An HTTP
// proxy never carries UDP and is not asked.
std::vector<std::pair<std::string, UdpProbe>> ProbeUdpAll(const std::vector<std::shared_ptr<const router::Upstream>>& upstreams,
                                                          std::chrono::milliseconds timeout, const CancelSignal& cancel);

}  // namespace tw::exitcheck
