// The bytes the dialers exchange with proxies: HTTP CONNECT and SOCKS5 (RFC 1928, RFC 1929).
// Pure functions over buffers, so that every answer parser can be fuzzed without a socket.
//
// Answer parsers take all bytes received so far and return nullopt while more are needed; once
// complete they report how many bytes the answer took (the rest belongs to the tunnelled stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace tw::proxy {

// ---- HTTP CONNECT

inline constexpr std::size_t kConnectHeadLimit = 4096;

// "CONNECT <target> HTTP/1.1", Host, User-Agent and, when `credentials` ("user:password") are
// given, "Proxy-Authorization: Basic <base64>". Fails for a target that would break the request
// line or the Host header.
Result<std::string> EncodeConnectRequest(std::string_view target, std::string_view user_agent,
                                         const std::optional<std::string>& credentials);

struct ConnectHead {
  int code = 0;
  std::string status;  // code and reason phrase as sent: "407 Proxy Authentication Required"
  std::size_t length = 0;  // bytes of the head, the blank line included
};

// The status line and header block of the proxy's answer. A head that does not end within `limit`
// bytes is an error.
Result<std::optional<ConnectHead>> ParseConnectHead(std::string_view data,
                                                    std::size_t limit = kConnectHeadLimit);

// The standard Base64 alphabet with padding.
std::string Base64(std::string_view data);

// ---- SOCKS5

namespace socks5 {

inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kUserPass = 0x02;
inline constexpr std::uint8_t kNoAcceptable = 0xff;

// The method offer: no authentication, plus username/password when credentials are configured.
std::string EncodeGreeting(bool with_password);

// The server's method choice (2 bytes): the method it picked.
Result<std::optional<std::uint8_t>> ParseMethodReply(std::string_view data, bool offered_password);

// RFC 1929 request: user name 1-255 bytes, password 0-255 bytes.
Result<std::string> EncodeAuthRequest(std::string_view user, std::string_view password);
Status ValidateCredentials(std::string_view user, std::string_view password);

// RFC 1929 answer (2 bytes).
Result<std::optional<std::size_t>> ParseAuthReply(std::string_view data);

// CONNECT to host:port; IPv4 and IPv6 literals go as their address types, anything else as a
// domain name that the proxy resolves.
Result<std::string> EncodeConnectRequest(std::string_view host, std::uint16_t port);

// The reply to CONNECT; its bound address (IPv4, IPv6 or domain) is read and discarded. A refusal
// carries Errc::kRefused, an answer that is not SOCKS5 Errc::kProtocol.
Result<std::optional<std::size_t>> ParseConnectReply(std::string_view data);

// UDP ASSOCIATE naming the address and port the client will send from.
Result<std::string> EncodeAssociateRequest(std::string_view host, std::uint16_t port);

inline constexpr std::uint8_t kAtypIPv4 = 0x01;
inline constexpr std::uint8_t kAtypName = 0x03;
inline constexpr std::uint8_t kAtypIPv6 = 0x04;

struct BoundAddress {
  std::uint8_t atyp = 0;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  std::string name;  // when atyp is kAtypName
  std::uint16_t port = 0;
};

// The reply to UDP ASSOCIATE, as ParseConnectReply, keeping the relay's address in `bound`.
Result<std::optional<std::size_t>> ParseAssociateReply(std::string_view data, BoundAddress& bound);

// ---- SOCKS5 UDP datagrams: RSV(2) FRAG(1) ATYP DST.ADDR DST.PORT, then the payload.

inline constexpr std::size_t kUdpHeaderLimit = 4 + 1 + 255 + 2;

// The header for a datagram to host:port (addresses as in EncodeConnectRequest) into `out`; its
// length, or 0 for a name longer than 255 bytes. Allocates nothing.
std::size_t EncodeUdpHeader(std::string_view host, std::uint16_t port, std::span<std::uint8_t, kUdpHeaderLimit> out);

struct UdpHeader {
  std::size_t length = 0;  // bytes before the payload
  std::uint8_t frag = 0;
  std::uint8_t atyp = 0;
  std::span<const std::uint8_t> address;  // 4 or 16 bytes, or the name; points into the datagram
  std::uint16_t port = 0;
};

// The header at the start of a datagram from the relay; nullopt when it does not parse (too short,
// unknown address type). Allocates nothing.
std::optional<UdpHeader> ParseUdpHeader(std::span<const std::uint8_t> data);

// An address of type `atyp` as text: dotted IPv4, IPv6, or the name itself; empty if malformed.
std::string AddressText(std::uint8_t atyp, std::span<const std::uint8_t> address);

// The text of a reply code: "host unreachable", "unknown code: 9", ...
std::string ReplyText(std::uint8_t code);

}  // namespace socks5

}  // namespace tw::proxy
