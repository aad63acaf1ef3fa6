# What the benchmark scripts share; sourced, not run.

# enter_private_network NAME [ARGS...]: runs the calling script again, with
# ARGS, in a network namespace of its own, then (in there) brings lo up and
# refuses to go on unless lo is its only interface. NAME prefixes the
# messages and names the variable that remembers the namespace it came from,
# so that a script started by another still enters a namespace of its own.
enter_private_network() {
    local name=$1
    shift
    local from="QUELT_${name^^}_HOST_NETNS"
    if [[ -z "${!from:-}" ]]; then
        export "$from=$(readlink /proc/self/ns/net)"
        if [[ $(id -u) -eq 0 ]]; then
            exec unshare --net -- bash "$0" "$@"
        else
            exec unshare --map-root-user --net -- bash "$0" "$@"
        fi
    fi
    if [[ $(readlink /proc/self/ns/net) == "${!from}" ]]; then
        echo "$name: could not enter a private network namespace; not running" >&2
        exit 1
    fi
    ip link set lo up
    if ip -o link show | grep -qv ': lo:'; then
        echo "$name: the namespace has interfaces besides lo; not running" >&2
        exit 1
    fi
}

# stop_pid PID: TERM, up to 10 s, then KILL; reaps it.
stop_pid() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# await_fleet NAME SECONDS: waits, at most SECONDS, for the camsim started as
# $FLEET_PID (writing to $WORK/fleet.out) to say that every camera listens.
# When it ends before that, its output goes to stderr and FLEET_PID is
# cleared; either failure returns 1.
await_fleet() {
    local name=$1 seconds=$2
    for _ in $(seq $((seconds * 10))); do
        grep -q '^camsim: [0-9]* cameras' "$WORK/fleet.out" && return 0
        if ! kill -0 "$FLEET_PID" 2>/dev/null; then
            cat "$WORK/fleet.out" >&2
            FLEET_PID=""
            return 1
        fi
        sleep 0.1
    done
    echo "$name: the fleet did not start within $seconds s" >&2
    return 1
}

# The summary's helpers. field NAME LINE: the value of NAME=... in a RESULT
# line; results PATTERN: the RESULT lines kept in $WORK/results that match
# (none when that group did not run); calc EXPRESSION: two decimals.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
results() { grep "$1" "$WORK/results" || true; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
# median_of PATTERN NAME: the median of field NAME over the matching lines;
# empty when none match.
median_of() {
    results "$1" | while read -r line; do field "$2" "$line"; done | sort -n |
        awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# launch_fleet NAME SECONDS COMMAND...: starts a camsim (COMMAND) in the
# background as $FLEET_PID, its output in $WORK/fleet.out, and awaits it as
# await_fleet does. COMMAND must exec camsim itself (prlimit, nsenter), so
# that the pid is camsim's.
launch_fleet() {
    local name=$1 seconds=$2
    shift 2
    : >"$WORK/fleet.out"
    "$@" >"$WORK/fleet.out" 2>&1 &
    FLEET_PID=$!
    await_fleet "$name" "$seconds"
}

# stop_fleet: stops the camsim started as $FLEET_PID, if any.
stop_fleet() {
    [[ -n "${FLEET_PID:-}" ]] || return 0
    stop_pid "$FLEET_PID"
    FLEET_PID=""
}

# require_executables NAME PATH...: every PATH must be an executable of the
# build; NAME prefixes the message.
require_executables() {
    local name=$1 exe
    shift
    for exe in "$@"; do
        if [[ ! -x $exe ]]; then
            echo "$name: $exe is missing; build it first" >&2
            exit 1
        fi
    done
}

# fleet_workspace NAME: a fresh $WORK (/tmp/quelt-NAME.*), and on the way out
# the fleet stopped and $WORK removed; Ctrl+C and SIGTERM end the group.
fleet_workspace() {
    WORK=$(mktemp -d "/tmp/quelt-$1.XXXXXX")
    FLEET_PID=""
    trap 'stop_fleet; rm -rf "$WORK"' EXIT
    trap 'exit 130' INT TERM
}
