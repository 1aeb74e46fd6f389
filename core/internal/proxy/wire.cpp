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

namespace {

// ATYP, DST.ADDR and DST.PORT of host:port into `out` (room for kAddressLimit bytes); 0 when the
// name is too long. IPv4 and IPv6 literals (IPv4-mapped ones as IPv4) go as addresses, anything
// else, scoped IPv6 included, as a name. Allocates nothing.
constexpr std::size_t kAddressLimit = 1 + 1 + 255 + 2;
std::size_t EncodeAddress(std::string_view host, std::uint16_t port, std::uint8_t* out) {
  std::size_t n = 0;
  std::array<unsigned char, 16> addr{};
  bool literal4 = false;
  bool literal6 = false;
  if (host.size() < INET6_ADDRSTRLEN && host.find_first_of(std::string_view("%\0", 2)) == std::string_view::npos) {
    char text[INET6_ADDRSTRLEN] = {};
    std::copy(host.begin(), host.end(), text);
    literal4 = inet_pton(AF_INET, text, addr.data()) == 1;
    literal6 = !literal4 && inet_pton(AF_INET6, text, addr.data()) == 1;
  }
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (literal6 && std::equal(addr.begin(), addr.begin() + 12, kMapped)) {
    std::copy(addr.begin() + 12, addr.end(), addr.begin());
    literal4 = true;
  }
  if (literal4) {
    out[n++] = kAtypIPv4;
    std::copy_n(addr.begin(), 4, out + n);
    n += 4;
  } else if (literal6) {
    out[n++] = kAtypIPv6;
    std::copy_n(addr.begin(), 16, out + n);
    n += 16;
  } else {
    if (host.size() > 255) return 0;
    out[n++] = kAtypName;
    out[n++] = static_cast<std::uint8_t>(host.size());
    std::copy(host.begin(), host.end(), out + n);
    n += host.size();
  }
  out[n++] = static_cast<std::uint8_t>(port >> 8);
  out[n++] = static_cast<std::uint8_t>(port & 0xff);
  return n;
}

Result<std::string> EncodeRequest(std::uint8_t command, std::string_view host, std::uint16_t port) {
  std::array<std::uint8_t, 3 + kAddressLimit> buf{0x05, command, 0x00};
  std::size_t n = EncodeAddress(host, port, buf.data() + 3);
  if (n == 0) return Error("FQDN too long", make_error_code(Errc::kInvalidArgument));
  return std::string(reinterpret_cast<const char*>(buf.data()), 3 + n);
}

// The length of the address at `data` (ATYP first), 0 for an unknown type, nullopt while more bytes
// are needed.
std::optional<std::size_t> AddressLength(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return std::nullopt;
  switch (data[0]) {
    case kAtypIPv4: return 1 + 4 + 2;
    case kAtypIPv6: return 1 + 16 + 2;
    case kAtypName:
      if (size < 2) return std::nullopt;
      return 1 + 1 + std::size_t{data[1]} + 2;
    default: return 0;
  }
}

Result<std::optional<std::size_t>> ParseReply(std::string_view data, BoundAddress* bound) {
  if (data.size() < 4) return std::optional<std::size_t>();
  auto ver = static_cast<std::uint8_t>(data[0]);
  auto rep = static_cast<std::uint8_t>(data[1]);
  auto atyp = static_cast<std::uint8_t>(data[3]);
  if (ver != 0x05) return Error(fmt::format("unexpected protocol version {}", ver), make_error_code(Errc::kProtocol));
  if (rep != 0x00) return Error("unknown error " + ReplyText(rep), make_error_code(Errc::kRefused));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  auto len = AddressLength(bytes + 3, data.size() - 3);
  if (len && *len == 0) return Error(fmt::format("unknown address type {}", atyp), make_error_code(Errc::kProtocol));
  if (!len || data.size() < 3 + *len) return std::optional<std::size_t>();
  if (bound != nullptr) {
    bound->atyp = atyp;
    const std::uint8_t* a = bytes + 4;
    std::size_t alen = *len - 3;
    if (atyp == kAtypName) {
      ++a;
      --alen;
      bound->name.assign(reinterpret_cast<const char*>(a), alen);
    } else {
      std::copy_n(a, alen, bound->address.begin());
    }
    bound->port = static_cast<std::uint16_t>((bytes[3 + *len - 2] << 8) | bytes[3 + *len - 1]);
  }
  return std::optional<std::size_t>(3 + *len);
}

}  // namespace

Result<std::string> EncodeConnectRequest(std::string_view host, std::uint16_t port) {
  return EncodeRequest(0x01, host, port);
}

Result<std::string> EncodeAssociateRequest(std::string_view host, std::uint16_t port) {
  return EncodeRequest(0x03, host, port);
}

Result<std::optional<std::size_t>> ParseConnectReply(std::string_view data) { return ParseReply(data, nullptr); }

Result<std::optional<std::size_t>> ParseAssociateReply(std::string_view data, BoundAddress& bound) {
  return ParseReply(data, &bound);
}

std::size_t EncodeUdpHeader(std::string_view host, std::uint16_t port, std::span<std::uint8_t, kUdpHeaderLimit> out) {
  out[0] = 0;  // RSV
  out[1] = 0;
  out[2] = 0;  // FRAG: we never fragment
  std::size_t n = EncodeAddress(host, port, out.data() + 3);
  return n == 0 ? 0 : 3 + n;
}

std::optional<UdpHeader> ParseUdpHeader(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return std::nullopt;
  auto len = AddressLength(data.data() + 3, data.size() - 3);
  if (!len || *len == 0 || data.size() < 3 + *len) return std::nullopt;
  UdpHeader h;
  h.length = 3 + *len;
  h.frag = data[2];
  h.atyp = data[3];
  std::size_t off = 4;
  std::size_t alen = *len - 3;
  if (h.atyp == kAtypName) {
    ++off;
    --alen;
  }
  h.address = data.subspan(off, alen);
  h.port = static_cast<std::uint16_t>((data[h.length - 2] << 8) | data[h.length - 1]);
  return h;
}

std::string AddressText(std::uint8_t atyp, std::span<const std::uint8_t> address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (atyp == kAtypIPv4 && address.size() == 4) {
    if (inet_ntop(AF_INET, address.data(), text, sizeof text) != nullptr) return text;
  } else if (atyp == kAtypIPv6 && address.size() == 16) {
    if (inet_ntop(AF_INET6, address.data(), text, sizeof text) != nullptr) return text;
  } else if (atyp == kAtypName) {
    return std::string(reinterpret_cast<const char*>(address.data()), address.size());
  }
  return {};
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
