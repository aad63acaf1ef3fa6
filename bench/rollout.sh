#!/usr/bin/env bash
# The rollout group: what an update through quelt-updater-cli puts at risk.
#  1. 200 cameras and an image that every camera flashes and then never
#     comes back from: with --canary 1, how many cameras are touched.
#  2. 200 cameras that all report a flash error: without a canary, with the
#     default halt, how many are touched (goal: the pool's size plus 5).
#  3. The same 200 with a good image: --canary 1 against all at once.
#  4. --max-rate 20: the total rate of the uploads.
#  5. --dry-run over 1000 cameras against a poll of the same.
# Everything runs in a network namespace of its own that holds nothing but
# lo; every wait is bounded; only the processes started here are stopped.
#
#   bash bench/rollout.sh              (also run by bench/run.sh)
#   ROLLOUT_GROUPS="rate dry" bash bench/rollout.sh   some of: never halt good rate dry
#   BUILD=build-bench bash bench/rollout.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "${BUILD:-build}" && pwd)
# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
enter_private_network rollout "$@"

CAMSIM=$BUILD/tools/camsim/camsim
CLI=$BUILD/src/cli/quelt-updater-cli
BENCH_FLEET=$BUILD/bench/bench_fleet
require_executables rollout "$CAMSIM" "$CLI" "$BENCH_FLEET"

fleet_workspace rollout

# start_fleet COUNT [OPTIONS]: cameras on 127.60.0.1 onwards, their addresses
# in $WORK/list.
start_fleet() {
    local count=$1
    shift
    launch_fleet rollout 60 "$CAMSIM" --count "$count" --first 127.60.0.1 --list "$WORK/list" \
        --threads 2 --no-discovery --hold-ms 1000 "$@"
}

export XDG_CONFIG_HOME=$WORK/config
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$WORK/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME"
: >"$WORK/results"
REBOOT_SECONDS=5
"$CAMSIM" make-image --platform goke --size $((1 << 20)) --version 2025.02.1 \
    --out "$WORK/fw.dfu" >/dev/null

# cli LABEL LIMIT ARGS...: runs the tool, keeps one RESULT line with its
# status, its time, and the rows of each status.
cli() {
    local label=$1 limit=$2
    shift 2
    local rc=0 start end
    start=$(date +%s.%N)
    timeout --kill-after=10 "$limit" "$CLI" "$@" --list "$WORK/list" >"$WORK/records" \
        2>"$WORK/err" || rc=$?
    end=$(date +%s.%N)
    python3 - "$label" "$rc" "$(calc "$end - $start")" "$WORK/records" <<'PY' | tee -a "$WORK/results"
import collections, json, sys
label, rc, seconds, path = sys.argv[1:5]
rows = [json.loads(line) for line in open(path, encoding="utf-8") if line.strip()]
statuses = collections.Counter(row["status"] for row in rows)
outcomes = collections.Counter(row["outcome"] for row in rows)
touched = sum(n for status, n in statuses.items() if status != "Не обновлялось")
# What a poll leaves: a row with anything else was sent the image.
polled = {"Авторизован", "Нет авториз.", "IP недоступен", "Timeout", "Связь потерена"}
sent = sum(n for status, n in statuses.items() if status not in polled | {"Не обновлялось"})
print(f"RESULT bench=rollout label={label} rc={rc} seconds={seconds} rows={len(rows)} "
      f"touched={touched} sent={sent} not_updated={statuses['Не обновлялось']} "
      f"ok={outcomes['ok']} would_update={outcomes['would-update']} "
      f"statuses={'|'.join(f'{s}:{n}' for s, n in sorted(statuses.items())).replace(' ', '_')}")
PY
    grep -E 'Пробное|остановлено|Пробный' "$WORK/err" | head -n 3 >&2 || true
}

echo "rollout: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date '+%F %T')"

WANTED=${ROLLOUT_GROUPS:-never halt good rate dry}
wants() { [[ " $WANTED " == *" $1 "* ]]; }

# 1. Every camera flashes the image and never comes back.
if wants never; then
start_fleet 200 --faults never-returns:200
cli canary-never-returns 300 update --image "$WORK/fw.dfu" --canary 1 --expect-version 2025.02.1 --reboot-wait 30
stop_fleet
fi

# 2. Every camera refuses the image; the pool runs its default.
if wants halt; then
start_fleet 200 --faults flash-error:200
cli halt-flash-errors 300 update --image "$WORK/fw.dfu" --reboot-wait 0
stop_fleet
fi

# 3. A good image: a canary first, against all at once.
wants good && for way in canary all; do
    start_fleet 200 --reboot-seconds "$REBOOT_SECONDS"
    if [[ $way == canary ]]; then
        cli good-canary 600 update --image "$WORK/fw.dfu" --canary 1 --expect-version 2025.02.1 --reboot-wait 120
    else
        cli good-all 600 update --image "$WORK/fw.dfu" --max-parallel 200 --reboot-wait 120
    fi
    stop_fleet
done

# 4. The cap: 20 Mbit/s over 16 cameras and 4 MiB each (about 27 s).
if wants rate; then
"$CAMSIM" make-image --platform goke --size $((4 << 20)) --out "$WORK/4m.dfu" >/dev/null
start_fleet 16
"$BENCH_FLEET" --mode update --list "$WORK/list" --image "$WORK/4m.dfu" --max-rate 20 \
    --limit 120 --label rate-cap-20 2>/dev/null | grep '^RESULT' | tee -a "$WORK/results" || true
stop_fleet
fi

# 5. A dry run over 1000 cameras against a poll of the same.
if wants dry; then
start_fleet 1000
for round in $(seq "${DRY_ROUNDS:-5}"); do
    cli "poll-$round" 120 poll
    cli "dry-run-$round" 120 update --image "$WORK/fw.dfu" --dry-run
done
stop_fleet
fi

# --- summary ------------------------------------------------------------------
RESULTS=${ROLLOUT_RESULTS:-$BUILD/bench/rollout-results.txt}
{
    echo "Rollout run of $(date '+%F %T'): $(nproc) cores."
    echo
    echo "| run | status | rows | touched | \"Не обновлялось\" | ok | time |"
    echo "|---|---|---|---|---|---|---|"
    results 'bench=rollout' | while read -r line; do
        printf '| %s | %s | %s | %s | %s | %s | %s s |\n' "$(field label "$line")" \
            "$(field rc "$line")" "$(field rows "$line")" "$(field touched "$line")" \
            "$(field not_updated "$line")" "$(field ok "$line")" "$(field seconds "$line")"
    done
    never=$(results 'label=canary-never-returns' | head -n 1)
    [[ -z $never ]] || echo "
Never back, --canary 1: $(field touched "$never") of 200 cameras touched (goal 1: ratio $(field touched "$never"))."
    halt=$(results 'label=halt-flash-errors' | head -n 1)
    [[ -z $halt ]] || echo "Flash errors, default halt: $(field touched "$halt") of 200 touched (goal: the pool's start of 4, plus 5 = 9: ratio $(calc "$(field touched "$halt") / 9"))."
    canary=$(results 'label=good-canary' | head -n 1)
    all=$(results 'label=good-all' | head -n 1)
    if [[ -n $canary && -n $all ]]; then
        goal=$(calc "$(field seconds "$all") + $REBOOT_SECONDS + 10")
        echo "Good image: --canary 1 $(field seconds "$canary") s, all at once $(field seconds "$all") s; goal all at once plus one reboot wait (${REBOOT_SECONDS} s down, 10 s to the first look) = $goal s: ratio $(calc "$(field seconds "$canary") / $goal")."
    fi
    rate=$(results 'label=rate-cap-20' | head -n 1)
    if [[ -n $rate ]]; then
        mbit=$(calc "$(field image_bytes "$rate") * 8 * $(field cameras "$rate") / $(field seconds "$rate") / 1000000")
        echo "--max-rate 20: $(field cameras "$rate") x $(field image_bytes "$rate") bytes in $(field seconds "$rate") s = $mbit Mbit/s, $(calc "$mbit / 20 * 100")% of the cap (goal 95-100%)."
    fi
    poll=$(median_of 'label=poll-' seconds)
    dry=$(median_of 'label=dry-run-' seconds)
    [[ -z $poll || -z $dry ]] || echo "Dry run over 1000 cameras: $dry s, the poll alone $poll s: ratio $(calc "$dry / $poll") (goal: within the poll's time); rows sent an image: $(results 'label=dry-run-' | while read -r l; do field sent "$l"; done | sort -u | tr '\n' ' ')(goal 0)."
} >"$RESULTS"
echo
cat "$RESULTS"
echo "rollout: figures also in $RESULTS"
