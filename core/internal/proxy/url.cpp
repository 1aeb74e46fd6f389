#include "core/internal/proxy/url.h"

#include <fmt/format.h>

#include "core/base/format.h"

namespace tw::proxy {

namespace {

enum class Mode { kHost, kZone, kUserPassword, kPath, kQuery, kFragment };

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// " \"text\"" for a reason that quotes input, or nothing when the input may be secret.
std::string Shown(std::string_view s, bool hide) { return hide ? std::string() : " " + Quote(s); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host name may carry unescaped.
bool HostCharOk(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
    case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

Result<std::string> Unescape(std::string_view s, Mode mode, bool hide) {
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return Error("invalid URL escape" + Shown(s.substr(i, 3), hide));
      }
      // In a host only %25 and escapes of non-ASCII bytes make sense.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape" + Shown(s.substr(i, 3), hide));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
        !HostCharOk(c)) {
      return Error("invalid character" + Shown(s.substr(i, 1), hide) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQuery) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host, bool hide) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    auto colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Error("invalid port" + Shown(colon_port, hide) + " after host");
    // An IPv6 zone ("%25eth0") follows its own escaping rules.
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost, hide);
      if (!h1) return std::move(h1).error();
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::kZone, hide);
      if (!h2) return std::move(h2).error();
      auto h3 = Unescape(host.substr(close), Mode::kHost, hide);
      if (!h3) return std::move(h3).error();
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Error("invalid port" + Shown(colon_port, hide) + " after host");
  }
  return Unescape(host, Mode::kHost, hide);
}

Status ParseAuthority(std::string_view authority, URL& u, bool hide) {
  auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), hide);
  if (!host) return std::move(host).error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Ok();
  auto userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("invalid userinfo");
  UserInfo info;
  auto colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword, hide);
  if (!name) return std::move(name).error();
  info.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, hide);
    if (!pass) return std::move(pass).error();
    info.password = Secret(std::move(*pass));
    info.password_set = true;
  }
  u.user = std::move(info);
  return Ok();
}

Result<URL> Parse(std::string_view raw, bool hide) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error("invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Mode::kFragment, hide);
    if (!frag) return std::move(frag).error();
    u.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, '+', '-' or '.', up to the first ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      u.scheme.assign(rest.substr(0, i));
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return u;
    }
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    auto authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = ParseAuthority(authority, u, hide); !st) return std::move(st).error();
  }
  auto path = Unescape(rest, Mode::kPath, hide);
  if (!path) return std::move(path).error();
  u.path = std::move(*path);
  return u;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return {};
}

Result<URL> ParseURL(std::string_view raw) {
  // When the text may hold a password, reasons do not quote the offending bytes: they could be
  // part of it ("http://u:p/w@h" reads as host "u:p" with port ":p").
  auto u = Parse(raw, RedactURL(raw) != raw);
  if (!u) return Error::Wrapped(fmt::format("parse {}: {}", Quote(RedactURL(raw)), u.error().message()), u.error());
  return u;
}

std::string RedactURL(std::string_view raw) {
  // The password sits between the first ':' of the user info and the last '@'. Taking the last '@'
  // of the whole text also masks passwords that hold '/', '?' or '#' unescaped, which do not parse.
  auto at = raw.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::size_t start = 0;
  if (auto slashes = raw.find("//"); slashes != std::string_view::npos && slashes < at) start = slashes + 2;
  auto colon = raw.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(raw);
  std::string out(raw.substr(0, colon + 1));
  out += "xxxxx";
  out.append(raw.substr(at));
  return out;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Error(fmt::format("address {}: {}", address, why)); };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (!address.empty() && address[0] == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tw::proxy
