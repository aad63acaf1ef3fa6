#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 60), starting from the
# seeds in tests/fuzz/seeds/<target>/ and what earlier runs of this build
# found (<build>/corpus/<target>/). Fails at the first finding; the input
# that caused it is kept in <build>/findings/.
#
#   bash tests/fuzz/run.sh [SECONDS]        after `make fuzz` built the targets
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$ROOT" && cd "${BUILD:-build-fuzz}" && pwd)
SECONDS_EACH=${1:-60}
TARGETS=(link_message_fuzzer fuzz_discovery_answer fuzz_ip_list fuzz_firmware_image)

mkdir -p "$BUILD/findings"
status=0
for target in "${TARGETS[@]}"; do
    exe=$BUILD/tests/fuzz/$target
    if [[ ! -x $exe ]]; then
        echo "fuzz: $exe is missing; run make fuzz" >&2
        exit 1
    fi
    corpus=$BUILD/corpus/$target
    mkdir -p "$corpus"
    cp -n "$ROOT/tests/fuzz/seeds/$target/"* "$corpus/" 2>/dev/null || true
    log=$BUILD/findings/$target.log
    rc=0
    # A bound of its own as well, should a target stop heeding its time.
    timeout --kill-after=10 $((SECONDS_EACH + 60)) "$exe" -max_total_time="$SECONDS_EACH" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$BUILD/findings/$target-" "$corpus" >"$log" 2>&1 || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "fuzz: $target: ${runs:-?} runs in ${SECONDS_EACH} s, exit $rc, corpus $(ls "$corpus" | wc -l)"
    if [[ $rc -ne 0 ]]; then
        tail -n 30 "$log" >&2
        status=1
    fi
done
exit $status
