#!/usr/bin/env bash
# Upload throughput of post_firmware against `curl --data-binary @file`, both
# to the same simulated camera on loopback inside a private network namespace.
#   bench/upload/run.sh [MiB] [rounds]     (build folder: $BUILD, default build)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
cmake --build "$build" --target upload_bench -j2 >/dev/null
"$build/tests/bridge/upload_bench" "${1:-128}" "${2:-3}"
