#!/usr/bin/env bash
# make demo: the updater against a simulated fleet, no camera needed.
#
#   demo.sh                   the demo, for an operator at the desktop
#   demo.sh -- CMD [ARG...]   the same fleet and network, with CMD run in place
#                             of the updater (the demo's scan test does this)
#
# Starts a camsim fleet of 36 cameras (Goke and Rockchip, three of them
# faulty), writes its address list and one demo image per platform into
# demo-run/ ($DEMO_DIR), and opens the updater with that folder as working
# directory, so that its file dialogs open there. Fleet and updater share a
# private network namespace, so nothing reaches the real network and the
# cameras may listen on port 80; the window still reaches the desktop through
# the X11/Wayland socket files. The namespace has a subnet of its own on a
# veth pair, whose broadcast address is where "Сканировать" finds the fleet,
# and the cameras listen on addresses of that subnet, as real ones do.
# Closing the window (or Ctrl+C) ends the demo and stops the fleet.
#
# Without network namespaces the fleet runs on the host's 127.0.0.0/8, where
# port 80 needs root, and "Сканировать" then probes the real network; a CMD
# is never run there.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "${BUILD:-build}" && pwd)
UPDATER=$BUILD/src/app/quelt-updater
CAMSIM=$BUILD/tools/camsim/camsim
DEMO=${DEMO_DIR:-$ROOT/demo-run}
# The cameras' first address: in the namespace, in the scan subnet's upper
# half (local to the namespace without being an interface address, so it
# adds no probe of its own); on the host, its loopback network.
FIRST_IN_SUBNET=10.77.128.1
FIRST_ON_HOST=127.0.10.1
# The version the demo images bring; the cameras run 2024.10.1 before.
IMAGE_VERSION=2025.02.1
# 20 Goke and 16 Rockchip cameras; the last three (Rockchip) misbehave.
# The cameras hold an idle poll for 1 s instead of 30 s: a closed link's poll
# stays held at the camera until then and would take the messages meant for
# the next batch's link, so a batch started right after the previous one
# would end in "Timeout" (the updater does not cut its held poll short).
FLEET_ARGS=(--count 36 --platforms "goke:20,rockchip:16"
    --faults "flash-error:1,refused:1,unreachable:1" --hold-ms 1000)

say() { echo "demo: $*" >&2; }

# The subnet that the namespace's veth pair (or dummy link, where the kernel
# offers no veth) carries. It exists only inside the namespace; nothing lies
# behind it, but its broadcast address gives the scan somewhere to send, and
# the fleet's discovery socket hears the probe there.
SUBNET_ADDRESS=10.77.0.1/16
CAMERA_RANGE=10.77.128.0/24
add_scan_subnet() {
    if ip link add qdemo0 type veth peer name qdemo1 2>/dev/null; then
        ip link set qdemo1 up
    else
        ip link add qdemo0 type dummy || return 1
    fi
    ip addr add "$SUBNET_ADDRESS" brd + dev qdemo0 && ip link set qdemo0 up &&
        ip route add local "$CAMERA_RANGE" dev lo
}

if [[ ${1:-} != --inside ]]; then
    command=()
    if [[ ${1:-} == -- && $# -ge 2 ]]; then
        command=("${@:2}")
    elif [[ $# -gt 0 ]]; then
        say "usage: $0 [-- COMMAND [ARG...]]"
        exit 2
    fi
    for exe in "$UPDATER" "$CAMSIM"; do
        [[ -x $exe ]] || { say "$exe is missing: run 'make demo' (it builds first)"; exit 1; }
    done
    # An offscreen Qt (QT_QPA_PLATFORM=offscreen, as in the tests) needs no display.
    headless=0
    [[ ${QT_QPA_PLATFORM:-} == offscreen ]] && headless=1
    if [[ $headless -eq 0 && -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
        say "no DISPLAY or WAYLAND_DISPLAY: the updater needs a desktop session"
        exit 1
    fi
    mkdir -p "$DEMO"
    "$CAMSIM" make-image --platform goke --size $((8 << 20)) --version "$IMAGE_VERSION" \
        --out "$DEMO/demo-goke-gk7205v300.dfu" >/dev/null
    "$CAMSIM" make-image --platform rockchip --size $((8 << 20)) --version "$IMAGE_VERSION" \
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
    [[ -n ${WAYLAND_DISPLAY:-} || $headless -eq 1 ]] && display_ok=1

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
        exec unshare "${unshare_args[@]}" -- bash "$0" --inside netns -- "${command[@]}"
    fi
    say "no private network namespace can be made here (or the display is not a local socket)."
    if [[ ${#command[@]} -gt 0 ]]; then
        say "${command[0]} is run only inside the demo's own network namespace: not run."
        exit 1
    fi
    say "The fleet runs on this host's 127.0.0.0/8 instead, and \"Сканировать\" probes the real network."
    if [[ $(id -u) -ne 0 ]]; then
        say "The cameras listen on port 80, which needs root here: run 'sudo make demo'."
        exit 1
    fi
    exec bash "$0" --inside host
fi

# --- inside: the fleet and the updater ---------------------------------------
MODE=${2:-netns}
command=()
[[ ${3:-} == -- ]] && command=("${@:4}")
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

scan_note=""
if [[ $MODE == netns ]]; then
    ip link set lo up
    first=$FIRST_IN_SUBNET
    if ! add_scan_subnet; then
        say "no veth or dummy link can be made here: \"Сканировать\" will find nothing."
        [[ ${#command[@]} -eq 0 ]] || exit 1
        scan_note="(no scan subnet here)"
        first=$FIRST_ON_HOST
    fi
    extra=(--first "$first")
else
    # Its probe answers would come from the host's loopback.
    extra=(--first "$FIRST_ON_HOST" --no-discovery)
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

total=$(wc -l <"$DEMO/cameras.txt")
silent=$(grep -c ': unreachable$' "$DEMO/fleet.log" || true)
if [[ $MODE == netns && -z $scan_note ]]; then
    scan="finds the $((total - silent)) cameras that answer (the one that is off stays
demo:      silent) on this namespace's subnet $SUBNET_ADDRESS and polls them"
elif [[ $MODE == netns ]]; then
    scan="finds nothing $scan_note"
else
    scan="probes the real network, not this fleet"
fi
cat >&2 <<MSG
demo: $(head -n 1 "$DEMO/fleet.log" | cut -d, -f1)$([[ $MODE == netns ]] && echo ", in a private network namespace")
demo: working folder $DEMO
demo:   1. "Сканировать" $scan;
demo:      or "Добавить список IP" -> cameras.txt: the import polls all $total cameras.
demo:      One camera refuses the password ("Нет авториз."), the one that is off
demo:      gives "IP недоступен" when listed, one Rockchip camera will fail its update.
demo:   2. "Выбрать прошивку" -> demo-goke-gk7205v300.dfu (or the Rockchip one):
demo:      the selection narrows to that platform.
demo:   3. "Прошить выбранное": the upload, progress and result per camera.
demo: close the window (or press Ctrl+C here) to end the demo and the fleet.
MSG

cd "$DEMO"
rc=0
if [[ ${#command[@]} -gt 0 ]]; then
    "${command[@]}" || rc=$?
else
    "$UPDATER" || rc=$?
fi
exit "$rc"
