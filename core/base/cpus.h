// The CPUs this process may run on (cpus_linux.cpp, cpus_darwin.cpp): fewer than the machine's
// when it was started under taskset or in a cpuset.
#pragma once

namespace tw {

unsigned UsableCpus();

}  // namespace tw
