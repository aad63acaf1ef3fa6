#!/usr/bin/env bash
# make demo: the updater against a simulated fleet, no camera needed.
#
# Starts a camsim fleet of 36 cameras (Goke and Rockchip, three of them
# faulty), writes its address list and one demo image per platform into
# demo-run/, and opens the updater with demo-run/ as working directory, so
# that its file dialogs open there. Fleet and updater share a private network
# namespace holding only `lo`, so nothing reaches the real network and the
# cameras may listen on port 80 of their 127.x addresses; the window still
# reaches the desktop through the X11/Wayland socket files. Closing the window
# (or Ctrl+C) ends the demo and stops the fleet.
#
# Without network namespaces the fleet runs on the host's 127.0.0.0/8, where
# port 80 needs root, and "Сканировать" then probes the real network.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "${BUILD:-build}" && pwd)
UPDATER=$BUILD/src/core/quelt-updater
CAMSIM=$BUILD/tools/camsim/camsim
DEMO=$ROOT/demo-run
FIRST=127.0.10.1
# 20 Goke and 16 Rockchip cameras; the last three (Rockchip) misbehave.
# The cameras hold an idle poll for 1 s instead of 30 s: a closed link's poll
# stays held at the camera until then and would take the messages meant for
# the next batch's link, so a batch started right after the previous one
# would end in "Timeout" (the updater does not cut its held poll short).
FLEET_ARGS=(--count 36 --first "$FIRST" --platforms "goke:20,rockchip:16"
    --faults "flash-error:1,refused:1,unreachable:1" --hold-ms 1000)

say() { echo "demo: $*" >&2; }

if [[ ${1:-} != --inside ]]; then
    for exe in "$UPDATER" "$CAMSIM"; do
        [[ -x $exe ]] || { say "$exe is missing: run 'make demo' (it builds first)"; exit 1; }
    done
    if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
        say "no DISPLAY or WAYLAND_DISPLAY: the updater needs a desktop session"
        exit 1
    fi
    mkdir -p "$DEMO"
    "$CAMSIM" make-image --platform goke --size $((8 << 20)) \
        --out "$DEMO/demo-goke-gk7205v300.dfu" >/dev/null
    "$CAMSIM" make-image --platform rockchip --size $((8 << 20)) \
        --out "$DEMO/demo-rockchip-rv1109.dfu" >/dev/null

    # A display reached over TCP (ssh -X gives localhost:10.0) or an abstract
    # socket alone is out of reach from a namespace of our own.
    display_ok=1
    case ${DISPLAY:-} in
    "" | :* | unix:*) ;;
    *) display_ok=0 ;;
    esac
    if [[ -n ${DISPLAY:-} && $display_ok -eq 1 ]]; then
        n=${DISPLAY#*:}
        n=${n%%.*}
        [[ -S /tmp/.X11-unix/X$n ]] || display_ok=0
    fi
    [[ -n ${WAYLAND_DISPLAY:-} ]] && display_ok=1

    # Xlib looks for ~/.Xauthority when XAUTHORITY is unset; say so explicitly.
    if [[ -n ${DISPLAY:-} && -z ${XAUTHORITY:-} && -f $HOME/.Xauthority ]]; then
        export XAUTHORITY=$HOME/.Xauthority
    fi

    if [[ $(id -u) -eq 0 ]]; then
        unshare_args=(--net)
    else
        unshare_args=(--map-root-user --net)
    fi
    if [[ $display_ok -eq 1 ]] && unshare "${unshare_args[@]}" true 2>/dev/null; then
        exec unshare "${unshare_args[@]}" -- bash "$0" --inside netns
    fi
    say "no private network namespace can be made here (or the display is not a local socket)."
    say "The fleet runs on this host's 127.0.0.0/8 instead, and \"Сканировать\" probes the real network."
    if [[ $(id -u) -ne 0 ]]; then
        say "The cameras listen on port 80, which needs root here: run 'sudo make demo'."
        exit 1
    fi
    exec bash "$0" --inside host
fi

# --- inside: the fleet and the updater ---------------------------------------
MODE=${2:-netns}
FLEET_PID=""
stop_fleet() {
    [[ -n $FLEET_PID ]] || return 0
    kill -TERM "$FLEET_PID" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$FLEET_PID" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$FLEET_PID" 2>/dev/null || true
    wait "$FLEET_PID" 2>/dev/null || true
    FLEET_PID=""
}
trap stop_fleet EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ $MODE == netns ]]; then
    ip link set lo up
    extra=()
else
    extra=(--no-discovery) # its probe answers would come from the host's loopback
fi

: >"$DEMO/fleet.log"
"$CAMSIM" "${FLEET_ARGS[@]}" --list "$DEMO/cameras.txt" "${extra[@]}" >"$DEMO/fleet.log" 2>&1 &
FLEET_PID=$!
for _ in $(seq 300); do
    grep -q '^camsim: [0-9]* cameras' "$DEMO/fleet.log" && break
    kill -0 "$FLEET_PID" 2>/dev/null || { cat "$DEMO/fleet.log" >&2; FLEET_PID=""; exit 1; }
    sleep 0.1
done
grep -q '^camsim: [0-9]* cameras' "$DEMO/fleet.log" || { say "the fleet did not start in 30 s"; exit 1; }

cat >&2 <<MSG
demo: $(head -n 1 "$DEMO/fleet.log" | cut -d, -f1)$([[ $MODE == netns ]] && echo ", in a private network namespace")
demo: working folder $DEMO
demo:   1. "Добавить список IP" -> cameras.txt: the import polls all 36 cameras;
demo:      two fail at once ("IP недоступен", "Нет авториз."), one Rockchip
demo:      camera will fail its update.
demo:   2. "Выбрать прошивку" -> demo-goke-gk7205v300.dfu (or the Rockchip one):
demo:      the selection narrows to that platform.
demo:   3. "Прошить выбранное": the upload, progress and result per camera.
demo: close the window (or press Ctrl+C here) to end the demo and the fleet.
MSG

cd "$DEMO"
rc=0
"$UPDATER" || rc=$?
exit "$rc"
