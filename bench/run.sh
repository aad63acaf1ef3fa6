#!/usr/bin/env bash
# The benchmarks, side by side in one run: poll of 1/100/500/1000 cameras
# through the real window, the window's table at 1000 and 10000 rows, the IP
# list import of 5000 and 10000 unreachable addresses through the real window,
# the update batch of 100 cameras through the real window, the upload rate
# of the links against plain sendfile, and the fleet group of bench/fleet.sh
# (scan, shaped updates, pool, loaded poll, hostile devices), and the sweep
# group of bench/sweep.sh (the address sweep across a router). The window's
# figures are taken on the offscreen platform and again on an Xvfb server
# started here.
#
# Everything runs in a network namespace of its own that holds nothing but
# `lo`, so no packet can leave the machine; the fleet is a separate process so
# its threads and memory are not counted. Every wait is bounded, and only the
# processes started here are stopped, by their pid.
#
#   bash bench/run.sh              everything (about 20 minutes)
#   BENCH=poll bash bench/run.sh   one group: poll, silent, table, import, form-update,
#                                  upload, fleet, rollout, sweep or journal
#   PLATFORMS=offscreen bash bench/run.sh   the window's figures on one platform only
#   BUILD=build-bench bash bench/run.sh
#   BEFORE=build-before bash bench/run.sh   the poll, update and upload figures of
#                                  a build of earlier code too, side by side with
#                                  BUILD's, each measurement right after the other
#   POLL_COUNTS="1000" POLL_SCALE="9000" ...  the poll group's fleet sizes
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "${BUILD:-build}" && pwd)
BENCH=${BENCH:-all}
ROUNDS=${ROUNDS:-5}
PLATFORMS=${PLATFORMS:-offscreen xvfb}

# --- a private network namespace -------------------------------------------
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
enter_private_network bench "$@"

# The fleet is always BUILD's camsim: the same cameras for both sides.
CAMSIM=$BUILD/tools/camsim/camsim
POLL_COUNTS=${POLL_COUNTS:-1 100 500 1000}
POLL_SCALE=${POLL_SCALE:-9000 10000}
# The open-file limit of the big polls: a common hard limit, and this
# machine's.
SCALE_FILES=20000
BEFORE=${BEFORE:+$(cd "$ROOT" && cd "$BEFORE" && pwd)}
SIDES=after
[[ -z $BEFORE ]] || SIDES="before after"
side_build() { if [[ $1 == before ]]; then echo "$BEFORE"; else echo "$BUILD"; fi; }
require_executables bench "$CAMSIM" "$BUILD/bench/bench_form" "$BUILD/bench/bench_table" \
    "$BUILD/bench/bench_import" "$BUILD/bench/bench_update" "$BUILD/bench/bench_cli" \
    ${BEFORE:+"$BEFORE/bench/bench_form" "$BEFORE/bench/bench_update" \
    "$BEFORE/src/cli/quelt-updater-cli"}

WORK=$(mktemp -d /tmp/quelt-bench.XXXXXX)
RESULTS="$BUILD/bench/results.txt"
FLEET_PID=""
XVFB_PID=""
XVFB_DISPLAY=""

stop_xvfb() {
    [[ -n "$XVFB_PID" ]] || return 0
    kill -TERM "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
}
cleanup() {
    stop_fleet
    stop_xvfb
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_fleet COUNT [OPTIONS]: cameras on 127.1.0.1 onwards, their addresses
# in $WORK/list. camsim prints its "camsim: N cameras" line once the list is
# written and every camera listens.
start_fleet() {
    local count=$1
    shift
    launch_fleet bench 120 prlimit --nofile=$SCALE_FILES:$SCALE_FILES -- "$CAMSIM" \
        --count "$count" --first 127.1.0.1 --list "$WORK/list" --no-discovery "$@"
}

# An X server of our own for the runs on a real window system; -displayfd
# picks a display number that no other server holds.
start_xvfb() {
    [[ -z "$XVFB_PID" ]] || return 0
    : >"$WORK/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$WORK/display" \
        2>"$WORK/xvfb.err" &
    XVFB_PID=$!
    for _ in $(seq 100); do
        if [[ -s "$WORK/display" ]]; then
            XVFB_DISPLAY=:$(head -n 1 "$WORK/display")
            return 0
        fi
        sleep 0.1
    done
    echo "bench: Xvfb did not start within 10 s" >&2
    cat "$WORK/xvfb.err" >&2
    return 1
}

# addresses FILE COUNT: addresses on 127.3.0.1 onwards, where nothing
# listens, so that every connection is refused at once.
addresses() {
    awk -v n="$2" 'BEGIN { for (i = 0; i < n; i++) printf "127.3.%d.%d\n", int(i / 250), i % 250 + 1 }' >"$1"
}

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$WORK/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
: >"$WORK/results"
PLATFORM=offscreen
SIDE=after
run() { # run LIMIT COMMAND...: keeps the RESULT lines (with SIDE), summarises the rest on stderr
    local limit=$1
    shift
    local rc=0
    local env=(env QT_QPA_PLATFORM=offscreen)
    if [[ $PLATFORM == xvfb ]]; then
        start_xvfb
        env=(env QT_QPA_PLATFORM=xcb DISPLAY="$XVFB_DISPLAY")
    fi
    timeout --kill-after=10 "$limit" "${env[@]}" "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
    grep '^  ' "$WORK/err" >&2 || true # progress lines
    [[ $rc -eq 0 ]] || echo "bench: $(basename "$1") ended with $rc" >&2
    grep '^RESULT' "$WORK/out" | sed "s/^RESULT /RESULT side=$SIDE /" | tee -a "$WORK/results" || true
    # The updater's own failure lines, if any, for the record; not the figures.
    grep -v '^RESULT' "$WORK/out" | sort | uniq -c | sort -rn | head -n 5 >&2 || true
    [[ $rc -eq 0 ]] || tail -n 5 "$WORK/err" >&2
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench: $(nproc) cores, load $LOAD_BEFORE, $(date '+%F %T')"

if [[ $BENCH == all || $BENCH == poll ]]; then
    for n in $POLL_COUNTS; do
        start_fleet "$n"
        for SIDE in $SIDES; do
            run 120 "$(side_build $SIDE)/bench/bench_form" --mode poll --list "$WORK/list" --limit 60
            sleep 1
        done
        stop_fleet
    done
    # A second poll right after the first, on the same cameras, as when the
    # operator polls again just after an import.
    start_fleet 100
    for SIDE in $SIDES; do
        run 120 "$(side_build $SIDE)/bench/bench_form" --mode poll --runs 2 --list "$WORK/list" --limit 60
        sleep 1
    done
    stop_fleet
    # The 1000-camera poll once more on a real window system.
    if [[ " $PLATFORMS " == *" xvfb "* ]]; then
        PLATFORM=xvfb
        start_fleet 1000
        for SIDE in $SIDES; do
            run 120 "$(side_build $SIDE)/bench/bench_form" --mode poll --list "$WORK/list" --limit 60
            sleep 1
        done
        stop_fleet
        PLATFORM=offscreen
    fi
    # Thousands of cameras under a limit of 20000 open files, through the
    # window and through the command. One listening socket per camera would
    # not fit the fleet itself under that limit.
    # The fleet gets a few seconds between the runs to close what the last
    # one left (thousands of connections).
    for n in $POLL_SCALE; do
        start_fleet "$n" --shared-listener
        for SIDE in $SIDES; do
            run 180 prlimit --nofile=$SCALE_FILES:$SCALE_FILES -- \
                "$(side_build $SIDE)/bench/bench_form" --mode poll --list "$WORK/list" --limit 120
            sleep 5
            # The same with a filter in the table's filter row (after's only:
            # the window before had none).
            if [[ $SIDE == after ]]; then
                run 180 prlimit --nofile=$SCALE_FILES:$SCALE_FILES -- \
                    "$BUILD/bench/bench_form" --mode poll --list "$WORK/list" --limit 120 \
                    --filter 127.1.1
                sleep 5
            fi
            run 400 prlimit --nofile=$SCALE_FILES:$SCALE_FILES -- "$BUILD/bench/bench_cli" \
                --cli "$(side_build $SIDE)/src/cli/quelt-updater-cli" --list "$WORK/list" \
                --limit 150
            sleep 5
        done
        stop_fleet
    done
fi

if [[ $BENCH == all || $BENCH == silent ]]; then
    # A list that starts with 5000 addresses where every packet is lost (a
    # firewalled or unused range), then 20 cameras. The silent range is
    # routed to a router that is never there: its link address is known,
    # so every packet goes out onto a bridge without ports.
    ip link add silent0 type bridge
    ip addr add 10.249.0.1/24 dev silent0
    ip link set silent0 up
    ip neigh add 10.249.0.2 lladdr 02:00:00:00:00:02 dev silent0 nud permanent
    ip route add 10.250.0.0/16 via 10.249.0.2 dev silent0
    start_fleet 20
    awk 'BEGIN { for (i = 0; i < 5000; i++) printf "10.250.%d.%d\n", int(i / 250), i % 250 + 1 }' \
        >"$WORK/silent-list"
    cat "$WORK/list" >>"$WORK/silent-list"
    for SIDE in $SIDES; do
        run 180 prlimit --nofile=$SCALE_FILES:$SCALE_FILES -- \
            "$(side_build $SIDE)/bench/bench_form" --mode poll --list "$WORK/silent-list" --limit 120
        sleep 3
        run 400 prlimit --nofile=$SCALE_FILES:$SCALE_FILES -- "$BUILD/bench/bench_cli" \
            --cli "$(side_build $SIDE)/src/cli/quelt-updater-cli" --list "$WORK/silent-list" \
            --label silent --limit 150
        sleep 3
    done
    stop_fleet
    ip link del silent0
fi

if [[ $BENCH == all || $BENCH == table ]]; then
    for PLATFORM in $PLATFORMS; do
        for n in 1000 10000; do
            run 1800 "$BUILD/bench/bench_table" --rows "$n"
        done
        # The same 10000 rows with a filter that shows about a quarter.
        run 1800 "$BUILD/bench/bench_table" --rows 10000 --filter 10.1.1
    done
    PLATFORM=offscreen
fi

if [[ $BENCH == all || $BENCH == import ]]; then
    for PLATFORM in $PLATFORMS; do
        for n in 5000 10000; do
            addresses "$WORK/unreachable-$n.txt" "$n"
            run 1800 "$BUILD/bench/bench_import" --list "$WORK/unreachable-$n.txt" --limit 1500
        done
    done
    PLATFORM=offscreen
fi

if [[ $BENCH == all || $BENCH == form-update || $BENCH == upload ]]; then
    # A 32 MiB image of the fleet's platform, from the simulator's own writer.
    "$CAMSIM" make-image --platform goke --size $((32 << 20)) --out "$WORK/image.dfu" >/dev/null
    # A short poll hold, so that the polls of the clients closed after one
    # round end before the next round starts (see bench_update.cpp).
    start_fleet 100 --hold-ms 1000
    for SIDE in $SIDES; do
        if [[ $BENCH != upload ]]; then
            run 300 "$(side_build $SIDE)/bench/bench_form" --mode update --list "$WORK/list" \
                --image "$WORK/image.dfu" --limit 240
            sleep 1.5
        fi
        if [[ $BENCH != form-update ]]; then
            run 900 "$(side_build $SIDE)/bench/bench_update" --list "$WORK/list" \
                --image "$WORK/image.dfu" --counts 1,10,100 --rounds "$ROUNDS"
            sleep 1.5
        fi
    done
    stop_fleet
fi

# --- summary ------------------------------------------------------------------
{
    echo "Run of $(date '+%F %T'): $(nproc) cores, load average at the start $LOAD_BEFORE."
    echo
    echo "| poll: cameras | side | platform | batch | \"Авторизован\" | request to \"Ок!\" | goal 3 s: ratio | peak threads | RSS before | peak RSS | growth per link | goal 100 KiB: ratio | UI timer p99 | goal 16 ms: ratio | max | goal 50 ms: ratio |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    results 'bench=form mode=poll' | { grep -Ev ' cameras=(9000|10000|5020) ' || true; } | while read -r line; do
        s=$(field seconds "$line"); g=$(field growth_per_link_kib "$line")
        p99=$(field ui_p99_ms "$line"); max=$(field ui_max_ms "$line")
        printf '| %s | %s | %s | %s | %s | %s s | %s | %s | %s KiB | %s KiB | %s KiB | %s | %s ms | %s | %s ms | %s |\n' \
            "$(field cameras "$line")" "$(field side "$line")" "$(field platform "$line")" "$(field run "$line")" \
            "$(field ok "$line")" "$s" "$(calc "$s / 3")" \
            "$(field peak_threads "$line")" "$(field rss_before_kib "$line")" \
            "$(field peak_rss_kib "$line")" "$g" "$(calc "$g / 100")" \
            "$p99" "$(calc "$p99 / 16")" "$max" "$(calc "$max / 50")"
    done
    echo
    echo "| 5000 silent addresses, then 20 cameras: side | through | cameras \"Авторизован\" | goal 20: ratio | rows \"IP недоступен\" or \"Timeout\" | goal 5000: ratio | whole batch | goal 60 s: ratio | peak threads |"
    echo "|---|---|---|---|---|---|---|---|---|"
    results 'bench=form mode=poll' | { grep -E ' cameras=5020 ' || true; } | while read -r line; do
        ok=$(field ok "$line"); s=$(field seconds "$line")
        off=$(( $(field blamed "$line") + $(field timeout "$line") ))
        printf '| %s | window | %s | %s | %s | %s | %s s | %s | %s |\n' "$(field side "$line")" \
            "$ok" "$(calc "$ok / 20")" "$off" "$(calc "$off / 5000")" "$s" "$(calc "$s / 60")" \
            "$(field peak_threads "$line")"
    done
    results 'bench=cli mode=poll label=silent' | while read -r line; do
        ok=$(field authorised "$line"); s=$(field seconds "$line")
        off=$(( $(field unreachable "$line") + $(field timeout "$line") ))
        printf '| %s | command | %s | %s | %s | %s | %s s | %s | %s |\n' "$(field side "$line")" \
            "$ok" "$(calc "$ok / 20")" "$off" "$(calc "$off / 5000")" "$s" "$(calc "$s / 60")" \
            "$(field peak_threads "$line")"
    done
    echo
    echo "| poll of thousands, $SCALE_FILES open files: cameras | side | through | \"Авторизован\" | blamed (IP недоступен, Связь потерена, Нет авториз.) | Timeout | time | goal 5 s: ratio | peak threads | goal 32: ratio | growth per link | goal 16 KiB: ratio | UI timer p99 | goal 16 ms: ratio | max | goal 50 ms: ratio |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    results 'bench=form mode=poll' | { grep -E ' cameras=(9000|10000) ' || true; } | while read -r line; do
        n=$(field cameras "$line"); ok=$(field ok "$line"); s=$(field seconds "$line")
        t=$(field peak_threads "$line"); g=$(field growth_per_link_kib "$line")
        p99=$(field ui_p99_ms "$line"); max=$(field ui_max_ms "$line")
        b=$(field blamed "$line"); to=$(field timeout "$line")
        through=window
        [[ $(field filter "$line") == - || -z $(field filter "$line") ]] || through="window, filter $(field filter "$line")"
        printf '| %s | %s | %s | %s | %s | %s | %s s | %s | %s | %s | %s KiB | %s | %s ms | %s | %s ms | %s |\n' \
            "$n" "$(field side "$line")" "$through" "$ok" "${b:--}" "${to:--}" "$s" "$(calc "$s / 5")" \
            "$t" "$(calc "$t / 32")" "$g" "$(calc "$g / 16")" "$p99" "$(calc "$p99 / 16")" \
            "$max" "$(calc "$max / 50")"
    done
    results 'bench=cli' | { grep -v ' label=silent ' || true; } | while read -r line; do
        s=$(field seconds "$line"); t=$(field peak_threads "$line"); g=$(field growth_per_link_kib "$line")
        printf '| %s | %s | command | %s | %s | %s | %s s | %s | %s | %s | %s KiB | %s | - | - | - | - |\n' \
            "$(field cameras "$line")" "$(field side "$line")" "$(field authorised "$line")" \
            "$(field blamed "$line")" "$(field timeout "$line")" "$s" "$(calc "$s / 5")" \
            "$t" "$(calc "$t / 32")" "$g" "$(calc "$g / 16")"
    done
    echo
    echo "| UI thread before the poll, posted events and repaint included: rows | platform | first draw | redraw | lock rule | unlock |"
    echo "|---|---|---|---|---|---|"
    results 'bench=form mode=poll' | { grep ' run=1 ' || true; } | while read -r line; do
        printf '| %s | %s | %s ms | %s ms | %s ms | %s ms |\n' "$(field cameras "$line")" \
            "$(field platform "$line")" "$(field first_draw_ms "$line")" "$(field redraw_ms "$line")" \
            "$(field lock_ms "$line")" "$(field unlock_ms "$line")"
    done
    echo
    echo "| filter at the table, posted events and repaint included: platform | rows | filter held | rows shown | one character typed: median / max | goal 100 ms: ratio | cleared: median / max | goal 100 ms: ratio | \"Только неудачные\" ticked: median / max | goal 100 ms: ratio | cleared: median / max |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    results 'bench=table' | while read -r line; do
        tmax=$(field filter_type_max_ms "$line"); cmax=$(field filter_clear_max_ms "$line")
        fmax=$(field failed_only_max_ms "$line")
        printf '| %s | %s | %s | %s | %s / %s ms | %s | %s / %s ms | %s | %s / %s ms | %s | %s / %s ms |\n' \
            "$(field platform "$line")" "$(field rows "$line")" "$(field filter "$line")" \
            "$(field shown "$line")" "$(field filter_type_ms "$line")" "$tmax" "$(calc "$tmax / 100")" \
            "$(field filter_clear_ms "$line")" "$cmax" "$(calc "$cmax / 100")" \
            "$(field failed_only_ms "$line")" "$fmax" "$(calc "$fmax / 100")" \
            "$(field failed_only_off_ms "$line")" "$(field failed_only_off_max_ms "$line")"
    done
    echo
    echo "| table, idle, posted events and repaint included: platform | rows | rows in view | first draw | goal: ratio | redraw unchanged / every status changed | max | goal 50 ms: ratio | lock | unlock | max of both | goal 5 ms: ratio | scroll step p50 | max | goal 16 ms: ratio | jump to the middle | tick | sort | RSS growth | goal 50 MiB: ratio |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    results 'bench=table' | while read -r line; do
        rows=$(field rows "$line"); first=$(field first_draw_ms "$line")
        label=$rows
        [[ $(field filter "$line") == - ]] || label="$rows, filter $(field filter "$line")"
        rmax=$(field redraw_max_ms "$line"); smax=$(field scroll_max_ms "$line")
        lmax=$(awk "BEGIN { a = $(field lock_max_ms "$line"); b = $(field unlock_max_ms "$line"); print (a > b ? a : b) }")
        growth=$(field rss_growth_mib "$line")
        printf '| %s | %s | %s | %s ms | %s | %s / %s ms | %s ms | %s | %s ms | %s ms | %s ms | %s | %s ms | %s ms | %s | %s ms | %s ms | %s ms | %s MiB | %s |\n' \
            "$(field platform "$line")" "$label" "$(field rows_in_view "$line")" \
            "$first" "$(calc "$first / ($rows == 10000 ? 300 : 30)")" \
            "$(field redraw_ms "$line")" "$(field redraw_status_ms "$line")" "$rmax" "$(calc "$rmax / 50")" \
            "$(field lock_ms "$line")" "$(field unlock_ms "$line")" "$lmax" "$(calc "$lmax / 5")" \
            "$(field scroll_p50_ms "$line")" "$smax" "$(calc "$smax / 16")" \
            "$(field jump_ms "$line")" "$(field tick_ms "$line")" "$(field sort_ms "$line")" \
            "$growth" "$(calc "$growth / 50")"
    done
    echo
    echo "| import of unreachable addresses: platform | addresses | summary box painted after the choice | goal 1 s: ratio | choice to \"Ок!\" | \"IP недоступен\" | UI timer p99 | max | goal 100 ms: ratio | worst stalls (lateness@time after the choice) | peak threads |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    results 'bench=import' | while read -r line; do
        box=$(field box_ms "$line"); max=$(field ui_max_ms "$line")
        printf '| %s | %s | %s ms | %s | %s ms | %s | %s ms | %s ms | %s | %s | %s |\n' \
            "$(field platform "$line")" "$(field addresses "$line")" "$box" "$(calc "$box / 1000")" \
            "$(field ok_ms "$line")" "$(field unreachable "$line")" "$(field ui_p99_ms "$line")" \
            "$max" "$(calc "$max / 100")" "$(field stalls "$line")" "$(field peak_threads "$line")"
    done
    echo
    echo "| update batch via the window: cameras | side | updated | request to \"Ок!\" | peak threads | peak RSS | goal 200 MiB: ratio |"
    echo "|---|---|---|---|---|---|---|"
    results 'bench=form mode=update' | while read -r line; do
        p=$(field peak_rss_kib "$line")
        printf '| %s | %s | %s | %s s | %s | %s MiB | %s |\n' "$(field cameras "$line")" "$(field side "$line")" \
            "$(field ok "$line")" "$(field seconds "$line")" "$(field peak_threads "$line")" \
            "$(calc "$p / 1024")" "$(calc "$p / 1024 / 200")"
    done
    echo
    echo "| upload: cameras | side | rounds | links MiB/s | plain sendfile MiB/s | ratio (goal >= 0.90) | links CPU ms/GiB | sendfile CPU ms/GiB | links peak RSS | peak threads |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    results 'bench=update' | while read -r line; do
        printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s MiB | %s |\n' "$(field cameras "$line")" "$(field side "$line")" \
            "$(field rounds "$line")" "$(field links_mib_s "$line")" \
            "$(field baseline_mib_s "$line")" "$(field ratio "$line")" \
            "$(field links_cpu_ms_per_gib "$line")" "$(field baseline_cpu_ms_per_gib "$line")" \
            "$(calc "$(field peak_rss_kib "$line") / 1024")" "$(field peak_threads "$line")"
    done
} >"$RESULTS"
echo
cat "$RESULTS"
echo "bench: figures also in $RESULTS"

# The fleet group runs in namespaces of its own (it shapes a link between
# them), with its own summary in <build>/bench/fleet-results.txt.
if [[ $BENCH == all || $BENCH == fleet ]]; then
    BUILD="$BUILD" bash "$ROOT/bench/fleet.sh"
fi
# The rollout group: what an update through the command puts at risk, with
# its summary in <build>/bench/rollout-results.txt.
if [[ $BENCH == all || $BENCH == rollout ]]; then
    BUILD="$BUILD" bash "$ROOT/bench/rollout.sh"
fi
# The journal group: runs killed and run again, and what the journal costs,
# with its summary in <build>/bench/journal-results.txt.
if [[ $BENCH == all || $BENCH == journal ]]; then
    BUILD="$BUILD" BEFORE="${BEFORE:-}" bash "$ROOT/bench/journal.sh"
fi
# The sweep group: the address sweep across a router (and through the
# window), with its summary in <build>/bench/sweep-results.txt.
if [[ $BENCH == all || $BENCH == sweep ]]; then
    BUILD="$BUILD" bash "$ROOT/bench/sweep.sh"
fi
