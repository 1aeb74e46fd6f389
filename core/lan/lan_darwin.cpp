// macOS: resolver lookups with a deadline on a worker thread. A lookup still running at the
// deadline is left to finish on its own; the resolver's own time limit bounds it.
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/lan/lan.h"
#include "core/lan/resolve.h"
#include "core/base/signal_stack.h"

namespace tw::lan {

// Masks come shortened to their last non-zero byte, and their family is not always set.
std::optional<std::uint32_t> MaskOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(sa);
  const std::size_t len = sa->sa_len;
  const std::size_t at = offsetof(sockaddr_in, sin_addr);
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < 4; ++i) m = (m << 8) | (at + i < len ? raw[at + i] : 0u);
  return m;
}

Result<std::vector<std::string>> SystemLookup(const std::string& name, Clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> result;
  };
  auto s = std::make_shared<Shared>();
  std::thread([s, name] {
    ThreadSignalStack crash_stack;  // a fault handler runs even on overflow
    const addrinfo hints = ProbeHints();
    addrinfo* list = nullptr;
    Result<std::vector<std::string>> r = std::vector<std::string>{};
    if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
      r = LookupError(name, rc);
    } else {
      r = AddressTexts(list);
      ::freeaddrinfo(list);
    }
    {
      std::lock_guard lk(s->mu);
      s->result = std::move(r);
    }
    s->cv.notify_all();
  }).detach();
  std::unique_lock lk(s->mu);
  if (!s->cv.wait_until(lk, deadline, [&] { return s->result.has_value(); })) {
    return Error(std::string("lookup ") + name + ": deadline exceeded", make_error_code(Errc::kDeadlineExceeded));
  }
  return std::move(*s->result);
}

}  // namespace tw::lan
