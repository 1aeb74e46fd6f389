// Runs one fake-IP conflict check with the given probe names and prints what it found:
//   lan_probe BUDGET_MS NAME...   ->   "found=1 address=198.18.0.9 elapsed_ms=12"
#include <chrono>
#include <cstdio>
#include <string>

#include "core/lan/lan.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lan_probe BUDGET_MS NAME...\n");
    return 2;
  }
  tw::lan::ProbeSettings s;
  s.budget = std::chrono::milliseconds(std::stol(argv[1]));
  s.names.assign(argv + 2, argv + argc);
  const auto start = std::chrono::steady_clock::now();
  auto c = tw::lan::FakeIPConflict(s);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("found=%d address=%s elapsed_ms=%lld\n", c.found ? 1 : 0, c.address.c_str(), static_cast<long long>(ms));
  return 0;
}
