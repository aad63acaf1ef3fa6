# shellcheck shell=bash
# Sourced by the shell tests that route across network namespaces:
#   source tests/support/netns.sh
#   own_network MARKER "$0" "$@"   # the script again, in a namespace of its own
#   holder; there=$held            # one more namespace, and its keeper's pid
# Processes the test starts go into `pids`; the exit stops them, by their
# pid, and removes the folder `work`. Every wait is bounded.

# own_network MARKER SCRIPT ARGS...: runs SCRIPT again in a new network
# namespace (MARKER, a variable name, carries the first one's id across),
# and refuses to go on in the namespace it came from.
own_network() {
    local marker=$1
    shift
    if [[ -z ${!marker:-} ]]; then
        export "$marker=$(readlink /proc/self/ns/net)"
        exec unshare --net -- bash "$@"
    fi
    if [[ $(readlink /proc/self/ns/net) == "${!marker}" ]]; then
        echo "not in a network namespace of its own; nothing is probed" >&2
        exit 1
    fi
    ip link set lo up
    work=$(mktemp -d)
    pids=()
    trap cleanup EXIT
}

cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}

# holder: a namespace of its own, kept by a sleeping process whose pid goes
# into `held`.
# shellcheck disable=SC2034 # `held` is read by the sourcing script
holder() {
    unshare --net -- sleep 600 &
    local pid=$!
    pids+=("$pid")
    for _ in $(seq 50); do
        [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]] &&
            break
        sleep 0.1
    done
    held=$pid
}
