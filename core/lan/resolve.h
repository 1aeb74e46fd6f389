// What the platform files (lan_linux.cpp, lan_darwin.cpp) provide, and the pieces of their resolver
// lookups they share.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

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

// An interface's IPv4 netmask, host order, as getifaddrs reports it; nullopt when it is not one.
std::optional<std::uint32_t> MaskOf(const sockaddr* sa);

}  // namespace tw::lan
