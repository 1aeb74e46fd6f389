// Upstream dialers: open one TCP connection to a target through a phone's proxy.
//
// Every upstream connection goes through `ContextDialer`. Calls run on the caller's executor, any
// number at once per dialer; each opens a fresh connection (nothing is pooled). A call ends early
// when the awaiting coroutine is cancelled (terminal per-operation cancellation through its slot)
// or when `deadline` passes; the error then carries Errc::kCanceled or Errc::kDeadlineExceeded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/asio.h"
#include "core/base/error.h"

namespace tw::proxy {

struct Conn {
  tcp::socket socket;
  // Bytes that arrived together with the proxy's answer: the start of the target's stream, to be
  // consumed before reading from `socket`.
  std::string pending;
};

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // network: "tcp", "tcp4" or "tcp6"; address: "host:port" (IPv6 literal in brackets).
  virtual awaitable<Result<Conn>> DialContext(std::string network, std::string address, Deadline deadline) = 0;
};

// A plain function of the DialContext shape as a dialer.
using DialFunc = std::function<awaitable<Result<Conn>>(std::string network, std::string address, Deadline deadline)>;

class DialerFunc final : public ContextDialer {
 public:
  explicit DialerFunc(DialFunc fn) : fn_(std::move(fn)) {}
  awaitable<Result<Conn>> DialContext(std::string network, std::string address, Deadline deadline) override {
    return fn_(std::move(network), std::move(address), deadline);
  }

 private:
  DialFunc fn_;
};

// The dialer for a proxy URL: "http" and "https" (both plain-TCP CONNECT), "socks5" and "socks5h"
// (identical; target names are resolved by the proxy). Errors: "parse proxy url: ...",
// "unsupported proxy scheme \"ftp\"", "socks5 dialer: ...". No error text shows the password.
Result<std::shared_ptr<ContextDialer>> Build(std::string_view raw_url);

// A direct TCP connection to "host:port" (names resolved here, every address tried in turn), with
// the same cancellation and deadline rules as DialContext.
awaitable<Result<tcp::socket>> DialTCP(std::string address, Deadline deadline = kNoDeadline);

// The product token sent as User-Agent in CONNECT requests.
std::string UserAgent();

}  // namespace tw::proxy
