// UDP through a SOCKS5 proxy (RFC 1928 UDP ASSOCIATE, with RFC 1929 username/password).
//
// One association is a TCP control connection to the proxy plus one UDP socket connected to the
// relay address the proxy named. It lives as long as the control connection: when the proxy closes
// that, the association has ended and every call fails from then on.
//
// A relay belongs to the executor it was opened on; call it only from there (not thread-safe). One
// SendTo and one ReceiveFrom may be in progress at once, e.g. from a sending and a receiving
// coroutine. The send and receive paths allocate nothing per datagram beyond the caller's buffer
// (only a sender named by IPv6 or by a long host name costs the string of its name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/asio.h"
#include "core/base/error.h"
#include "core/internal/proxy/wire.h"

namespace tw::proxy {

// The sender of a datagram as the relay names it (usually an IP literal), and the payload's size.
struct UdpFrom {
  std::string host;
  std::uint16_t port = 0;
  std::size_t size = 0;
};

// The longest SOCKS5 UDP request header: a 255-byte domain name.
inline constexpr std::size_t kUdpHeaderLimit = socks5::kUdpHeaderLimit;

class UdpRelay {
 public:
  virtual ~UdpRelay() = default;

  // One datagram to host:port through the relay; a name goes as a domain name for the proxy to
  // resolve, an IP literal as its address type. Fails with kInvalidArgument for a name longer than
  // 255 bytes; with kNoResponse once the association ended; with kCanceled after Close().
  virtual awaitable<Status> SendTo(std::string_view host, std::uint16_t port,
                                   std::span<const std::uint8_t> payload) = 0;

  // The next datagram from the relay, its payload (header stripped) copied to the start of `buf`.
  // Datagrams that are fragments (FRAG != 0), whose header does not parse, or whose payload does
  // not fit `buf` are dropped. Fails with kNoResponse once the association ended (the proxy closed
  // the control connection) and with kCanceled after Close() or when the awaiting coroutine is
  // cancelled.
  virtual awaitable<Result<UdpFrom>> ReceiveFrom(std::span<std::uint8_t> buf) = 0;

  // Whether the association still stands (Close() not called, control connection open).
  virtual bool Open() const = 0;

  // Ends the control connection and the socket; calls in progress end with kCanceled.
  virtual void Close() = 0;
};

// Opens an association through a "socks5" or "socks5h" proxy URL, with its username/password when
// it has user info, on the caller's executor. `deadline` bounds the opening only; cancelling the
// awaiting coroutine ends it too (kCanceled). Errors (no error text shows the password):
//   kInvalidArgument  the URL does not parse or is not socks5/socks5h (no I/O is done)
//   kRefused          the proxy answered the UDP ASSOCIATE with a refusal ("command not supported", ...)
//   kUnauthorized     the proxy refused the credentials or every offered method
//   kUnreachable      the TCP connect to the proxy failed (the cause keeps the system error)
//   kDeadlineExceeded the deadline passed
//   kProtocol         the proxy spoke something that is not SOCKS5
awaitable<Result<std::unique_ptr<UdpRelay>>> OpenUdpRelay(std::string_view proxy_url, Deadline deadline);

// A target that echoes datagrams back, for ProbeUdp.
struct UdpEchoTarget {
  std::string host;
  std::uint16_t port = 0;
};

// Whether the proxy carries UDP: opens an association, and when `echo` is given sends one datagram
// to it and waits for the answer; then closes. True when the association opened (and the echo came
// back before `deadline`); false when the proxy refused UDP (kRefused) or the echo did not come
// back. Any other failure to open is an error, as for OpenUdpRelay. Meant for the start and for exit
// checks, never per datagram.
awaitable<Result<bool>> ProbeUdp(std::string_view proxy_url, Deadline deadline,
                                 std::optional<UdpEchoTarget> echo = std::nullopt);

}  // namespace tw::proxy
