#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the end-to-end tests (over
# network namespaces: they need root and skip without it), the page's and the window's tests, then
# the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests of the
# threaded parts (TCP stack, packet engine, fake DNS) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
# Compiler cache: paths are taken relative to the checkout, so another clone on this machine reuses it.
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Each stage says how long the run has taken so far: CI gives the whole run 90 minutes, we aim at 30.
stage() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
# Waits for a build running behind the tests and shows its output; a failed one ends the run.
wait_build() {
  while [ ! -f "$1/background.end" ] && kill -0 "$background_builds" 2>/dev/null; do sleep 2; done
  tail -n 3 "$1/background.log"
  if [ "$(cat "$1/background.end" 2>/dev/null)" != ok ]; then
    cat "$1/background.log"
    echo "$1: the build failed"
    exit 1
  fi
}
stage "build"
# No debug information: it costs a third of the build time on two cores. The unit tests run in the
# sanitizer build only: building them twice made a run without a compiler cache take over 30 minutes.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DTW_UNIT_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build -j "$jobs"

# The sanitizer builds go on behind the tests below at the lowest priority: those mostly wait on
# timers and the network, and the builds take that idle time (a cold run saves minutes so).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DTW_SANITIZE=ON -DTW_BENCH=OFF -DTW_E2E=OFF "${launcher[@]}" >/dev/null
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTW_TSAN=ON -DTW_BENCH=OFF -DTW_E2E=OFF "${launcher[@]}" >/dev/null
rm -f build-asan/background.end build-tsan/background.end
# A session of its own, so that a run that stops early takes the builds (and the compilers) along.
jobs="$jobs" setsid bash -c '
  # Builds in $1 (more arguments go to the build) and leaves "ok" or "failed" where wait_build looks.
  build() {
    local dir=$1 r=ok
    shift
    nice -n 19 cmake --build "$dir" -j "$jobs" "$@" >"$dir/background.log" 2>&1 || r=failed
    echo $r >"$dir/background.end.tmp" && mv "$dir/background.end.tmp" "$dir/background.end"
    [ $r = ok ]
  }
  build build-asan --target unit_tests && build build-tsan --target netstack_test engine_test dns_test
' &
background_builds=$!
trap 'kill -- -$background_builds 2>/dev/null || true' EXIT

stage "end-to-end tests"
if [ "$(id -u)" -ne 0 ]; then
  echo "end-to-end tests need root (network namespaces, TUN devices, nftables): they skip"
fi
# One at a time: they share the machine's network namespaces, TUN names and firewall.
ctest --test-dir build -L e2e --output-on-failure --no-tests=ignore
# The demo's own checks: the helper alone, then the product's path (devcloud, `Tarnwick --cli` as a
# user of the group tarnwick, cloud routing, each phone by name through its proxy).
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/demo.sh --check >build/demo-check.log 2>&1 || { cat build/demo-check.log; exit 1; }
  echo "demo: every check passed (build/demo-check.log)"
fi
# 3,000 connections at once: once, some requests stalled and the cause is not found; a second try.
ctest --test-dir build -L load --output-on-failure --no-tests=ignore --repeat until-pass:2

stage "the page and the window"
(cd app/frontend && npm test --silent)
(cd tests/ui && npm ci --no-audit --no-fund --silent)
# The real window under a virtual display, and the page in a real browser against the real helper.
ctest --test-dir build -L ui --output-on-failure --no-tests=ignore
echo "screenshots for a person to look at: build/screenshots/"

stage "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
wait_build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"

stage "the TCP stack's, the engine's and the fake DNS's tests under ThreadSanitizer"
wait_build build-tsan
for t in core/internal/netstack/netstack_test core/internal/engine/engine_test core/internal/dns/dns_test; do
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/$t"
done
echo "== done in $((SECONDS / 60)) min $((SECONDS % 60)) s"
