// Starting test processes: each leads a process group of its own (so that stopping it stops what it
// started), with no signals blocked and standard input from /dev/null.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/error.h"

namespace tw::testbed {

struct SpawnIo {
  int out_fd = -1;           // standard output: this descriptor, or else out_path
  std::string out_path;      // appended to; empty: /dev/null
  bool err_with_out = true;  // standard error joins standard output...
  std::string err_path;      // ...or else is appended to this file; empty: inherited
};

// argv[0] is looked up in PATH.
Result<pid_t> SpawnGroup(const std::vector<std::string>& argv, const SpawnIo& io);

}  // namespace tw::testbed
