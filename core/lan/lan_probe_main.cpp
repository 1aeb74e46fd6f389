// Runs one fake-IP conflict check with the given probe names and prints what it found:
//   lan_probe BUDGET_MS LINGER_MS NAME...   ->   "FOUND ELAPSED_MS ADDRESS", such as "1 12 198.18.0.9"
// then stays LINGER_MS longer, so that lookups abandoned at the budget finish inside the process.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/lan/lan.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lan_probe BUDGET_MS LINGER_MS NAME...\n");
    return 2;
  }
  tw::lan::ProbeSettings s;
  s.budget = std::chrono::milliseconds(std::stol(argv[1]));
  s.names.assign(argv + 3, argv + argc);
  const auto start = std::chrono::steady_clock::now();
  auto c = tw::lan::FakeIPConflict(s);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d %lld %s\n", c.found ? 1 : 0, static_cast<long long>(ms), c.address.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
  return 0;
}
