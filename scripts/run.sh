#!/usr/bin/env bash
# Builds tarnwick-helper and runs it in the foreground with a local configuration.
# Usage: scripts/run.sh [config.json]   (default: examples/local.json); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tarnwick-helper

config=${1:-examples/local.json}
sock=${TARNWICK_SOCKET:-/tmp/tarnwick-dev.sock}
state=${TMPDIR:-/tmp}/tarnwick-dev-session.json
echo "tarnwick-helper: config $config, control socket $sock (Ctrl-C stops it)"
exec build/helper/tarnwick-helper -config "$config" -socket "$sock" -state "$state"
