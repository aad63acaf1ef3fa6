#!/usr/bin/env bash
# The fleet group: discovery of 2000 cameras, updates of 1000 and 200
# cameras behind a shaped link, the pool against all uploads at once on an
# unshaped link (with fast cameras, and with cameras that set the pace), a
# poll of 1000 cameras on a loaded machine, polls of hostile devices, and
# what one device info of 95000 members costs.
#
# The updater runs in a network namespace of its own; the fleet in a second
# one, joined to the first by a veth pair (10.201.0.1/16 here, 10.201.0.2
# there). The cameras listen on 10.202.x.y, which the fleet's namespace
# takes as local; this side routes them over the pair, whose sending side
# is shaped with tc's token bucket filter (netem is not available). A scan
# takes answers only from the probed network, so the scanned cameras listen
# on 10.201.128.x, on the pair's own network (the fleet's namespace takes
# those as local too). Nothing leaves the two namespaces; every wait is
# bounded; only the processes started here are stopped, by their pid.
#
#   bash bench/fleet.sh              (also run by bench/run.sh)
#   BUILD=build-bench bash bench/fleet.sh
#   FLEET_SKIP_SCAN=1 ... FLEET_SKIP_WIDE=1 skip a group;
#   BEFORE_BUILD=dir WIDE_ROUNDS=n: the wide answer, that build beside this one
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "${BUILD:-build}" && pwd)

# --- a private network namespace for the updater ------------------------------
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
enter_private_network fleet "$@"

CAMSIM=$BUILD/tools/camsim/camsim
BENCH=$BUILD/bench/bench_fleet
BEFORE_BENCH=""
if [[ -n ${BEFORE_BUILD:-} ]]; then
    BEFORE_BENCH=$(cd "$ROOT" && cd "$BEFORE_BUILD" && pwd)/bench/bench_fleet
fi
require_executables fleet "$CAMSIM" "$BENCH" "$BUILD/bench/bench_json" ${BEFORE_BENCH:+"$BEFORE_BENCH"}

WORK=$(mktemp -d /tmp/quelt-fleet.XXXXXX)
HOLDER_PID=""
FLEET_PID=""
LOAD_PIDS=()

stop_load() {
    local pid
    for pid in "${LOAD_PIDS[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    LOAD_PIDS=()
}
OUTSIDE_PID=""
cleanup() {
    stop_load
    stop_fleet
    [[ -z "$OUTSIDE_PID" ]] || stop_pid "$OUTSIDE_PID"
    [[ -z "$HOLDER_PID" ]] || stop_pid "$HOLDER_PID"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the fleet's namespace and the link to it --------------------------------
unshare --net -- sleep 100000 &
HOLDER_PID=$!
sleep 0.2
FLEET_NET=/proc/$HOLDER_PID/ns/net
there() { nsenter --net="$FLEET_NET" -- "$@"; }
ip link add qa type veth peer name qb
ip link set qb netns "$HOLDER_PID"
ip addr add 10.201.0.1/16 brd + dev qa
ip link set qa up
# The limited broadcast goes out over the pair as well.
ip route add default dev qa
ip route add 10.202.0.0/16 via 10.201.0.2 dev qa
there ip link set lo up
there ip addr add 10.201.0.2/16 brd + dev qb
there ip link set qb up
# Every 10.202.x.y, and 10.201.128.x and up, is an address of the fleet's
# namespace.
there ip route add local 10.202.0.0/16 dev lo
there ip route add local 10.201.128.0/17 dev lo

shape() { # shape MBIT: the updater's sending side; a queue of 100 ms
    tc qdisc replace dev qa root tbf rate "${1}mbit" burst 256kb latency 100ms
}
unshape() { tc qdisc del dev qa root 2>/dev/null || true; }

# start_fleet COUNT [OPTIONS]: cameras on $FIRST (10.202.0.1) onwards,
# their addresses in $WORK/list.
FIRST=10.202.0.1
start_fleet() {
    local count=$1
    shift
    # nsenter runs camsim in its own place (no fork), so the pid is camsim's.
    launch_fleet fleet 90 nsenter --net="$FLEET_NET" -- "$CAMSIM" --count "$count" \
        --first "$FIRST" --list "$WORK/list" --threads 2 "$@"
}

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$WORK/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
RESULTS=${FLEET_RESULTS:-$BUILD/bench/fleet-results.txt}
: >"$WORK/results"
run() { # run LIMIT COMMAND...: keeps the RESULT lines
    local limit=$1
    shift
    local rc=0
    timeout --kill-after=10 "$limit" "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
    [[ $rc -eq 0 ]] || echo "fleet: $(basename "$1") ended with $rc" >&2
    grep '^RESULT' "$WORK/out" | tee -a "$WORK/results" || true
    grep '^STATUSES' "$WORK/out" >&2 || true
    grep -v '^RESULT' "$WORK/out" | sort | uniq -c | sort -rn | head -n 5 >&2 || true
    [[ $rc -eq 0 ]] || tail -n 5 "$WORK/err" >&2
}

echo "fleet: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date '+%F %T')," \
    "net.core.rmem_max $(cat /proc/sys/net/core/rmem_max)"

# 1. Discovery: 2000 cameras answer every probe of both probe addresses.
if [[ ${FLEET_SKIP_SCAN:-0} != 1 ]]; then
    FIRST=10.201.128.1 start_fleet 2000 --hold-ms 1000
    run 60 "$BENCH" --mode scan --expect 2000 --label this-machine
    run 60 "$BENCH" --mode scan --expect 2000 --rcvbuf 212992 --label stock-buffer
    run 60 "$BENCH" --mode scan --expect 2000 --rcvbuf 212992 --sockets 1 \
        --label stock-buffer-one-socket
    stop_fleet
fi

# 1b. 1000 senders behind the gateway, outside the probed network, answer
# every probe next to 10 cameras on the pair's network: 10 rows.
if [[ ${FLEET_SKIP_FOREIGN:-0} != 1 ]]; then
    start_fleet 1000 --hold-ms 1000
    OUTSIDE_PID=$FLEET_PID
    FLEET_PID=""
    FIRST=10.201.128.1 start_fleet 10 --hold-ms 1000
    run 60 "$BENCH" --mode scan --expect 10 --label foreign-1000-inside-10
    stop_fleet
    stop_pid "$OUTSIDE_PID"
    OUTSIDE_PID=""
fi

# 2. Updates behind a shaped link: 1 MiB images, 3 s of flashing.
"$CAMSIM" make-image --platform goke --size $((1 << 20)) --out "$WORK/1m.dfu" >/dev/null
for cameras_and_link in ${FLEET_SHAPED:-1000:100 200:20}; do
    [[ ${FLEET_SKIP_SHAPED:-0} != 1 ]] || break
    cams=${cameras_and_link%%:*}
    mbit=${cameras_and_link##*:}
    start_fleet "$cams" --no-discovery --hold-ms 1000 --flash-ms 3000
    shape "$mbit"
    run 900 "$BENCH" --mode update --list "$WORK/list" --image "$WORK/1m.dfu" \
        --link-mbit "$mbit" --flash-ms 3000 --limit 800 --label "shaped-${mbit}mbit"
    unshape
    stop_fleet
done

# 3. The pool against all uploads at once, unshaped, on the same cameras.
"$CAMSIM" make-image --platform goke --size $((16 << 20)) --out "$WORK/16m.dfu" >/dev/null
if [[ ${FLEET_SKIP_UNSHAPED:-0} != 1 ]]; then
    start_fleet 100 --no-discovery --hold-ms 1000
    for round in 1 2; do
        run 300 "$BENCH" --mode update --list "$WORK/list" --image "$WORK/16m.dfu" \
            --max-parallel 0 --limit 240 --label "unshaped-pool-$round"
        sleep 1.5
        run 300 "$BENCH" --mode update --list "$WORK/list" --image "$WORK/16m.dfu" \
            --max-parallel 100 --limit 240 --label "unshaped-all-$round"
        sleep 1.5
    done
    stop_fleet
fi

# 3b. Cameras that set the pace themselves: 200 of them take in 96 KiB/s
# each, a 16 MiB image, on the same unshaped link. The pool must not take
# them for a full link and send one image after the other.
if [[ ${FLEET_SKIP_CAMERA_BOUND:-0} != 1 ]]; then
    start_fleet 200 --no-discovery --hold-ms 1000 --faults slow-upload:200 --upload-rate 98304
    run 900 "$BENCH" --mode update --list "$WORK/list" --image "$WORK/16m.dfu" \
        --max-parallel 0 --limit 800 --label "camera-bound-pool"
    sleep 1.5
    run 900 "$BENCH" --mode update --list "$WORK/list" --image "$WORK/16m.dfu" \
        --max-parallel 200 --limit 800 --label "camera-bound-all"
    stop_fleet
fi

# 4. A poll of 1000 cameras while every core is busy with other work.
if [[ ${FLEET_SKIP_LOADED:-0} != 1 ]]; then
    start_fleet 1000 --no-discovery --hold-ms 1000
    # Each loop ends by itself after two minutes, should this script die
    # before it stops them.
    for _ in $(seq $(($(nproc) * 2))); do
        bash -c 'while ((SECONDS < 120)); do :; done' &
        LOAD_PIDS+=($!)
    done
    sleep 1
    run 120 "$BENCH" --mode poll --list "$WORK/list" --limit 60 --label loaded
    stop_load
    stop_fleet
fi

# 5. A hundred hostile devices: answers of 8 MiB and answers that never end.
if [[ ${FLEET_SKIP_HOSTILE:-0} != 1 ]]; then
    start_fleet 100 --no-discovery --hold-ms 1000 --faults huge-body:50,endless-body:50
    run 120 "$BENCH" --mode poll --list "$WORK/list" --limit 60 --label hostile
    stop_fleet
fi

# 6. One device whose device info is one object of 95000 members (0.76 MB),
# beside the same poll of a device that sends no device info at all: both
# links stay connecting until the poll's 16 s limit, so the difference of
# their CPU time is what the wide answer cost. BEFORE_BUILD=dir runs the same
# polls, alternating, with that build's bench_fleet (an earlier commit built
# with this bench/ folder), against this build's camsim. bench_json compares
# the two JSON readers on the same texts without any network.
if [[ ${FLEET_SKIP_WIDE:-0} != 1 ]]; then
    run 300 "$BUILD/bench/bench_json"
    sides=("after:$BENCH")
    [[ -z "$BEFORE_BENCH" ]] || sides+=("before:$BEFORE_BENCH")
    for round in $(seq "${WIDE_ROUNDS:-3}"); do
        for side in "${sides[@]}"; do
            for fault in wide-json no-info; do
                start_fleet 1 --no-discovery --hold-ms 1000 --faults "$fault:1"
                run 120 "${side#*:}" --mode poll --list "$WORK/list" --limit 60 \
                    --label "$fault-${side%%:*}-$round"
                stop_fleet
            done
        done
    done
fi

# --- summary ------------------------------------------------------------------
{
    echo "Fleet run of $(date '+%F %T'): $(nproc) cores, net.core.rmem_max $(cat /proc/sys/net/core/rmem_max)."
    echo
    echo "| scan of 2000 cameras | buffer asked | buffer granted | sockets per address | rows | goal 2000: ratio | datagrams read | dropped |"
    echo "|---|---|---|---|---|---|---|---|"
    results 'mode=scan' | { grep -v 'label=foreign' || true; } | while read -r line; do
        printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(field label "$line")" \
            "$(field rcvbuf_asked "$line")" "$(field rcvbuf_granted "$line")" \
            "$(field sockets_per_address "$line")" "$(field rows "$line")" \
            "$(calc "$(field rows "$line") / 2000")" "$(field datagrams "$line")" \
            "$(field dropped "$line")"
    done
    results 'label=foreign' | while read -r line; do
        echo
        echo "Senders outside the probed network: 1000 answering every probe next to 10 cameras inside: $(field rows "$line") rows (goal 10: ratio $(calc "$(field rows "$line") / 10")), $(field foreign "$line") datagrams passed over."
    done
    echo
    echo "| update | cameras | link | updated | most uploads seen at once | first upload to last \"Обновлено\" | wire time | goal (1.15 wire + flash) | ratio to goal |"
    echo "|---|---|---|---|---|---|---|---|---|"
    results 'mode=update label=shaped' | while read -r line; do
        printf '| %s | %s | %s Mbit/s | %s | %s | %s s | %s s | %s s | %s |\n' \
            "$(field label "$line")" "$(field cameras "$line")" "$(field link_mbit "$line")" \
            "$(field updated "$line")" "$(field most_uploading "$line")" "$(field seconds "$line")" \
            "$(field wire_seconds "$line")" "$(field goal_seconds "$line")" "$(field ratio "$line")"
    done
    echo
    echo "| unshaped, 100 x 16 MiB | updated | most uploads seen at once | first upload to last \"Обновлено\" |"
    echo "|---|---|---|---|"
    results 'label=unshaped' | while read -r line; do
        printf '| %s | %s | %s | %s s |\n' "$(field label "$line")" "$(field updated "$line")" \
            "$(field most_uploading "$line")" "$(field seconds "$line")"
    done
    pool=$(results 'label=unshaped-pool' | sed -n 's/.* seconds=\([^ ]*\).*/\1/p' | sort -n | head -n 1)
    all=$(results 'label=unshaped-all' | sed -n 's/.* seconds=\([^ ]*\).*/\1/p' | sort -n | head -n 1)
    if [[ -n "$pool" && -n "$all" ]]; then
        echo
        echo "Best of each: pool $pool s, all at once $all s: pool / all = $(calc "$pool / $all") (goal <= 1.05: ratio $(calc "$pool / $all / 1.05"))."
    fi
    echo
    echo "| cameras at 96 KiB/s, 200 x 16 MiB | updated | most uploads seen at once | first upload to last \"Обновлено\" |"
    echo "|---|---|---|---|"
    results 'label=camera-bound' | while read -r line; do
        printf '| %s | %s | %s | %s s |\n' "$(field label "$line")" "$(field updated "$line")" \
            "$(field most_uploading "$line")" "$(field seconds "$line")"
    done
    pool=$(results 'label=camera-bound-pool' | sed -n 's/.* seconds=\([^ ]*\).*/\1/p' | head -n 1)
    all=$(results 'label=camera-bound-all' | sed -n 's/.* seconds=\([^ ]*\).*/\1/p' | head -n 1)
    if [[ -n "$pool" && -n "$all" ]]; then
        echo
        echo "Cameras set the pace: pool $pool s, all at once $all s: pool / all = $(calc "$pool / $all") (goal <= 1.5: ratio $(calc "$pool / $all / 1.5"))."
    fi
    echo
    echo "| poll | cameras | Авторизован | IP недоступен | Timeout | Связь потерена | other | request to \"Ок!\" | RSS before | peak RSS | goal 200 MiB (hostile): ratio |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    results 'mode=poll' | while read -r line; do
        p=$(field peak_rss_kib "$line")
        printf '| %s | %s | %s | %s | %s | %s | %s | %s s | %s MiB | %s MiB | %s |\n' \
            "$(field label "$line")" "$(field cameras "$line")" "$(field authorised "$line")" \
            "$(field unreachable "$line")" "$(field timeout "$line")" "$(field lost "$line")" \
            "$(field other "$line")" "$(field seconds "$line")" \
            "$(calc "$(field rss_before_kib "$line") / 1024")" "$(calc "$p / 1024")" \
            "$(calc "$p / 1024 / 200")"
    done
    echo
    echo "| JSON text | bytes | readings | library's ordered reader | the program's | ratio | members read (library / program; -1 refused) |"
    echo "|---|---|---|---|---|---|---|"
    results 'bench=json' | while read -r line; do
        printf '| %s | %s | %s | %s ms | %s ms | %s | %s / %s |\n' "$(field label "$line")" \
            "$(field bytes "$line")" "$(field times "$line")" "$(field library_ms "$line")" \
            "$(field program_ms "$line")" "$(field ratio "$line")" \
            "$(field library_items "$line")" "$(field program_items "$line")"
    done
    if [[ -n "$(results 'label=wide-json-')" ]]; then
        echo
        echo "| poll of one device | statuses (Авторизован / Timeout / Связь потерена) | CPU, request to the last link thread's end |"
        echo "|---|---|---|"
        results 'label=wide-json-\|label=no-info-' | while read -r line; do
            printf '| %s | %s / %s / %s | %s ms |\n' "$(field label "$line")" \
                "$(field authorised "$line")" "$(field timeout "$line")" "$(field lost "$line")" \
                "$(field cpu_ms "$line")"
        done
        for side in after before; do
            wide=$(median_of "label=wide-json-$side-" cpu_ms)
            none=$(median_of "label=no-info-$side-" cpu_ms)
            [[ -n "$wide" && -n "$none" ]] || continue
            echo
            echo "$side: medians $wide ms (wide-json) and $none ms (no-info): the wide answer cost $(calc "$wide - $none") ms (goal <= 50 ms: ratio $(calc "($wide - $none) / 50"))."
        done
    fi
} >"$RESULTS"
echo
cat "$RESULTS"
echo "fleet: figures also in $RESULTS"
