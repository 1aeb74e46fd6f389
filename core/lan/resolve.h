// Pieces shared by the platforms' resolver lookups.
#pragma once

#include <netdb.h>

#include <string>
#include <vector>

#include "core/base/error.h"

namespace tw::lan {

// The hints of every probe lookup: IPv4 and IPv6, one entry per address.
addrinfo ProbeHints();

// The addresses of a lookup's answer as text, IPv4-mapped IPv6 written as IPv4, without repeats.
std::vector<std::string> AddressTexts(const addrinfo* list);

// "lookup NAME: reason" for a resolver error code.
Error LookupError(const std::string& name, int code);

}  // namespace tw::lan
