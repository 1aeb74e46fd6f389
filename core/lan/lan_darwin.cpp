// macOS: resolver lookups with a deadline on a worker thread. A lookup still running at the
// deadline is left to finish on its own; the resolver's own time limit bounds it.
#include <netdb.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/lan/lan.h"
#include "core/lan/resolve.h"

namespace tw::lan {


Result<std::vector<std::string>> SystemLookup(const std::string& name, Clock::time_point deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<std::string>>> result;
  };
  auto s = std::make_shared<Shared>();
  std::thread([s, name] {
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
    return Error(std::string("lookup ") + name + ": deadline exceeded", make_error_code(Errc::deadline_exceeded));
  }
  return std::move(*s->result);
}

}  // namespace tw::lan
