#!/usr/bin/env bash
# Remakes docs/main-window.png: the real window on an Xvfb display, polling a
# simulated fleet, all inside a private network namespace.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SHOT=$ROOT/build/tools/screenshot/quelt-screenshot
[[ -x $SHOT ]] || { echo "build first: cmake --build build --target quelt-screenshot" >&2; exit 1; }
args=(--net)
[[ $(id -u) -eq 0 ]] || args=(--map-root-user --net)
exec unshare "${args[@]}" -- bash -c '
    ip link set lo up
    exec timeout 120 xvfb-run -a -s "-screen 0 1600x900x24" "$0" "$1"
' "$SHOT" "$ROOT/docs/main-window.png"
