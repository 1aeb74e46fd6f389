// Proxy URLs and network addresses as the dialers read them.
//
// The URL grammar is the lenient one users type into proxy settings: a scheme folded to lower case,
// an optional "//authority" with percent-decoded user info, a host (IPv6 literals in brackets) with
// an optional numeric port, and whatever path, query and fragment follow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace tw::proxy {

struct UserInfo {
  std::string username;  // decoded
  Secret password;       // decoded; empty when none was given
  bool password_set = false;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of "scheme:rest" when rest does not start with '/'
  std::optional<UserInfo> user;
  std::string host;  // host or host:port, decoded, brackets kept ("[::1]:1080")
  std::string path;
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port as written, or empty.
  std::string Port() const;
};

// Parses a URL. Errors read `parse "<url>": <reason>` with any password in the URL masked.
Result<URL> ParseURL(std::string_view raw);

// The URL text with the password of its user info replaced by "xxxxx"
// ("socks5://user:xxxxx@host:1080"); safe for log lines, status and error texts. Works on text that
// does not parse, too: anything that could be a password is masked.
std::string RedactURL(std::string_view raw);

// "host:port" split as dialers read it (IPv6 literals in brackets). Errors read
// "address <addr>: missing port in address" and the like.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);
// The inverse: brackets around hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tw::proxy
