#!/usr/bin/env bash
# The main job: installs what is needed, builds tarnwick-helper, the app and devcloud and runs the
# gateway demo in network namespaces (needs root; everything is removed again on exit or Ctrl-C).
#   run.sh [--check] [--window]   (see scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build build -j "$(nproc)" --target tarnwick-helper Tarnwick devcloud
exec bash scripts/demo.sh "$@"
