// Linux: resolver lookups with a deadline through glibc's asynchronous getaddrinfo.
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "core/lan/lan.h"
#include "core/lan/resolve.h"

namespace tw::lan {

std::optional<std::uint32_t> MaskOf(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return std::nullopt;
  sockaddr_in sin;
  std::memcpy(&sin, sa, sizeof sin);
  return ntohl(sin.sin_addr.s_addr);
}

namespace {

// One lookup in flight. The caller and the completion notice each hold a reference, so a lookup
// abandoned at its deadline frees itself when the resolver finally finishes.
struct Pending {
  std::string name;
  addrinfo hints = ProbeHints();
  gaicb cb{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<int> refs{2};

  ~Pending() {
    if (cb.ar_result != nullptr) ::freeaddrinfo(cb.ar_result);
  }
};

void Release(Pending* p) {
  if (p->refs.fetch_sub(1) == 1) delete p;
}

void Completed(sigval v) {
  auto* p = static_cast<Pending*>(v.sival_ptr);
  {
    std::lock_guard lk(p->mu);
    p->done = true;
  }
  p->cv.notify_all();
  Release(p);
}

}  // namespace

Result<std::vector<std::string>> SystemLookup(const std::string& name, Clock::time_point deadline) {
  auto* p = new Pending;
  p->name = name;
  p->cb.ar_name = p->name.c_str();
  p->cb.ar_request = &p->hints;
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = Completed;
  sev.sigev_value.sival_ptr = p;
  gaicb* list[] = {&p->cb};
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    // glibc still sends the notice when nothing was queued, and a request queued without one
    // may still use `p`: only our own reference goes.
    Release(p);
    return LookupError(name, rc);
  }
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_until(lk, deadline, [p] { return p->done; })) {
    lk.unlock();
    // A request the resolver has not started yet is dropped, and then sends no notice.
    if (::gai_cancel(&p->cb) == EAI_CANCELED) Release(p);
    Release(p);
    return Error(std::string("lookup ") + name + ": deadline exceeded", make_error_code(Errc::kDeadlineExceeded));
  }
  lk.unlock();
  Result<std::vector<std::string>> out = std::vector<std::string>{};
  if (int rc = ::gai_error(&p->cb); rc != 0) {
    out = LookupError(name, rc);
  } else {
    out = AddressTexts(p->cb.ar_result);
  }
  Release(p);
  return out;
}

}  // namespace tw::lan
