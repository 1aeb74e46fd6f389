#include "core/internal/proxy/wire.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/format.h"

namespace tw::proxy {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes a Host header may carry: letters, digits and the few punctuation marks of host names,
// IPv6 literals and ports. Anything else (blanks, CR, LF, ...) could change the request.
bool ValidHostByte(char c) {
  if (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_': case '~':
      return true;
    default:
      return false;
  }
}

// RFC 7230 token characters, for header names.
bool Tchar(char c) {
  if (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool ValidHttpVersion(std::string_view v) {
  if (v == "HTTP/1.1" || v == "HTTP/1.0") return true;
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && IsDigit(v[5]) && v[6] == '.' && IsDigit(v[7]);
}

Result<ConnectHead> ParseStatusLine(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return Error("malformed HTTP response " + Quote(line));
  auto proto = line.substr(0, sp);
  auto status = line.substr(sp + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  auto code_text = status.substr(0, status.find(' '));
  if (code_text.size() != 3 || !IsDigit(code_text[0]) || !IsDigit(code_text[1]) || !IsDigit(code_text[2])) {
    return Error("malformed HTTP status code " + Quote(code_text));
  }
  if (!ValidHttpVersion(proto)) return Error("malformed HTTP version " + Quote(proto));
  ConnectHead head;
  head.code = (code_text[0] - '0') * 100 + (code_text[1] - '0') * 10 + (code_text[2] - '0');
  head.status = std::string(status);
  return head;
}

Status CheckHeaderLine(std::string_view line, bool first) {
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous header.
    if (first) return Error("malformed MIME header initial line: " + Quote(line));
    return Ok();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error("malformed MIME header line: " + Quote(line));
  for (char c : line.substr(0, colon)) {
    if (!Tchar(c)) return Error("malformed MIME header line: " + Quote(line));
  }
  for (char c : line.substr(colon + 1)) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7f) return Error("malformed MIME header line: " + Quote(line));
  }
  return Ok();
}

}  // namespace

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> EncodeConnectRequest(std::string_view target, std::string_view user_agent,
                                         const std::optional<std::string>& credentials) {
  for (char c : target) {
    if (!ValidHostByte(c)) return Error("invalid Host header " + Quote(target));
  }
  std::string req;
  req.reserve(128);
  req += "CONNECT ";
  req += target;
  req += " HTTP/1.1\r\nHost: ";
  req += target;
  req += "\r\nUser-Agent: ";
  req += user_agent;
  req += "\r\n";
  if (credentials) {
    req += "Proxy-Authorization: Basic ";
    req += Base64(*credentials);
    req += "\r\n";
  }
  req += "\r\n";
  return req;
}

Result<std::optional<ConnectHead>> ParseConnectHead(std::string_view data, std::size_t limit) {
  std::optional<ConnectHead> head;
  std::size_t pos = 0;
  bool first_header = true;
  for (;;) {
    auto nl = data.find('\n', pos);
    if (nl == std::string_view::npos || nl >= limit) {
      if (data.size() >= limit) return Error(fmt::format("response head exceeds {} bytes", limit));
      return std::optional<ConnectHead>();
    }
    auto line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (!head) {
      auto status = ParseStatusLine(line);
      if (!status) return std::move(status).error();
      head = std::move(*status);
      continue;
    }
    if (line.empty()) {
      head->length = pos;
      return head;
    }
    if (auto st = CheckHeaderLine(line, first_header); !st) return std::move(st).error();
    first_header = false;
  }
}

namespace socks5 {

std::string EncodeGreeting(bool with_password) {
  if (with_password) return std::string{0x05, 0x02, static_cast<char>(kNoAuth), static_cast<char>(kUserPass)};
  return std::string{0x05, 0x01, static_cast<char>(kNoAuth)};
}

Result<std::optional<std::uint8_t>> ParseMethodReply(std::string_view data, bool offered_password) {
  if (data.size() < 2) return std::optional<std::uint8_t>();
  auto ver = static_cast<std::uint8_t>(data[0]);
  auto method = static_cast<std::uint8_t>(data[1]);
  if (ver != 0x05) return Error(fmt::format("unexpected protocol version {}", ver));
  if (method == kNoAcceptable) return Error("no acceptable authentication methods", make_error_code(Errc::kUnauthorized));
  if (method != kNoAuth && !(method == kUserPass && offered_password)) {
    return Error(fmt::format("unsupported authentication method {}", method));
  }
  return std::optional<std::uint8_t>(method);
}

Status ValidateCredentials(std::string_view user, std::string_view password) {
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    return Error("invalid username/password", make_error_code(Errc::kUnauthorized));
  }
  return Ok();
}

Result<std::string> EncodeAuthRequest(std::string_view user, std::string_view password) {
  if (auto st = ValidateCredentials(user, password); !st) return std::move(st).error();
  std::string out;
  out.reserve(3 + user.size() + password.size());
  out += '\x01';
  out += static_cast<char>(user.size());
  out += user;
  out += static_cast<char>(password.size());
  out += password;
  return out;
}

Result<std::optional<std::size_t>> ParseAuthReply(std::string_view data) {
  if (data.size() < 2) return std::optional<std::size_t>();
  if (data[0] != 0x01) return Error("invalid username/password version");
  if (data[1] != 0x00) return Error("username/password authentication failed", make_error_code(Errc::kUnauthorized));
  return std::optional<std::size_t>(2);
}

Result<std::string> EncodeConnectRequest(std::string_view host, std::uint16_t port) {
  std::string out{0x05, 0x01, 0x00};
  std::string h(host);
  std::array<unsigned char, 16> addr{};
  if (h.find('%') == std::string::npos && inet_pton(AF_INET, h.c_str(), addr.data()) == 1) {
    out += '\x01';
    out.append(reinterpret_cast<const char*>(addr.data()), 4);
  } else if (h.find('%') == std::string::npos && inet_pton(AF_INET6, h.c_str(), addr.data()) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(addr.begin(), addr.begin() + 12, kMapped)) {
      out += '\x01';
      out.append(reinterpret_cast<const char*>(addr.data()) + 12, 4);
    } else {
      out += '\x04';
      out.append(reinterpret_cast<const char*>(addr.data()), 16);
    }
  } else {
    if (host.size() > 255) return Error("FQDN too long");
    out += '\x03';
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

Result<std::optional<std::size_t>> ParseConnectReply(std::string_view data) {
  if (data.size() < 4) return std::optional<std::size_t>();
  auto ver = static_cast<std::uint8_t>(data[0]);
  auto rep = static_cast<std::uint8_t>(data[1]);
  auto atyp = static_cast<std::uint8_t>(data[3]);
  if (ver != 0x05) return Error(fmt::format("unexpected protocol version {}", ver));
  if (rep != 0x00) return Error("unknown error " + ReplyText(rep));
  std::size_t total = 0;
  switch (atyp) {
    case 0x01: total = 4 + 4 + 2; break;
    case 0x04: total = 4 + 16 + 2; break;
    case 0x03:
      if (data.size() < 5) return std::optional<std::size_t>();
      total = 4 + 1 + static_cast<std::uint8_t>(data[4]) + 2;
      break;
    default:
      return Error(fmt::format("unknown address type {}", atyp));
  }
  if (data.size() < total) return std::optional<std::size_t>();
  return std::optional<std::size_t>(total);
}

std::string ReplyText(std::uint8_t code) {
  switch (code) {
    case 0x00: return "succeeded";
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return fmt::format("unknown code: {}", code);
  }
}

}  // namespace socks5

}  // namespace tw::proxy
