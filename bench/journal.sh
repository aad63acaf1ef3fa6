#!/usr/bin/env bash
# The journal group: rollouts that survive a crash.
#  1. Trials: quelt-updater-cli updates 50 cameras (each reboots for 5 s after
#     its flash) with --journal, and is killed with SIGKILL at a random moment
#     (during the poll, the uploads, the flashing or the reboot wait); then the
#     same command runs again. The fleet's own records (camsim --record) say
#     how many cameras were flashed twice and how many end on the new version.
#     With BEFORE=dir, the same trials of a build without a journal, whose
#     run again can only be the same command without --journal.
#  2. What the journal costs: an update of 200 cameras with and without
#     --journal, one after the other, a few rounds.
# Everything runs in a network namespace of its own that holds nothing but
# lo; every wait is bounded; only the processes started here are stopped.
#
#   bash bench/journal.sh              (also run by bench/run.sh)
#   TRIALS=5 bash bench/journal.sh
#   BUILD=build-bench BEFORE=build-before bash bench/journal.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "${BUILD:-build}" && pwd)
BEFORE=${BEFORE:+$(cd "$ROOT" && cd "$BEFORE" && pwd)}
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
enter_private_network journal "$@"

CAMSIM=$BUILD/tools/camsim/camsim
CLI=$BUILD/src/cli/quelt-updater-cli
require_executables journal "$CAMSIM" "$CLI" ${BEFORE:+"$BEFORE/src/cli/quelt-updater-cli"}
TRIALS=${TRIALS:-20}
COST_ROUNDS=${COST_ROUNDS:-3}

fleet_workspace journal

# start_fleet COUNT [OPTIONS]: cameras on 127.61.0.1 onwards, their
# addresses in $WORK/list, their records written to $WORK/records when the
# fleet is stopped.
start_fleet() {
    local count=$1
    shift
    launch_fleet journal 60 "$CAMSIM" --count "$count" --first 127.61.0.1 --list "$WORK/list" \
        --threads 2 --no-discovery --hold-ms 1000 --record "$WORK/records" "$@"
}

export XDG_CONFIG_HOME=$WORK/config
export QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_CONFIG_HOME"
: >"$WORK/results"
VERSION=2025.02.1
"$CAMSIM" make-image --platform goke --size $((1 << 20)) --version "$VERSION" \
    --out "$WORK/fw.dfu" >/dev/null

# The fleet's records, summed: cameras flashed more than once, cameras on the
# new version.
fleet_counts() {
    python3 - "$WORK/records" "$VERSION" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
twice = sum(1 for r in rows if r["flashes"] > 1)
new = sum(1 for r in rows if r["version"] == sys.argv[2])
print(f"cameras={len(rows)} flashed_twice={twice} on_new={new}")
PY
}

# trial SIDE N: one kill and the run again.
trial() {
    local side=$1 n=$2
    local cli=$CLI journal=(--journal "$WORK/journal-$n.jsonl")
    if [[ $side == before ]]; then
        cli=$BEFORE/src/cli/quelt-updater-cli
        journal=()
    fi
    start_fleet 50 --reboot-seconds 5 --flash-ms 2000
    local args=(update --list "$WORK/list" --image "$WORK/fw.dfu" --reboot-wait 15
        --max-parallel 8 "${journal[@]}")
    # A moment within the first run's span (over 13 s: the polls, the
    # uploads, 2 s of flashing, 5 s of reboot, the first look 10 s after).
    local at
    at=$(python3 -c "import random; print(round(random.uniform(0.2, ${KILL_WITHIN:-13}), 2))")
    # timeout sends the SIGKILL on time, to the command alone; its 137 says
    # it did.
    local killed=no first=0
    timeout --foreground -s KILL "$at" "$cli" "${args[@]}" >/dev/null 2>"$WORK/first.err" ||
        first=$?
    [[ $first != 137 ]] || killed=yes
    # Run again as an operator would: at once, and while the run ends with a
    # failure (a poll none answered: all rebooting), once more 15 s later,
    # three runs at the most.
    local rc=0 runs=0 start end
    start=$(date +%s.%N)
    while :; do
        rc=0
        runs=$((runs + 1))
        timeout --kill-after=10 300 "$cli" "${args[@]}" >"$WORK/second.out" \
            2>"$WORK/second.err" || rc=$?
        [[ $rc != 0 && $runs -lt 3 ]] || break
        sleep 15
    done
    end=$(date +%s.%N)
    stop_fleet
    echo "RESULT bench=journal side=$side trial=$n kill_at=$at killed=$killed rc=$rc runs=$runs" \
        "second_seconds=$(calc "$end - $start") $(fleet_counts)" | tee -a "$WORK/results"
}

for n in $(seq "$TRIALS"); do
    trial after "$n"
done
if [[ -n $BEFORE ]]; then
    for n in $(seq "${BEFORE_TRIALS:-5}"); do
        trial before "$n"
    done
fi

# 2. The journal's cost: 200 cameras, with and without, one after the other,
# each on a fresh fleet (cameras that already run the image's version would
# never prove a new one).
for round in $(seq "$COST_ROUNDS"); do
    for way in with without; do
        start_fleet 200 --reboot-seconds 2
        extra=()
        [[ $way == without ]] || extra=(--journal "$WORK/cost-$round.jsonl")
        start=$(date +%s.%N)
        rc=0
        timeout --kill-after=10 300 "$CLI" update --list "$WORK/list" --image "$WORK/fw.dfu" \
            --reboot-wait 30 --max-parallel 200 "${extra[@]}" >/dev/null 2>"$WORK/cost.err" || rc=$?
        end=$(date +%s.%N)
        stop_fleet
        echo "RESULT bench=journal-cost way=$way round=$round rc=$rc seconds=$(calc "$end - $start")" |
            tee -a "$WORK/results"
    done
done

# --- summary ------------------------------------------------------------------
RESULTS=${JOURNAL_RESULTS:-$BUILD/bench/journal-results.txt}
{
    echo "Journal run of $(date '+%F %T'): $(nproc) cores."
    echo
    echo "| side | trial | killed at | runs again | their time | last status | cameras flashed twice | on the new version |"
    echo "|---|---|---|---|---|---|---|---|"
    results 'bench=journal ' | while read -r line; do
        printf '| %s | %s | %s s (%s) | %s | %s s | %s | %s | %s of %s |\n' "$(field side "$line")" \
            "$(field trial "$line")" "$(field kill_at "$line")" "$(field killed "$line")" \
            "$(field runs "$line")" "$(field second_seconds "$line")" "$(field rc "$line")" \
            "$(field flashed_twice "$line")" "$(field on_new "$line")" "$(field cameras "$line")"
    done
    for side in after before; do
        [[ $side == after || -n $BEFORE ]] || continue
        sum() {
            results "bench=journal side=$side" | while read -r l; do field "$1" "$l"; done |
                awk '{ s += $1 } END { print s + 0 }'
        }
        echo
        echo "$side: $(sum flashed_twice) cameras flashed twice, $(sum on_new) ended on the new" \
            "version, over $(results "bench=journal side=$side" | wc -l) trials (goal: 0 twice)."
    done
    with=$(median_of 'bench=journal-cost way=with ' seconds)
    without=$(median_of 'bench=journal-cost way=without ' seconds)
    [[ -z $with || -z $without ]] || echo "200 cameras: with the journal $with s, without $without s (medians of $COST_ROUNDS): ratio $(calc "$with / $without") (goal ≤ 1.02)."
} >"$RESULTS"
echo
cat "$RESULTS"
echo "journal: figures also in $RESULTS"
