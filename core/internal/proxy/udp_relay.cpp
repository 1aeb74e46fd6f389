#include "core/internal/proxy/udp_relay.h"

namespace tw::proxy {

awaitable<Result<std::unique_ptr<UdpRelay>>> OpenUdpRelay(std::string_view, Deadline) {
  co_return Error("socks5 udp: not built yet", make_error_code(Errc::kRefused));
}

awaitable<Result<bool>> ProbeUdp(std::string_view, Deadline, std::optional<UdpEchoTarget>) { co_return false; }

}  // namespace tw::proxy
