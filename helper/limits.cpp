#include "helper/limits.h"

#include <sys/resource.h>

#include <cerrno>

namespace tw::helper {

Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::FromErrno(errno, "getrlimit");
  if (lim.rlim_cur == lim.rlim_max) return static_cast<std::uint64_t>(lim.rlim_cur);
  // Some systems refuse a soft limit of the whole hard one (macOS: above OPEN_MAX, or an
  // unlimited hard limit); step down until one is taken.
  int err = 0;
  for (rlim_t want = lim.rlim_max; want > lim.rlim_cur; want /= 2) {
    rlimit next = lim;
    next.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &next) == 0) return static_cast<std::uint64_t>(want);
    err = errno;
    if (want == RLIM_INFINITY) want = rlim_t{1} << 21;  // then halve from a finite value
  }
  if (err != 0) return Error::FromErrno(err, "setrlimit");
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace tw::helper
