#!/usr/bin/env bash
# The address sweep across a router: cameras on two networks that no
# broadcast of the workstation reaches are found when their ranges are named
# (--range, --ranges-file or the settings), those outside the ranges are
# not, a camera found by both the broadcast and the sweep is one record, and
# Ctrl+C ends a sweep within a second.
#   routed_sweep_test.sh CLI CAMSIM
# Runs in a network namespace of its own and makes two more itself (the
# router, the cameras' side); every wait is bounded, and only the processes
# started here are stopped, by their pid.
set -euo pipefail
cli=$1 camsim=$2

# shellcheck source=tests/support/netns.sh
source "$(dirname "$0")/../support/netns.sh"
own_network QUELT_ROUTED_SWEEP_FROM "$0" "$@"

holder
router=$held
holder
cameras=$held
in_router() { nsenter --net="/proc/$router/ns/net" -- "$@"; }
in_cameras() { nsenter --net="/proc/$cameras/ns/net" -- "$@"; }

# Here: the link 10.205.0.0/24 (the limited broadcast goes out over it too);
# the router 10.205.0.2 forwards to the cameras' side (10.209.0.0/24), where
# 10.206.1.0/24, 10.207.0.0/20 and 10.208.0.0/24 are local. The router's
# namespace also takes 10.205.0.128/25 as local: a camera there is on the
# link's own network.
ip link add wa type veth peer name ra
ip link set ra netns "$router"
ip addr add 10.205.0.1/24 brd + dev wa
ip link set wa up
ip route add default dev wa
for net in 10.206.0.0/16 10.207.0.0/16 10.208.0.0/16; do
    ip route add "$net" via 10.205.0.2 dev wa
done
in_router ip link set lo up
in_router ip addr add 10.205.0.2/24 brd + dev ra
in_router ip link set ra up
in_router ip route add local 10.205.0.128/25 dev lo
in_router ip link add rc type veth peer name cc
in_router ip link set cc netns "$cameras"
in_router ip addr add 10.209.0.1/24 dev rc
in_router ip link set rc up
for net in 10.206.0.0/16 10.207.0.0/16 10.208.0.0/16; do
    in_router ip route add "$net" via 10.209.0.2 dev rc
done
in_router sysctl -qw net.ipv4.ip_forward=1
in_cameras ip link set lo up
in_cameras ip addr add 10.209.0.2/24 dev cc
in_cameras ip link set cc up
in_cameras ip route add default via 10.209.0.1 dev cc
for net in 10.206.1.0/24 10.207.0.0/20 10.208.0.0/24; do
    in_cameras ip route add local "$net" dev lo
done
# The rest of the routed blocks ends here, not back at the router.
for net in 10.206.0.0/16 10.207.0.0/16 10.208.0.0/16; do
    in_cameras ip route add blackhole "$net"
done

start_fleet() { # WHERE NAME COUNT FIRST
    # nsenter runs camsim in its own place (no fork), so the pid is camsim's.
    nsenter --net="/proc/$1/ns/net" -- "$camsim" --count "$3" --first "$4" \
        --list "$work/$2.txt" --hold-ms 1000 >"$work/$2.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^camsim: [0-9]* cameras' "$work/$2.out" && return 0
        sleep 0.1
    done
    echo "the $2 fleet did not start" >&2
    cat "$work/$2.out" >&2
    return 1
}
start_fleet "$cameras" a 3 10.206.1.10
start_fleet "$cameras" a-outside 1 10.206.1.150
start_fleet "$cameras" b 3 10.207.3.1
start_fleet "$cameras" c 2 10.208.0.5
start_fleet "$router" link 1 10.205.0.130

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

# scan NAME [ARGS...]: the command with its own settings folder; records in
# $work/NAME.records, standard error in $work/NAME.err, status in rc.
scan() {
    local name=$1
    shift
    mkdir -p "$work/$name.config/QUELT"
    [[ ! -f $work/$name.ini ]] || cp "$work/$name.ini" "$work/$name.config/QUELT/QUELT Updater.conf"
    rc=0
    XDG_CONFIG_HOME=$work/$name.config timeout -k 5 60 "$cli" scan "$@" \
        >"$work/$name.records" 2>"$work/$name.err" || rc=$?
}
found() { sed -n 's/^{"ip":"\([0-9.]*\)".*/\1/p' "$work/$1.records" | sort | tr '\n' ' '; }
expect() { sort "$@" | tr '\n' ' '; }
has() { grep -qF -- "$2" "$work/$1.err" || fail "$1: standard error lacks '$2'"; }

# 1. Two routed networks named by --range (one of them twice, as a list):
# their six cameras, no other.
scan options --no-broadcast --range 10.206.1.1-10.206.1.100 --range 10.207.0.0/20,10.207.3.2
[[ $rc -eq 0 ]] || fail "options: status $rc"
[[ $(found options) == "$(expect "$work/a.txt" "$work/b.txt")" ]] ||
    fail "options: found [$(found options)]"
has options "Address sweep: 4194 addresses"
has options "3 rounds"
has options "6 answers counted"
has options "probes sent at 4000 a second"
has options "UDP сканирование"

# 1b. The cameras left out above do answer once their addresses are named.
scan outside --no-broadcast --range 10.208.0.5-10.208.0.6,10.206.1.150
[[ $(found outside) == "$(expect "$work/c.txt" "$work/a-outside.txt")" ]] ||
    fail "outside: found [$(found outside)]"

# 2. The settings' ranges and rate when none is given.
printf '[discovery]\nranges=10.206.1.1-10.206.1.100\nprobeRate=20000\n' >"$work/settings.ini"
scan settings --no-broadcast
[[ $rc -eq 0 ]] || fail "settings: status $rc"
[[ $(found settings) == "$(expect "$work/a.txt")" ]] || fail "settings: found [$(found settings)]"
has settings "Address sweep: 100 addresses"
has settings "probes sent at 20000 a second"

# 3. The broadcast, then the sweep of a file's ranges: the camera on the
# link's network is found by both and listed once.
printf '10.207.3.0/24\r\n\n10.205.0.130\n' >"$work/ranges.txt"
scan file --ranges-file "$work/ranges.txt" --probe-rate 8000
[[ $rc -eq 0 ]] || fail "file: status $rc"
[[ $(found file) == "$(expect "$work/link.txt" "$work/b.txt")" ]] ||
    fail "file: found [$(found file)]"
has file "Address sweep: 255 addresses"
has file "4 answers counted"
has file "probes sent at 8000 a second"

# 4. Ctrl+C during the sweep of a /16: the command ends within a second.
mkdir -p "$work/stop.config"
XDG_CONFIG_HOME=$work/stop.config "$cli" scan --no-broadcast --range 10.207.0.0/16 \
    >"$work/stop.records" 2>"$work/stop.err" &
sweeper=$!
pids+=("$sweeper")
for _ in $(seq 50); do
    grep -q "UDP сканирование" "$work/stop.err" && break
    sleep 0.1
done
sleep 1
start=$(date +%s%N)
kill -INT "$sweeper"
stop_rc=0
for _ in $(seq 50); do
    kill -0 "$sweeper" 2>/dev/null || break
    sleep 0.02
done
ended=$(date +%s%N)
wait "$sweeper" || stop_rc=$?
took_ms=$(((ended - start) / 1000000))
[[ $stop_rc -eq 130 ]] || fail "stop: status $stop_rc"
((took_ms < 1000)) || fail "stop: the command took $took_ms ms to end"
has stop "stopped before its end"

if [[ $failed -ne 0 ]]; then
    for name in options outside settings file stop; do
        echo "--- $name" >&2
        cat "$work/$name.err" >&2 || true
    done
    exit 1
fi
echo "routed sweep: the cameras of the ranges found across the router, none outside;" \
    "Ctrl+C ended the sweep in $took_ms ms"
