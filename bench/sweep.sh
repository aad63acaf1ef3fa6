#!/usr/bin/env bash
# The sweep group: the address sweep across a router. A /24 with 10
# cameras; 600 cameras on three routed /24s and a /20, against the broadcast
# scan alone (as before the sweep); 1000 cameras behind a router that drops
# 5 % of the probes and 5 % of the answers, one round against three; a /16
# at the default rate (time against the rate's own limit, the sweep's own
# memory); the same /16 through the real window (the UI thread's timer).
#
# The updater runs in a network namespace of its own, joined by a veth pair
# to a router's namespace (10.220.0.1 here, 10.220.0.2 there), which
# forwards to a third namespace for the cameras (10.221.0.0/24); there the
# cameras' blocks are local addresses and the rest of each swept block is a
# blackhole. nftables in the router's namespace drops at random for the
# loss runs. Nothing leaves the three namespaces; every wait is bounded;
# only the processes started here are stopped, by their pid.
#
#   bash bench/sweep.sh              (also run by bench/run.sh, BENCH=sweep)
#   BUILD=build-bench bash bench/sweep.sh
#   SWEEP_SKIP_SLASH16=1 ...         leaves out the two /16 runs (about 2 minutes)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "${BUILD:-build}" && pwd)

# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
enter_private_network sweep "$@"

CAMSIM=$BUILD/tools/camsim/camsim
BENCH=$BUILD/bench/bench_sweep
require_executables sweep "$CAMSIM" "$BENCH"
if ! command -v nft >/dev/null; then
    echo "sweep: nft (Debian's nftables) is missing: scripts/install-deps.sh installs it" >&2
    exit 1
fi

WORK=$(mktemp -d /tmp/quelt-sweep.XXXXXX)
ROUTER_PID=""
CAMERAS_PID=""
CAM_PIDS=()
cleanup() {
    local pid
    for pid in "${CAM_PIDS[@]}"; do
        stop_pid "$pid"
    done
    [[ -z "$CAMERAS_PID" ]] || stop_pid "$CAMERAS_PID"
    [[ -z "$ROUTER_PID" ]] || stop_pid "$ROUTER_PID"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the router's and the cameras' namespaces ---------------------------------
holder() { # holder VAR: a namespace kept by a sleeping process
    unshare --net -- sleep 100000 &
    local pid=$!
    for _ in $(seq 50); do
        [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]] &&
            break
        sleep 0.1
    done
    eval "$1=$pid"
}
holder ROUTER_PID
holder CAMERAS_PID
router() { nsenter --net="/proc/$ROUTER_PID/ns/net" -- "$@"; }
cameras() { nsenter --net="/proc/$CAMERAS_PID/ns/net" -- "$@"; }

BLOCKS="10.230.0.0/15 10.232.0.0/15 10.234.0.0/16"
ip link add sw type veth peer name sr
ip link set sr netns "$ROUTER_PID"
ip addr add 10.220.0.1/24 brd + dev sw
ip link set sw up
ip route add default dev sw
for block in $BLOCKS; do ip route add "$block" via 10.220.0.2 dev sw; done
router ip link set lo up
router ip addr add 10.220.0.2/24 brd + dev sr
router ip link set sr up
router ip link add rc type veth peer name cc
router ip link set cc netns "$CAMERAS_PID"
router ip addr add 10.221.0.1/24 dev rc
router ip link set rc up
for block in $BLOCKS; do router ip route add "$block" via 10.221.0.2 dev rc; done
router sysctl -qw net.ipv4.ip_forward=1
cameras ip link set lo up
cameras ip addr add 10.221.0.2/24 dev cc
cameras ip link set cc up
cameras ip route add default via 10.221.0.1 dev cc
for block in $BLOCKS; do cameras ip route add blackhole "$block"; done
# Where the cameras are (each swept block's silent rest ends in the blackhole).
for net in 10.230.7.0/24 10.231.9.0/24 10.232.1.0/24 10.232.2.0/24 10.232.3.0/24 \
    10.233.0.0/20 10.234.0.0/20; do
    cameras ip route add local "$net" dev lo
done

# start_cameras NAME COUNT FIRST: a camsim in the cameras' namespace.
start_cameras() {
    local name=$1 count=$2 first=$3
    # nsenter runs camsim in its own place (no fork), so the pid is camsim's.
    cameras "$CAMSIM" --count "$count" --first "$first" --hold-ms 1000 --threads 2 \
        >"$WORK/$name.out" 2>&1 &
    CAM_PIDS+=($!)
    for _ in $(seq 600); do
        grep -q '^camsim: [0-9]* cameras' "$WORK/$name.out" && return 0
        if ! kill -0 "${CAM_PIDS[-1]}" 2>/dev/null; then
            cat "$WORK/$name.out" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "sweep: the $name cameras did not start" >&2
    return 1
}
start_cameras slash16 10 10.230.7.1
start_cameras slash24 10 10.231.9.1
start_cameras net1 150 10.232.1.1
start_cameras net2 150 10.232.2.1
start_cameras net3 150 10.232.3.1
start_cameras net20 150 10.233.0.1
start_cameras lossy 1000 10.234.0.1

# loss on|off: 5 % of the probes and 5 % of the answers dropped at random
# where the router forwards them, each direction counted.
loss() {
    if [[ $1 == on ]]; then
        router nft -f - <<'EOF'
table inet quelt_loss {
    chain forward {
        type filter hook forward priority 0; policy accept;
        udp dport 43719 counter
        udp dport 43719 numgen random mod 100 < 5 counter drop
        udp sport 43719 counter
        udp sport 43719 numgen random mod 100 < 5 counter drop
    }
}
EOF
    else
        router nft list table inet quelt_loss | grep -o 'packets [0-9]*' | awk '{print $2}' |
            paste -sd' ' >"$WORK/counters"
        router nft delete table inet quelt_loss
    fi
}

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$WORK/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
RESULTS=${SWEEP_RESULTS:-$BUILD/bench/sweep-results.txt}
: >"$WORK/results"
run() { # run LIMIT COMMAND...: keeps the RESULT lines
    local limit=$1
    shift
    local rc=0
    timeout --kill-after=10 "$limit" "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
    [[ $rc -eq 0 ]] || { echo "sweep: $(basename "$1") ended with $rc" >&2; tail -n 5 "$WORK/err" >&2; }
    grep '^RESULT' "$WORK/out" | tee -a "$WORK/results" || true
}

echo "sweep: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date '+%F %T')"

run 30 "$BENCH" --mode sweep --range 10.231.9.0/24 --expect 10 --label slash24-10
run 30 "$BENCH" --mode broadcast --expect 600 --label routed-600-broadcast-alone
run 60 "$BENCH" --mode sweep --range 10.232.1.0/24 --range 10.232.2.0/24 \
    --range 10.232.3.0/24 --range 10.233.0.0/20 --expect 600 --label routed-600
loss on
run 60 "$BENCH" --mode sweep --range 10.234.0.0/20 --expect 1000 --rounds 1 \
    --label loss5-1000-one-round
for n in 1 2 3; do
    run 60 "$BENCH" --mode sweep --range 10.234.0.0/20 --expect 1000 --label "loss5-1000-$n"
done
loss off
read -r probes_seen probes_dropped answers_seen answers_dropped <"$WORK/counters" || true
echo "sweep: the router dropped $probes_dropped of $probes_seen probes and" \
    "$answers_dropped of $answers_seen answers"
if [[ ${SWEEP_SKIP_SLASH16:-0} != 1 ]]; then
    run 120 "$BENCH" --mode sweep --range 10.230.0.0/16 --expect 10 --label slash16
    run 150 "$BENCH" --mode window --range 10.230.0.0/16 --expect 10 --limit 120 \
        --label window-slash16
fi

# --- the summary: each figure as a ratio to its goal (1 or below meets it) -----
{
    echo "Sweep group, $(date '+%F %T'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "The router dropped ${probes_dropped:-?} of ${probes_seen:-?} probes and" \
        "${answers_dropped:-?} of ${answers_seen:-?} answers in the loss runs."
    echo
    echo "| run | addresses | rounds | probes | cameras | found | time | rate's own limit | time / limit | goal | ratio | memory added | goal 16 MiB: ratio |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    while read -r line; do
        [[ $(field mode "$line") == sweep ]] || continue
        label=$(field label "$line")
        seconds=$(field seconds "$line")
        limit=$(field rate_limit_seconds "$line")
        found=$(field found "$line")
        expect=$(field expect "$line")
        growth=$(field growth_kib "$line")
        case $label in
        slash24-10) goal="<= 3 s" ratio=$(calc "$seconds / 3") ;;
        slash16)
            goal="<= 60 s; <= 1.1 x the limit"
            ratio="$(calc "$seconds / 60"); $(calc "$seconds / $limit / 1.1")"
            ;;
        routed-600) goal="all $expect found" ratio=$(calc "$expect / ($found > 0 ? $found : 0.001)") ;;
        loss5-1000-one-round) goal="(one round, for comparison)" ratio="-" ;;
        loss5-*) goal=">= 997 found" ratio=$(calc "997 / ($found > 0 ? $found : 0.001)") ;;
        *) goal="-" ratio="-" ;;
        esac
        echo "| $label | $(field addresses "$line") | $(field rounds "$line") |" \
            "$(field probes "$line") | $expect | $found | ${seconds} s | ${limit} s |" \
            "$(calc "$seconds / $limit") | $goal | $ratio | $(calc "$growth / 1024") MiB |" \
            "$(calc "$growth / 16384") |"
    done <"$WORK/results"
    echo
    echo "| before: the broadcast scan alone | cameras | found | time |"
    echo "|---|---|---|---|"
    results 'mode=broadcast' | while read -r line; do
        echo "| $(field label "$line") | $(field expect "$line") | $(field found "$line") |" \
            "$(field seconds "$line") s |"
    done
    echo
    echo "| window: \"Сканировать\" with a /16 | rows | click to \"Ок!\" | UI timer p99 | goal 16 ms: ratio | max | worst stalls |"
    echo "|---|---|---|---|---|---|---|"
    results 'mode=window' | while read -r line; do
        echo "| $(field label "$line") | $(field rows "$line") | $(field seconds "$line") s |" \
            "$(field ui_p99_ms "$line") ms | $(calc "$(field ui_p99_ms "$line") / 16") |" \
            "$(field ui_max_ms "$line") ms | $(field worst "$line") |"
    done
} | tee "$RESULTS"
