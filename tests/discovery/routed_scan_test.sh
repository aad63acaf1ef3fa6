#!/usr/bin/env bash
# A scan takes answers only from the networks it probed. Cameras behind a
# gateway (a second network namespace, routed through this one's link)
# answer every probe; the command adds none of them, and reads the cameras
# on the link's own network.
#   routed_scan_test.sh CLI CAMSIM
# Runs in a network namespace of its own, and makes the second one itself;
# every wait is bounded, and only the processes started here are stopped.
set -euo pipefail
cli=$1 camsim=$2

# shellcheck source=tests/support/netns.sh
source "$(dirname "$0")/../support/netns.sh"
own_network QUELT_ROUTED_SCAN_FROM "$0" "$@"
holder
holder=$held
there() { nsenter --net="/proc/$holder/ns/net" -- "$@"; }

# Here: the link's network 10.203.0.0/16, which carries the limited broadcast
# too; 10.204.0.0/16 lies behind the gateway 10.203.0.2.
ip link add ra type veth peer name rb
ip link set rb netns "$holder"
ip addr add 10.203.0.1/16 brd + dev ra
ip link set ra up
ip route add default dev ra
ip route add 10.204.0.0/16 via 10.203.0.2 dev ra
there ip link set lo up
there ip addr add 10.203.0.2/16 brd + dev rb
there ip link set rb up
there ip route add local 10.203.128.0/24 dev lo # on the link's network
there ip route add local 10.204.0.0/24 dev lo   # behind the gateway

start_fleet() { # NAME FIRST
    # nsenter runs camsim in its own place (no fork), so the pid is camsim's.
    nsenter --net="/proc/$holder/ns/net" -- "$camsim" --count 3 --first "$2" \
        --list "$work/$1.txt" --hold-ms 1000 >"$work/$1.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        grep -q '^camsim: [0-9]* cameras' "$work/$1.out" && return 0
        sleep 0.1
    done
    echo "the $1 fleet did not start" >&2
    cat "$work/$1.out" >&2
    return 1
}
start_fleet inside 10.203.128.1
start_fleet outside 10.204.0.1

mkdir -p "$work/config"
rc=0
XDG_CONFIG_HOME=$work/config timeout -k 5 60 "$cli" scan >"$work/records" 2>"$work/err" || rc=$?
cat "$work/err" >&2

found=$(sed -n 's/^{"ip":"\([0-9.]*\)".*/\1/p' "$work/records" | sort | tr '\n' ' ')
expected=$(sort "$work/inside.txt" | tr '\n' ' ')
if [[ $rc -ne 0 || $found != "$expected" ]]; then
    echo "scan ended with $rc and found [$found]; expected [$expected]" >&2
    exit 1
fi
# The cameras behind the gateway did answer, and were passed over.
if ! grep -q 'answers from outside the probed networks passed over' "$work/err"; then
    echo "no answer from behind the gateway was seen" >&2
    exit 1
fi
echo "routed scan: found $found; the cameras behind the gateway passed over"
